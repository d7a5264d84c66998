#!/usr/bin/env python3
"""The thread-safety paragraphs of the exports, read from include/iccheci.h.

Every export's comment carries one paragraph of this form (the vocabulary is
at the top of the header's "Thread safety" group):

    @par Thread safety
    SAFETY. Other channels: .... Same channel: .... Sink setter: ....
    Blocks: .... Sink: ....

  thread-safety.py check HEADER EXPORTS   every function of the export list
                                          (iccheci.exports) has a paragraph of
                                          that form; names each one that has
                                          none, or a malformed one
  thread-safety.py table HEADER OUT.md    writes the reference's table, a page
                                          for Doxygen

Exit status: 0 fine, 1 an export without a well-formed paragraph, 2 a usage
error or a file that cannot be read.
"""
import re
import sys

FIELDS = ("Other channels", "Same channel", "Sink setter", "Blocks", "Sink")
FORM = re.compile(
    r"^(?P<safety>MT-Safe|MT-Unsafe(?: race:[a-z]+)+)\. "
    + "".join(rf"{name}: (?P<f{i}>.+?)\. " for i, name in enumerate(FIELDS[:-1]))
    + rf"{FIELDS[-1]}: (?P<f{len(FIELDS) - 1}>.+?)\.$")
DECLARATION = re.compile(r"^ICC_API\b[^(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")


def paragraph(comment):
    """The text of the comment's "@par Thread safety" paragraph, or None."""
    lines = [re.sub(r"^\s*(/\*\*|\*/|\*)?\s?", "", l).rstrip() for l in comment]
    lines = [re.sub(r"\s*\*/$", "", l) for l in lines]
    for i, line in enumerate(lines):
        if line.strip() == "@par Thread safety":
            text = []
            for more in lines[i + 1:]:
                if not more.strip() or more.lstrip().startswith(("@", "\\")):
                    break
                text.append(more.strip())
            return " ".join(text)
    return None


def exports_of_header(path):
    """[(name, paragraph text or None)] for each ICC_API function, in order."""
    found = []
    comment, inside, last = [], False, None
    with open(path, encoding="utf-8") as header:
        for line in header:
            if not inside and "/**" in line:
                inside, comment = True, []
            if inside:
                comment.append(line)
                if "*/" in line:
                    inside, last = False, comment
                continue
            m = DECLARATION.match(line)
            if m:
                found.append((m.group(1), paragraph(last) if last else None))
                last = None
    return found


def exports_of_list(path):
    with open(path, encoding="utf-8") as listed:
        return [l.split()[0] for l in listed if re.match(r"^[A-Za-z]", l)]


def parse(text):
    """The paragraph's safety and fields, or None when it is not of the form."""
    m = FORM.match(text or "")
    if not m:
        return None
    return [m.group("safety")] + [m.group(f"f{i}") for i in range(len(FIELDS))]


def check(header, exports):
    declared = dict(exports_of_header(header))
    bad = []
    for name in exports_of_list(exports):
        if name not in declared:
            bad.append(f"{name}: listed in {exports} but not declared in {header}")
        elif declared[name] is None:
            bad.append(f"{name}: no \"@par Thread safety\" paragraph in its comment")
        elif parse(declared[name]) is None:
            bad.append(f"{name}: the thread-safety paragraph is not of the form "
                       f"\"SAFETY. {'. '.join(f + ': ...' for f in FIELDS)}.\": {declared[name]}")
    for line in bad:
        print(f"thread-safety: {line}", file=sys.stderr)
    if not bad:
        print(f"thread-safety: every export of {exports} has its paragraph ({len(declared)} declared)")
    return 1 if bad else 0


def table(header, out):
    rows = []
    for name, text in exports_of_header(header):
        fields = parse(text)
        if fields is None:
            print(f"thread-safety: {name}: no well-formed thread-safety paragraph", file=sys.stderr)
            return 1
        cells = [c.replace("|", "\\|") for c in fields]
        rows.append(f"| {name}() | " + " | ".join(cells) + " |")
    with open(out, "w", encoding="utf-8") as page:
        page.write("# Thread safety of each export {#thread_safety_table}\n\n"
                   "Made from the \"Thread safety\" paragraph of each export in iccheci.h, "
                   "whose terms @ref threads explains. The guide's section on threads says "
                   "what lies behind them.\n\n"
                   "| Export | Safety | " + " | ".join(FIELDS) + " |\n"
                   "|" + "---|" * (len(FIELDS) + 2) + "\n" + "\n".join(rows) + "\n")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "table":
        return table(argv[2], argv[3])
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except OSError as e:
        print(f"thread-safety: {e}", file=sys.stderr)
        sys.exit(2)
