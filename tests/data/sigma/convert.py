#!/usr/bin/python3
"""Writes rules.json: every rule of rules/ in the policy's JSON form, with its verdict.

Run after changing a rule or verdicts.yml:  /usr/bin/python3 tests/data/sigma/convert.py
(needs python3-yaml)."""
import json
import pathlib

import yaml

here = pathlib.Path(__file__).resolve().parent
verdicts = yaml.safe_load((here / "verdicts.yml").read_text(encoding="utf-8"))
entries = []
for path in sorted((here / "rules").glob("*.yml")):
    verdict = verdicts[path.name]
    entries.append({
        "file": path.name,
        "rule": yaml.safe_load(path.read_text(encoding="utf-8")),
        "error": verdict.get("error", ""),
        "cases": verdict.get("cases", []),
    })
missing = set(verdicts) - {e["file"] for e in entries}
if missing:
    raise SystemExit(f"verdicts without a rule: {sorted(missing)}")
text = json.dumps(entries, indent=1, ensure_ascii=False, sort_keys=True, default=str)
(here / "rules.json").write_text(text + "\n", encoding="utf-8")
