"""Applies the report's redaction with Python's re, as an independent engine.

Argument: a JSON file {"values": [...], "rules": [{"pattern", "replacement"}],
"input": path, "output": path}. Values are replaced literally and
case-insensitively, then each rule that compiles, in order, over the whole
text; "$1" in a template is group 1.
"""
import json
import re
import sys

spec = json.load(open(sys.argv[1], encoding="utf-8"))
with open(spec["input"], encoding="utf-8", newline="") as source:
    text = source.read()
for value in spec["values"]:
    text = re.sub(re.escape(value), lambda _: "<REDACTED>", text, flags=re.IGNORECASE)
for rule in spec["rules"]:
    try:
        pattern = re.compile(rule["pattern"])
    except re.error:
        continue
    text = pattern.sub(re.sub(r"\$(\d)", r"\\g<\1>", rule["replacement"]), text)
with open(spec["output"], "w", encoding="utf-8", newline="") as target:
    target.write(text)
