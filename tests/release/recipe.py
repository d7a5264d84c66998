#!/usr/bin/env python3
"""Takes the recipe out of an artefact's own documentation, so that a test can
follow exactly what a user reads.

    recipe.py DOC SECTION [SECTION...] --out DIR

DOC is a Markdown file (the Windows zip's README.md), a page of the HTML
reference as Doxygen writes it (start.html, installed by the doc package), or
a Python file whose docstring holds the recipe (the installed example).
SECTION is the text of a heading (Markdown, HTML), or for a Python file the
start of a paragraph of its docstring; for a heading, its section runs to the
next heading of any level.

In the named sections, in order:
  - a code block whose first line is a comment naming a file
    ("// mytool.cpp", "/* mytool.c */", "# CMakeLists.txt") is written to
    that file in DIR;
  - any other code block is shell, appended to DIR/recipe.sh (in Markdown
    only blocks marked sh or bash; blocks in other languages, a Windows
    command prompt's among them, are left out);
  - in a Python docstring, the indented block after the paragraph is shell.
It fails, naming what it missed, when a section is not there or the sections
hold no shell at all. It prints what it took.
"""

import argparse
import ast
import html.parser
import os
import re
import sys

FILE_MARKER = re.compile(
    r"^\s*(?://|#|/\*)\s*([A-Za-z0-9_.-]+\.(?:c|cpp|h|hpp|cs|py|txt|cmake))\s*(?:\*/)?\s*$")
SHELL_LANGS = {"sh", "bash", "shell"}


class Block:
    def __init__(self, section, lang, lines):
        self.section, self.lang, self.lines = section, lang, lines


def markdown_blocks(text):
    """(heading, level, [Block]) for each heading of a Markdown text."""
    sections = [("", 0, [])]
    fence = None
    for line in text.splitlines():
        if fence is None:
            m = re.match(r"^(```+|~~~+)\s*([A-Za-z0-9_+-]*)\s*$", line)
            if m:
                fence = m.group(1)
                current = Block(sections[-1][0], m.group(2).lower(), [])
                continue
            m = re.match(r"^(#{1,6})\s+(.*?)\s*(\{#[^}]*\})?\s*$", line)
            if m:
                sections.append((m.group(2), len(m.group(1)), []))
        elif line.strip() == fence:
            sections[-1][2].append(current)
            fence = None
        else:
            current.lines.append(line)
    if fence is not None:
        raise SystemExit("recipe: a code block is not closed")
    return sections


class DoxygenPage(html.parser.HTMLParser):
    """Headings and code fragments of a Doxygen page: a fragment is a
    <div class="fragment"> of <div class="line">s (tooltips after them are
    not code)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.sections = [("", 0, [])]
        self.heading = None      # [level, text] while inside <hN>
        self.depth = 0           # <div> nesting inside a fragment
        self.fragment = None     # list of lines while inside a fragment
        self.line = None         # text of the current line
        self.line_depth = 0
        self.skip_depth = 0      # inside a tooltip

    def handle_starttag(self, tag, attrs):
        cls = dict(attrs).get("class", "") or ""
        if re.fullmatch(r"h[1-6]", tag) and self.fragment is None:
            self.heading = [int(tag[1]), ""]
        elif tag == "div":
            if self.fragment is None and "fragment" in cls.split():
                self.fragment, self.depth = [], 1
            elif self.fragment is not None:
                self.depth += 1
                if self.skip_depth == 0 and self.line is None and "line" in cls.split():
                    self.line, self.line_depth = "", self.depth
                elif self.skip_depth == 0 and self.line is None:
                    self.skip_depth = self.depth

    def handle_endtag(self, tag):
        if self.heading is not None and re.fullmatch(r"h[1-6]", tag):
            self.sections.append((self.heading[1].strip(), self.heading[0], []))
            self.heading = None
        elif tag == "div" and self.fragment is not None:
            if self.line is not None and self.depth == self.line_depth:
                self.fragment.append(self.line.rstrip() if self.line.strip() else "")
                self.line = None
            if self.skip_depth == self.depth:
                self.skip_depth = 0
            self.depth -= 1
            if self.depth == 0:
                self.sections[-1][2].append(Block(self.sections[-1][0], "", self.fragment))
                self.fragment = None

    def handle_data(self, data):
        if self.heading is not None:
            self.heading[1] += data
        elif self.line is not None and self.skip_depth == 0:
            self.line += data


def python_blocks(text, wanted):
    doc = ast.get_docstring(ast.parse(text)) or ""
    lines = doc.splitlines()
    sections = []
    for name in wanted:
        at = next((i for i, l in enumerate(lines) if l.strip().startswith(name)), None)
        if at is None:
            continue
        i = at + 1
        while i < len(lines) and not lines[i].startswith("    "):
            i += 1
        block = []
        while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
            block.append(lines[i][4:])
            i += 1
        while block and not block[-1].strip():
            block.pop()
        sections.append((name, 1, [Block(name, "sh", block)] if block else []))
    return sections


def main():
    ap = argparse.ArgumentParser(description="Write out the recipe of an artefact's documentation.")
    ap.add_argument("doc")
    ap.add_argument("sections", nargs="+")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    with open(a.doc, encoding="utf-8") as f:
        text = f.read()
    if a.doc.endswith(".html"):
        page = DoxygenPage()
        page.feed(text)
        page.close()
        sections, typed = page.sections, False
    elif a.doc.endswith(".py"):
        sections, typed = python_blocks(text, a.sections), True
    else:
        sections, typed = markdown_blocks(text), True

    os.makedirs(a.out, exist_ok=True)
    shell = []
    for name in a.sections:
        found = [s for s in sections if s[0] == name]
        if not found:
            raise SystemExit("recipe: %s has no section \"%s\"" % (a.doc, name))
        for _, _, blocks in found:
            for b in blocks:
                m = FILE_MARKER.match(b.lines[0]) if b.lines else None
                if m:
                    with open(os.path.join(a.out, m.group(1)), "w", encoding="utf-8") as f:
                        f.write("\n".join(b.lines) + "\n")
                    print("recipe: \"%s\": the file %s (%d lines)" % (name, m.group(1), len(b.lines)))
                elif not typed or b.lang in SHELL_LANGS:
                    shell.append("# --- %s\n%s\n" % (name, "\n".join(b.lines)))
                    print("recipe: \"%s\": %d lines of shell" % (name, len(b.lines)))
                else:
                    print("recipe: \"%s\": a %s block, not for this system: left out" % (name, b.lang or "plain"))
    if not shell:
        raise SystemExit("recipe: no shell in %s under %s" % (a.doc, ", ".join(a.sections)))
    with open(os.path.join(a.out, "recipe.sh"), "w", encoding="utf-8") as f:
        f.write("".join(shell))


if __name__ == "__main__":
    main()
