"""Parses VDF files with Debian's python3-vdf and compares each with the JSON
our reader made of it (argument pairs: file.vdf file.json)."""
import json
import sys

import vdf


def main(pairs):
    for vdf_path, json_path in zip(pairs[0::2], pairs[1::2]):
        with open(vdf_path, encoding="utf-8") as f:
            theirs = vdf.load(f)
        with open(json_path, encoding="utf-8") as f:
            ours = json.load(f)
        if json.loads(json.dumps(theirs)) != ours:
            print(f"{vdf_path}: readers differ\n theirs: {json.dumps(theirs)}\n ours:   {json.dumps(ours)}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
