#!/usr/bin/env python3
"""Renders one page of a Markdown document as a manual page (man(7) roff).

usage: md2man.py --page NAME --section N --version TEXT [--see-also REF,REF]
                 INPUT.md OUTPUT

The page is the "## NAME" chapter of INPUT (docs/tools.md holds one chapter
per program). Inside it every "### TITLE" becomes a section (.SH TITLE) and
every deeper heading a subsection (.SS), so a new section of the document
needs no change here. The Markdown understood is the part the pages use:
paragraphs, `code`, **strong**, *emphasis*, [links](target), fenced code
blocks, lists ("- ", "1. "), definition lists (a term line, then ": text" with
its continuation indented by two blanks) and tables (rendered as tagged
paragraphs: the first column is the tag, the others follow with their
headings). Only the Python standard library is used.
"""

import argparse
import re
import sys


def fail(message):
    sys.stderr.write("md2man: %s\n" % message)
    sys.exit(1)


# ---- inline text -----------------------------------------------------------

def escape_text(text):
    """Escapes plain text for roff: backslashes, and any character outside
    ASCII as a named Unicode glyph, so that the page needs no input encoding."""
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ord(ch) > 126 or (ord(ch) < 32 and ch != "\t"):
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def escape_code(text):
    # In literal text every '-' is a minus sign, as the reader types it. A
    # long literal may break after a comma (a JSON object, a list of names),
    # where no hyphen is added: groff would otherwise find no place to break.
    roff = escape_text(text).replace("-", "\\-")
    if len(text) > 30:
        roff = roff.replace(",", ",\\:")
    return roff


INLINE = re.compile(
    r"(?P<code>`+)(?P<codebody>.+?)(?P=code)"
    r"|\*\*(?P<strong>.+?)\*\*"
    r"|(?<![\w*])\*(?P<em>[^*\s][^*]*?)\*(?![\w*])"
    r"|\[(?P<linktext>[^\]]+)\]\((?P<target>[^)\s]+)\)")


def inline(text, font="R"):
    """Markdown inline markup to roff font changes. `font` is the font to go
    back to after a change (B inside a bold tag)."""
    out = []
    pos = 0
    for m in INLINE.finditer(text):
        out.append(escape_text(text[pos:m.start()]))
        if m.group("code") is not None:
            out.append("\\fB%s\\f%s" % (escape_code(m.group("codebody")), font))
        elif m.group("strong") is not None:
            out.append("\\fB%s\\f%s" % (inline(m.group("strong"), "B"), font))
        elif m.group("em") is not None:
            out.append("\\fI%s\\f%s" % (inline(m.group("em"), "I"), font))
        else:
            out.append(inline(m.group("linktext"), font))
        pos = m.end()
    out.append(escape_text(text[pos:]))
    return "".join(out)


def plain(text):
    """The text without inline markup (for the NAME line and headings)."""
    return INLINE.sub(lambda m: m.group("codebody") or m.group("strong") or m.group("em")
                      or m.group("linktext") or "", text)


def text_line(roff):
    """A line of running text: one that starts with '.' or "'" would be a
    request, so it is guarded."""
    if roff.startswith((".", "'")):
        return "\\&" + roff
    return roff


# ---- blocks ----------------------------------------------------------------

FENCE = re.compile(r"^(```|~~~)")
BULLET = re.compile(r"^([-*+]|\d+[.)])\s+")
TABLE_RULE = re.compile(r"^\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def split_row(line):
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    cells = []
    cell = ""
    in_code = False
    i = 0
    while i < len(line):
        ch = line[i]
        if ch == "\\" and i + 1 < len(line) and line[i + 1] == "|":
            cell += "|"
            i += 2
            continue
        if ch == "`":
            in_code = not in_code
        if ch == "|" and not in_code:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += ch
        i += 1
    cells.append(cell.strip())
    return cells


def dedent(lines, width):
    return [line[width:] if line[:width].strip() == "" else line.lstrip() for line in lines]


def indented_body(lines, i, width):
    """The lines from i on that belong to an item indented by `width`: indented
    ones, and blank ones followed by an indented one."""
    body = []
    while i < len(lines):
        line = lines[i]
        if line.strip() == "":
            j = i
            while j < len(lines) and lines[j].strip() == "":
                j += 1
            if j < len(lines) and lines[j].startswith(" " * width):
                body.extend(lines[i:j])
                i = j
                continue
            break
        if not line.startswith(" " * width):
            break
        body.append(line)
        i += 1
    return body, i


class Renderer:
    """Block-level Markdown to roff. A nested renderer writes the body of a
    list item, a definition or a table row: its first block follows the tag
    at once, further paragraphs keep the item's indent (.IP without a tag),
    and lists and tables inside it are indented with .RS/.RE."""

    def __init__(self, nested=False):
        self.out = []
        self.nested = nested
        self.first = nested
        self.para = ".IP" if nested else ".PP"

    def emit(self, line):
        self.out.append(line)

    def begin(self):
        if not self.first:
            self.emit(self.para)
        self.first = False

    def sub(self, lines):
        inner = Renderer(nested=True)
        inner.blocks(lines)
        self.out.extend(inner.out)

    def paragraph(self, text):
        self.begin()
        self.emit(text_line(inline(" ".join(part.strip() for part in text))))

    def code(self, lines):
        self.begin()
        # Inside an item the margin moves to the item's indent first.
        opened = 2 if self.nested else 1
        if self.nested:
            self.emit(".RS")
        self.emit(".RS 4")
        self.emit(".nf")
        for line in lines:
            self.emit(text_line(escape_text(line.rstrip())) if line.strip() else "")
        self.emit(".fi")
        self.emit(".RE\n" * (opened - 1) + ".RE")

    def group(self, items):
        """Tagged items (.TP or .IP), indented when nested. Each item is its
        macro, its tag line (or None) and either Markdown lines for its body
        or, as a tuple, roff lines ready to go."""
        self.begin()
        if self.nested:
            self.emit(".RS")
        for macro, tag, body in items:
            self.emit(macro)
            if tag is not None:
                self.emit(tag)
            if isinstance(body, tuple):
                self.out.extend(body)
            else:
                self.sub(body)
        if self.nested:
            self.emit(".RE")

    def table(self, rows):
        """A table as tagged paragraphs: the first column is the tag; with
        more than two columns each further cell is a line of its own, led by
        its column's heading."""
        head, body = rows[0], rows[1:]
        items = []
        for row in body:
            row = row + [""] * (len(head) - len(row))
            tag = text_line(inline(row[0])) if row[0] else "\\&"
            if len(head) == 2:
                items.append((".TP", tag, (text_line(inline(row[1])) if row[1] else "\\&",)))
                continue
            lines = []
            for k in range(1, len(head)):
                if not row[k]:
                    continue
                if lines:
                    lines.append(".br")
                label = plain(head[k])
                lines.append(text_line((inline(label) + ": " if label else "") + inline(row[k])))
            items.append((".TP", tag, tuple(lines) or ("\\&",)))
        self.group(items)

    def blocks(self, lines):
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.strip() == "":
                i += 1
                continue
            m = HEADING.match(line)
            if m:
                title = plain(m.group(2))
                self.emit('.SS "%s"' % escape_text(title).replace('"', "'"))
                self.first = True
                i += 1
                continue
            if FENCE.match(line.strip()):
                fence = line.strip()[:3]
                j = i + 1
                while j < len(lines) and not lines[j].strip().startswith(fence):
                    j += 1
                if j >= len(lines):
                    fail("a code block that never ends: %s" % line.strip())
                self.code(dedent(lines[i + 1:j], len(line) - len(line.lstrip())))
                i = j + 1
                continue
            if line.lstrip().startswith("|") and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1].strip()):
                rows = [split_row(line)]
                j = i + 2
                while j < len(lines) and lines[j].lstrip().startswith("|"):
                    rows.append(split_row(lines[j]))
                    j += 1
                self.table(rows)
                i = j
                continue
            if BULLET.match(line):
                items = []
                while i < len(lines) and BULLET.match(lines[i]):
                    b = BULLET.match(lines[i])
                    marker = "\\(bu" if b.group(1) in "-*+" else b.group(1)
                    body, j = indented_body(lines, i + 1, 2)
                    items.append((".IP %s 4" % marker, None, [lines[i][len(b.group(0)):]] + dedent(body, 2)))
                    i = j
                    while i < len(lines) and lines[i].strip() == "" and i + 1 < len(lines) and BULLET.match(lines[i + 1]):
                        i += 1
                self.group(items)
                continue
            # A paragraph, or the term of a definition when ": " follows it.
            para, j = take_paragraph(lines, i)
            if not para:
                fail("cannot read line %r" % line)
            if j < len(lines) and lines[j].startswith(": "):
                items = []
                while True:
                    body, i = indented_body(lines, j + 1, 2)
                    items.append((".TP", text_line(inline(" ".join(p.strip() for p in para))),
                                  [lines[j][2:]] + dedent(body, 2)))
                    # The next term of the same list, after blank lines or none.
                    n = i
                    while n < len(lines) and lines[n].strip() == "":
                        n += 1
                    if n == len(lines) or BULLET.match(lines[n]) or lines[n].lstrip().startswith("|"):
                        break
                    para, j = take_paragraph(lines, n)
                    if not para or j == len(lines) or not lines[j].startswith(": "):
                        break
                self.group(items)
                continue
            self.paragraph(para)
            i = j


def take_paragraph(lines, i):
    """The lines of the paragraph that starts at i, and the index after it."""
    para = []
    while i < len(lines) and lines[i].strip() and not lines[i].startswith(": ") \
            and not HEADING.match(lines[i]) and not FENCE.match(lines[i].strip()) \
            and not (para and (BULLET.match(lines[i]) or lines[i].lstrip().startswith("|"))):
        para.append(lines[i])
        i += 1
    return para, i


def chapter(lines, page):
    """The lines of the "## page" chapter, without its heading."""
    start = None
    for n, line in enumerate(lines):
        m = HEADING.match(line)
        if not m:
            continue
        if start is None and len(m.group(1)) == 2 and plain(m.group(2)).strip() == page:
            start = n + 1
        elif start is not None and len(m.group(1)) <= 2:
            return lines[start:n]
    if start is None:
        fail("no chapter '## %s'" % page)
    return lines[start:]


def name_line(body):
    """The NAME section's text as man(7) wants it: "name \\- description"."""
    text = " ".join(plain(line.strip()) for line in body if line.strip())
    if " - " not in text:
        fail("the NAME section must read 'NAME - what it is': %r" % text)
    names, what = text.split(" - ", 1)
    return "%s \\- %s" % (escape_code(names.strip()), escape_text(what.strip()))


def render(lines, page, section, version, see_also):
    body = chapter(lines, page)
    out = [
        ".\\\" generated by scripts/md2man.py; edit the Markdown source instead",
        '.TH "%s" "%s" "" "zel %s" "zel manual"' % (page.upper(), section, version),
        # Left-adjusted and unhyphenated: option names, keys and paths stay whole.
        ".ad l",
        ".nh",
    ]
    # NAME goes first, in the form whatis and apropos read.
    sections = []
    current = None
    for line in body:
        m = HEADING.match(line)
        if m and len(m.group(1)) == 3:
            current = [plain(m.group(2)).strip().upper(), []]
            sections.append(current)
        elif current is not None:
            current[1].append(line)
        elif line.strip():
            fail("text before the first section of '## %s': %r" % (page, line))
    if not sections or sections[0][0] != "NAME":
        fail("'## %s' must begin with a '### NAME' section" % page)
    out.append(".SH NAME")
    out.append(name_line(sections[0][1]))
    for title, lines_of in sections[1:]:
        out.append('.SH "%s"' % escape_text(title).replace('"', "'"))
        renderer = Renderer()
        renderer.first = True
        renderer.blocks(lines_of)
        out.extend(renderer.out)
    if see_also:
        refs = []
        for ref in see_also:
            m = re.match(r"^([\w.@+-]+)\((\w+)\)$", ref)
            if not m:
                fail("bad --see-also reference %r (NAME(SECTION))" % ref)
            refs.append("\\fB%s\\fR(%s)" % (escape_code(m.group(1)), m.group(2)))
        out.append('.SH "SEE ALSO"')
        out.append(",\n".join(refs))
    # A paragraph request right after a heading or another one only adds a
    # blank line.
    cleaned = []
    for line in out:
        if line in (".PP", ".IP") and cleaned and (cleaned[-1] in (".PP", ".IP", ".TP")
                                                   or cleaned[-1].startswith((".SH", ".SS"))):
            continue
        cleaned.append(line)
    return "\n".join(cleaned) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Markdown chapter to a manual page")
    parser.add_argument("--page", required=True, help="the chapter: '## PAGE'")
    parser.add_argument("--section", required=True, help="the manual section (1, 5, ...)")
    parser.add_argument("--version", required=True, help="the version the page documents")
    parser.add_argument("--see-also", default="", help="comma-separated NAME(SECTION) references")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, encoding="utf-8") as f:
        lines = f.read().splitlines()
    see_also = [ref.strip() for ref in args.see_also.split(",") if ref.strip()]
    page = render(lines, args.page, args.section, args.version, see_also)
    with open(args.output, "w", encoding="ascii") as f:
        f.write(page)


if __name__ == "__main__":
    main()
