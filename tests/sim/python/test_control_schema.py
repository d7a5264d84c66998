"""Every line of a control session against the published schema
(docs/schema/iccsim-control.schema.json), with Debian's python3-jsonschema:
the session makes every kind of answer, and the schema accepts each answer
and each well-formed request, and refuses the requests iccsim refuses."""

import json
import subprocess

import jsonschema
import pytest

from conftest import ICCTOOL, SOURCE_DIR
from iccheci.testing import Simulator
from iccheci.testing._control import ControlConnection

SCHEMA = json.loads((SOURCE_DIR / "docs" / "schema" / "iccsim-control.schema.json").read_text())

# The session: (request, whether iccsim carries it out). A None request is
# an exchange of icctool's between the lines.
SESSION = [
    ({"request": "state"}, True),
    ({"request": "set", "fields": {"profile": 2, "register.0x08": [7, 9], "record.3.0": "08000000 01020304"}, "tag": "s"}, True),
    ({"request": "set", "fields": {"uob.0": "0c000000 11111111 22222222", "end_of_post": False, "record.1.1": None}}, True),
    ({"request": "fault-add", "fault": "get-profile:status=5:1", "tag": 3}, True),
    ({"request": "fault-add", "fault": "set-profile:drop", "schema_version": 1}, True),
    (None, True),
    ({"request": "exchanges"}, True),
    ({"request": "exchanges", "since": 0, "limit": 1}, True),
    ({"request": "wait", "count": 1, "timeout_ms": 5000}, True),
    ({"request": "wait", "count": 9, "timeout_ms": 50}, False),
    ({"request": "fault-clear", "id": 2}, True),
    ({"request": "fault-clear"}, True),
    ({"request": "reset"}, True),
    ({"request": "set", "fields": {"profile": 20}}, False),
    ({"request": "set", "fields": {}}, False),
    ({"request": "set", "fields": {"fault": "any:drop"}}, False),
    ({"request": "set", "fields": {"profile": -1}}, False),
    ({"request": "fault-add", "fault": 7}, False),
    ({"request": "wait", "count": 1}, False),
    ({"request": "exchanges", "limit": 0}, False),
    ({"request": "state", "colour": "red"}, False),
    ({"request": "reboot"}, False),
    ({"request": "state", "schema_version": 2}, False),
]


def validator(name):
    schema = dict(SCHEMA, **{"$ref": "#/$defs/" + name})
    schema.pop("oneOf")
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def test_every_line_of_a_session_fits_the_schema():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    requests, answers = validator("request"), validator("answer")
    kinds = set()
    with Simulator(device=True) as sim:
        conn = ControlConnection(sim.control_path)
        for request, carried_out in SESSION:
            if request is None:
                subprocess.run([ICCTOOL, "get-profile"], env=sim.env, timeout=60, check=False)
                continue
            conn.send_line(json.dumps(request).encode() + b"\n")
            answer = json.loads(conn.read_line())
            errors = [e.message for e in answers.iter_errors(answer)]
            assert not errors, (request, answer, errors[:3])
            assert answer["ok"] is carried_out, (request, answer)
            # The schema takes what iccsim takes, and refuses what it refuses
            # for the request's form (a profile of 20 is the state file's to refuse).
            form_ok = requests.is_valid(request)
            if carried_out:
                assert form_ok, (request, [e.message for e in requests.iter_errors(request)][:3])
            elif answer["error"]["field"] not in ("profile", "timeout_ms"):
                assert not form_ok, request
            if "tag" in request:
                assert answer["tag"] == request["tag"]
            kinds.add(answer.get("request", "") + (":ok" if carried_out else ":error"))
        # Lines that are no request at all.
        for line in (b"{not json\n", b"[]\n", b"\"state\"\n"):
            conn.send_line(line)
            answer = json.loads(conn.read_line())
            assert answers.is_valid(answer), answer
            assert answer["error"]["field"] is None
        conn.close()
    for name in ("state", "set", "fault-add", "fault-clear", "exchanges", "wait", "reset"):
        assert name + ":ok" in kinds, name
    assert "wait:error" in kinds and "set:error" in kinds
