"""The setup file name's hash, computed independently of the C++ writer.

    python3 setup_hash.py <full setup JSON file>

Prints the SHA-256 (hex) of the comparison JSON: the full setup without the
values that change as the car is driven, as compact JSON with sorted keys and
<, > and & escaped.
"""
import hashlib
import json
import sys


def drop(value):
    if isinstance(value, dict):
        return {k: drop(v) for k, v in value.items()
                if k not in ("LastHotPressure", "TreadRemaining") and not k.startswith("LastTemps")}
    if isinstance(value, list):
        return [drop(v) for v in value]
    return value


with open(sys.argv[1], encoding="utf-8") as f:
    full = json.load(f)
text = json.dumps(drop(full), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
print(hashlib.sha256(text.encode("utf-8")).hexdigest())
