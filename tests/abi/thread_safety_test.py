"""Every export of iccheci.exports has a thread-safety paragraph in its
comment in include/iccheci.h, of the one form that scripts/thread-safety.py
reads (and makes the reference's table from); and the script refuses a header
where one is missing or malformed, naming the export.
"""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "thread-safety.py"
HEADER = ROOT / "include" / "iccheci.h"
EXPORTS = ROOT / "iccheci.exports"


def run(*args):
    done = subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True,
                          text=True, timeout=60, check=False)
    return done.returncode, done.stdout + done.stderr


def test_every_export_has_its_paragraph():
    rc, out = run("check", HEADER, EXPORTS)
    assert rc == 0, out


def paragraph_span(text, name):
    """Where the "@par Thread safety" lines in the comment just above name's declaration are."""
    decl = re.search(rf"^ICC_API\b[^(]*\b{name}\(", text, re.M)
    start = text.rindex("/**", 0, decl.start())
    par = re.compile(r"^ \* @par Thread safety\n(?: \* [^@\n][^\n]*\n)+", re.M)
    m = par.search(text, start, decl.start())
    assert m, f"{name} has no paragraph to doctor"
    return m.start(), m.end()


def rewrite_paragraph(name, change):
    """The header with name's paragraph (its lines joined into one) changed."""
    def doctor(text):
        start, end = paragraph_span(text, name)
        body = " ".join(l[3:] for l in text[start:end].splitlines()[1:])
        changed = change(body)
        block = "" if changed is None else f" * @par Thread safety\n * {changed}\n"
        return text[:start] + block + text[end:]
    return doctor


def without_paragraph(name):
    return rewrite_paragraph(name, lambda body: None)


def with_field_dropped(name, field):
    return rewrite_paragraph(name, lambda body: re.sub(rf" {field}: [^.]*\.", "", body, count=1))


def with_unknown_safety(name):
    return rewrite_paragraph(name, lambda body: body.replace("MT-Safe.", "Thread-safe.", 1))


NEW_EXPORT = ("/** A new export, documented but for its thread safety. */\n"
              "ICC_API IccLibStatus ICC_CDECL IccSetSomething(void* context);\n")


def with_new_export(text):
    return text.replace("\n#ifdef __cplusplus\n}", "\n" + NEW_EXPORT + "\n#ifdef __cplusplus\n}", 1)


CASES = [
    # name, doctor of the header, line added to the export list, export named
    ("paragraph_missing", without_paragraph("IccLibStatusName"), None, "IccLibStatusName"),
    ("command_paragraph_missing", without_paragraph("IccHeciGetRecordCmd"), None,
     "IccHeciGetRecordCmd"),
    ("field_dropped", with_field_dropped("HeciRead", "Blocks"), None, "HeciRead"),
    ("safety_not_of_the_vocabulary", with_unknown_safety("IccGetLibraryVersion"), None,
     "IccGetLibraryVersion"),
    ("new_export_without_a_paragraph", with_new_export, "IccSetSomething cdecl 1",
     "IccSetSomething"),
    ("listed_but_not_declared", None, "IccSetSomething cdecl 1", "IccSetSomething"),
]


@pytest.mark.parametrize("name,doctor,listed,named", CASES, ids=[c[0] for c in CASES])
def test_a_missing_or_malformed_paragraph_fails_naming_the_export(tmp_path, name, doctor,
                                                                  listed, named):
    text = HEADER.read_text()
    header = tmp_path / "iccheci.h"
    header.write_text(doctor(text) if doctor else text)
    if doctor:
        assert header.read_text() != text, "the case changed nothing"
    exports = tmp_path / "iccheci.exports"
    exports.write_text(EXPORTS.read_text() + (listed + "\n" if listed else ""))
    rc, out = run("check", header, exports)
    assert rc == 1, out
    bad = [l for l in out.splitlines() if l.startswith("thread-safety: ") and ": " in l[15:]]
    assert [l.split(":")[1].strip() for l in bad] == [named], out


def test_the_table_has_a_row_per_export(tmp_path):
    page = tmp_path / "table.md"
    rc, out = run("table", HEADER, page)
    assert rc == 0, out
    rows = [l for l in page.read_text().splitlines() if l.startswith("| ") and "() |" in l]
    listed = [l.split()[0] for l in EXPORTS.read_text().splitlines() if re.match(r"[A-Za-z]", l)]
    assert sorted(r.split()[1].rstrip("()") for r in rows) == sorted(listed)
    profile = next(r for r in rows if r.startswith("| IccHeciGetProfileCmd() |"))
    assert "| MT-Unsafe race:handle | at once | one call at a time, from any thread |" in profile
    assert all(len(r.split(" | ")) == 7 for r in rows), "seven cells in every row"
