#!/usr/bin/env python3
"""Validates every JSON object that the end-to-end tests got from icctool.

The harness appends each standard output line of an icctool run with --json to
DIR/objects-*.jsonl, and each new line of a --record file to
DIR/records-*.jsonl. Every line must be one JSON object that its schema
(docs/schema/) accepts; and the objects must cover what the schema describes:
every command, a refusal, a library failure, a channel that did not open, a
usage error, batch lines, --version, --help and a completion script.

    validate_json.py SCHEMA_DIR OBJECT_DIR
"""
import glob
import json
import os
import sys

import jsonschema


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def lines_of(pattern):
    for path in sorted(glob.glob(pattern)):
        with open(path, encoding="utf-8", errors="strict") as f:
            for number, line in enumerate(f, 1):
                if line.strip():
                    yield os.path.basename(path), number, line


def main():
    schema_dir, object_dir = sys.argv[1], sys.argv[2]
    failures = []
    kinds = {}
    for name, pattern in (("icctool-output", "objects-*.jsonl"),
                          ("icctool-record", "records-*.jsonl")):
        schema = load(os.path.join(schema_dir, name + ".schema.json"))
        jsonschema.Draft202012Validator.check_schema(schema)
        validator = jsonschema.Draft202012Validator(schema)
        seen = []
        for path, number, line in lines_of(os.path.join(object_dir, pattern)):
            where = "%s:%d" % (path, number)
            try:
                obj = json.loads(line)
            except ValueError as e:
                failures.append("%s: not JSON (%s): %s" % (where, e, line.strip()[:200]))
                continue
            if not isinstance(obj, dict):
                failures.append("%s: not an object: %s" % (where, line.strip()[:200]))
                continue
            errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.path))
            for e in errors[:3]:
                failures.append("%s: %s at %s: %s" % (where, e.message[:300],
                                                      "/".join(map(str, e.path)) or "(top)",
                                                      line.strip()[:300]))
            seen.append(obj)
        kinds[name] = seen

    objects, records = kinds["icctool-output"], kinds["icctool-record"]
    output_schema = load(os.path.join(schema_dir, "icctool-output.schema.json"))
    commands = output_schema["$defs"]["result"]["properties"]["command"]["enum"]
    ran = {o.get("command") for o in objects if o.get("stage") == "command"}
    for c in commands:
        if c not in ran:
            failures.append("no result of the command %s was validated" % c)
    wanted = {
        "a refusal": lambda o: o.get("refused") is True,
        "a library failure of a command": lambda o: o.get("stage") == "command"
        and o.get("lib_status", 0) != 0,
        "a channel that did not open": lambda o: o.get("stage") == "open",
        "a usage error": lambda o: o.get("stage") == "usage",
        "a usage error on a batch line": lambda o: o.get("stage") == "usage" and "line" in o,
        "a batch line's result": lambda o: o.get("stage") == "command" and "line" in o,
        "a file that could not be written": lambda o: "file_errors" in o,
        "--version": lambda o: o.get("command") == "--version",
        "--help": lambda o: o.get("command") == "--help",
        "a completion script": lambda o: o.get("command") == "completion",
    }
    for what, test in wanted.items():
        if not any(test(o) for o in objects):
            failures.append("no object of this kind was validated: %s" % what)
    if not records:
        failures.append("no record line was validated")
    print("validated %d icctool --json objects (%d commands) and %d record lines"
          % (len(objects), len(ran), len(records)))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
