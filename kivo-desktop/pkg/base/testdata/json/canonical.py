#!/usr/bin/env python3
"""Writes canonical.txt: one case per line, "<input JSON>\t<expected canonical JSON>".

Python's sorted, compact dump gives the base form; the rest of the rules are
applied after: \b and \f as \\u escapes, HTML-safe <>&, U+2028/U+2029 escaped.
Numbers stay integers so Python's and JavaScript's printing agree.
"""
import json
import pathlib
import re

CASES = [
    None, True, False, 0, -1, 42, 9007199254740993, -9223372036854775808, 18446744073709551615,
    "", "plain", "quote \" and backslash \\", "\n\r\t\b\f", "\x00\x01\x1f\x7f",
    "<script>&amp;</script>", "line\u2028para\u2029end", "caf\u00e9 \u263a \U0001F600",
    "\\b is not a backspace", "\\\b",
    [], {}, [1, [2, [3, []]], {}],
    {"b": 1, "a": 2, "A": 3, "_": 4, "aa": 5, "": 6},
    {"\u00e9": 1, "z": 2, "\U0001F600": 3, "\u2028": 4, "<": 5},
    {"nested": {"z": [True, None], "m": {"y": "x", "b": "<&>"}}, "list": [{"k": 2, "j": 1}]},
    {"id": 123, "name": "Spa-Francorchamps", "tags": ["gt3", "night"], "config": {"laps": 30}},
]


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)

    def escape(match):
        return {"\\b": "\\u0008", "\\f": "\\u000c"}.get(match.group(0), match.group(0))

    text = re.sub(r"\\.", escape, text)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, esc)
    return text


def main():
    out = pathlib.Path(__file__).with_name("canonical.txt")
    lines = [json.dumps(v, sort_keys=False) + "\t" + canonical(v) for v in CASES]
    out.write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
