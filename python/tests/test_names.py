"""The reference's table of names (docs/bindings.md) against what each place
really has: icctool's subcommands, iccheci.exports, the Python package, the
C++ header and the .NET binding's source. A name changed in one place alone,
or a command missing from the table, fails here."""

from __future__ import annotations

import re
import subprocess

import pytest

import iccheci
from iccheci import channel as channel_module

from conftest import BUILD_DIR, SOURCE_DIR

# icctool's subcommands that are not a command of the library.
NOT_COMMANDS = {"batch", "convert", "completion"}


def _code(cell: str) -> str:
    m = re.fullmatch(r"`([^`]+)`", cell.strip())
    assert m, "a table cell that is not one name in backticks: %r" % cell
    return m.group(1)


def _table(heading: str):
    """The rows of the first table of docs/bindings.md after the heading
    ``## <heading>`` (after the page's start for "")."""
    text = (SOURCE_DIR / "docs" / "bindings.md").read_text()
    if heading:
        text = text[text.index("\n## " + heading):]
    table = re.search(r"^(\|.*\n)+", text, re.M).group(0).splitlines()
    return [[c.strip() for c in line.strip("|").split("|")] for line in table[2:]]


COMMANDS = [(cmd, *map(_code, rest)) for cmd, *rest in _table("")]
FORMER = [tuple(map(_code, row[1:])) for row in _table("Former names")]


def icctool_subcommands():
    out = subprocess.run([str(BUILD_DIR / "bin" / "icctool"), "--help"], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    section = out.stdout.split("Subcommands:", 1)[1]
    names = re.findall(r"^  ([a-z][a-z-]*)\s", section, re.M)
    assert names, out.stdout
    return set(names)


def camel(sub: str) -> str:
    first, *rest = sub.split("-")
    return first + "".join(w.capitalize() for w in rest)


def hpp_members():
    """Channel's member functions in the C++ header, and the deprecated ones."""
    text = (SOURCE_DIR / "include" / "iccheci.hpp").read_text()
    body = text[text.index("class Channel {"):]
    members = set(re.findall(r"^    [\w:<>, ]+?[\s&*](\w+)\(", body, re.M))
    deprecated = set(re.findall(r'\[\[deprecated\(".*?"\)\]\]\s*\n\s*[\w:<>, ]+?[\s&*](\w+)\(', body))
    return members, deprecated


def dotnet_members():
    """Channel's public methods in the .NET binding, and the [Obsolete] ones."""
    text = (SOURCE_DIR / "dotnet" / "src" / "Channel.cs").read_text()
    members = set(re.findall(r"^\s+public (?:static )?[\w<>\[\], ]+? (\w+)\(", text, re.M))
    obsolete = set(re.findall(r'\[Obsolete\(".*?"\)\]\s*\n\s*public [\w<>\[\], ]+? (\w+)\(', text))
    return members, obsolete


def test_the_table_has_every_command_of_icctool_and_every_command_export():
    assert len(COMMANDS) >= 15
    assert {row[1] for row in COMMANDS} == icctool_subcommands() - NOT_COMMANDS
    exports = {line.split()[0] for line in (SOURCE_DIR / "iccheci.exports").read_text().splitlines()
               if re.match(r"[A-Za-z]", line)}
    in_table = {row[2] for row in COMMANDS}
    assert in_table <= exports
    assert {e for e in exports if e.startswith("IccHeci")} <= in_table


@pytest.mark.parametrize("row", COMMANDS, ids=[row[1] for row in COMMANDS])
def test_each_binding_has_the_command_under_its_name(row):
    _, sub, export, py, cpp, net = row
    if sub != "raw":  # the raw exchange is named after its export
        assert (py, cpp, net) == (sub.replace("-", "_"), camel(sub),
                                  camel(sub)[0].upper() + camel(sub)[1:])
    assert callable(getattr(iccheci.Channel, py, None)) and py not in channel_module.DEPRECATED_NAMES
    members, deprecated = hpp_members()
    assert cpp in members and cpp not in deprecated
    members, obsolete = dotnet_members()
    assert net in members and net not in obsolete
    # The export is the one the method calls.
    assert export in (getattr(iccheci.Channel, py).__doc__ or "") or sub == "raw"


@pytest.mark.parametrize("former", FORMER, ids=[row[0] for row in FORMER])
def test_each_former_name_still_works_and_says_it_is_deprecated(former):
    py, cpp, net, now = former
    row = next(r for r in COMMANDS if r[1] == now)
    assert channel_module.DEPRECATED_NAMES[py] == row[3]
    _, deprecated = hpp_members()
    assert cpp in deprecated
    _, obsolete = dotnet_members()
    assert net in obsolete
    assert set(channel_module.DEPRECATED_NAMES) == {f[0] for f in FORMER}
