#!/usr/bin/env python3
"""Reference entries of the public headers, rendered to man3 pages and Markdown.

The entries are the doc comments of include/*.h: a comment that opens with
"/**" documents the declarations right below it (one or several, up to the
first blank line). Its first sentence is the summary; then free paragraphs,
and labelled paragraphs that start a line with one of the labels below
("Returns:", "Threads:", ...). Indented lines (two spaces or more beyond the
comment's margin) are kept as code; lines starting with "- " are list items.

    hdr2man.py man DIR HEADER...              one DIR/<name>.3 per declared name
    hdr2man.py markdown DIR HEADER...         DIR/<family>.md and DIR/README.md
    hdr2man.py markdown --check DIR HEADER... fails when DIR differs from what
                                              the headers make now
    hdr2man.py check --exports LIST... HEADER...
                                              fails when a name of a list has no
                                              entry, an entry lacks a label it
                                              needs, or an example it points
                                              at is not there

Python 3 standard library only, so that a plain build needs nothing more.
"""

import argparse
import os
import re
import sys

# The labels of an entry, in the order the pages show them: (label, man
# section, required).
LABELS = [
    ("Returns", "RETURN VALUE", True),
    ("Errors", "ERRORS", False),
    ("Threads", "THREADS", True),
    ("Ownership", "OWNERSHIP", True),
    ("Example", "EXAMPLES", True),
    ("See also", "SEE ALSO", False),
]
LABEL_RE = re.compile(r"^(%s):\s*(.*)$" % "|".join(re.escape(l) for l, _, _ in LABELS))

# Each header is one page of the Markdown reference; the library a module
# links for it, and the family page of docs/ that tells the whole story.
FAMILIES = {
    "zel_bus.h": ("bus", "Bus engine", "libzel", "docs/bus.md"),
    "zel_inet.h": ("network", "Network transfers", "libzel", "docs/network.md"),
    "zel_timer.h": ("alarms", "Alarm timers", "libzel", "docs/alarms.md"),
    "zel_log.h": ("log", "Log", "libzel", "docs/log.md"),
    "zel_fifo.h": ("fifo", "Byte FIFO", "libzel", "docs/fifo.md"),
    "zel_hex.h": ("hex", "Hex encoding and dumps", "libzel", "docs/hex.md"),
    "zel_skins.h": ("skins", "Skin tables", "libzel", "docs/skins.md"),
    "zel_companion.h": ("companion", "Companion libraries (host build)", "libzelcompanion",
                        "companion/README.md"),
}
LIBRARIES = {
    "libzel": "libzel (\\-lzel; pkg-config zel; CMake zel::zel)",
    "libzelcompanion": "libzelcompanion (\\-lzelcompanion; pkg-config zelcompanion; CMake zel::zelcompanion)",
}

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Entry:
    def __init__(self, header, line, section):
        self.header = header
        self.line = line
        self.section = section   # the header's "---- Title ----" above it, or ""
        self.summary = ""
        self.body = []           # blocks: ("p", text) | ("code", text) | ("list", [items])
        self.labels = {}         # label -> blocks
        self.decls = []          # declaration texts
        self.names = []          # declared names

    @property
    def where(self):
        return "%s:%d" % (os.path.basename(self.header), self.line)


def _blocks(lines):
    """Paragraphs, code and lists of comment lines already stripped of the margin."""
    blocks = []
    para = []
    code = []
    items = []

    def flush():
        if para:
            blocks.append(("p", " ".join(para)))
            para.clear()
        if code:
            blocks.append(("code", "\n".join(code)))
            code.clear()
        if items:
            blocks.append(("list", list(items)))
            items.clear()

    for ln in lines:
        if not ln.strip():
            flush()
        elif ln.startswith("  "):
            if para or items:
                flush()
            code.append(ln[2:].rstrip())
        elif ln.startswith("- "):
            if para or code:
                flush()
            items.append(ln[2:].strip())
        elif items and ln.startswith(" "):
            items[-1] += " " + ln.strip()
        else:
            if code or items:
                flush()
            para.append(ln.strip())
    flush()
    return blocks


def _comment_lines(text):
    """The lines of a /** ... */ comment without the opener, the closer and the ' * ' margin."""
    body = text[3:-2]
    out = []
    for ln in body.split("\n"):
        s = ln.rstrip()
        m = re.match(r"^\s*\* ?(.*)$", s)
        if m:
            s = m.group(1)
        elif not out:
            s = s.strip()
        out.append(s)
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    return out


def _declared_name(decl):
    d = re.sub(r"\s+", " ", decl)
    d = re.sub(r"ZEL_PRINTF\([^)]*\)", "", d)
    m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(", d)
    if m and not d.startswith("ZEL_API extern"):
        return m.group(1)
    m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*(\[[^\]]*\])?\s*;\s*$", d)
    if m:
        return m.group(1)
    return None


def parse_header(path):
    with open(path, encoding="utf-8") as f:
        src = f.read()
    lines = src.split("\n")
    entries = []
    section = ""
    i = 0
    n = len(lines)
    while i < n:
        ln = lines[i]
        m = re.match(r"^/\* -{2,} (.+?) -+ \*/$", ln.strip())
        if m:
            section = m.group(1)
            i += 1
            continue
        if ln.lstrip().startswith("/**") and not ln.lstrip().startswith("/***"):
            start = i
            buf = [ln]
            while "*/" not in lines[i]:
                i += 1
                buf.append(lines[i])
            i += 1
            entry = Entry(path, start + 1, section)
            _fill(entry, _comment_lines("\n".join(buf).strip()))
            # The declarations right below, up to a blank line. A macro is
            # shown by its name and parameters, not by its expansion, and
            # alone: the macros after it are its workings.
            m = re.match(r"^#define\s+([A-Za-z_]\w*)(\([^)]*\))?", lines[i]) if i < n else None
            if m:
                entry.decls.append("#define " + m.group(1) + (m.group(2) or ""))
                entry.names.append(m.group(1))
                entries.append(entry)
                i += 1
                continue
            while i < n and lines[i].strip():
                if not lines[i].startswith("ZEL_API"):
                    break
                decl = [lines[i]]
                while ";" not in lines[i]:
                    i += 1
                    decl.append(lines[i])
                i += 1
                text = "\n".join(decl)
                entry.decls.append(text)
                entry.names.append(_declared_name(text))
            # A doc comment over a type or a constant is no function's entry.
            if entry.decls:
                entries.append(entry)
            continue
        i += 1
    return entries


def _fill(entry, lines):
    label = None
    chunk = []
    pieces = []   # (label or None, lines)
    for ln in lines:
        m = LABEL_RE.match(ln)
        if m:
            pieces.append((label, chunk))
            label = m.group(1)
            chunk = [m.group(2)] if m.group(2) else []
        else:
            chunk.append(ln)
    pieces.append((label, chunk))
    for lab, chunk in pieces:
        if lab is None:
            blocks = _blocks(chunk)
            if blocks and blocks[0][0] == "p":
                first = blocks[0][1]
                m = re.match(r"^(.+?\.)(\s+|$)(.*)$", first)
                if m:
                    entry.summary = m.group(1).rstrip(".")
                    rest = m.group(3).strip()
                    blocks = ([("p", rest)] if rest else []) + blocks[1:]
                else:
                    entry.summary = first
                    blocks = blocks[1:]
            entry.body = blocks
        else:
            entry.labels[lab] = _blocks(chunk)


def load(headers):
    entries = []
    for h in headers:
        entries.extend(parse_header(h))
    return entries


# ---- checks -------------------------------------------------------------------

def _export_names(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for ln in f:
            s = ln.strip()
            if s and not s.startswith("#"):
                names.append(s)
    return names


def _label_text(entry, label):
    out = []
    for kind, val in entry.labels.get(label, []):
        out.append(" ".join(val) if kind == "list" else val)
    return " ".join(out)


def _markdown_headings(path):
    heads = set()
    with open(path, encoding="utf-8") as f:
        fence = False
        for ln in f:
            if ln.startswith("```"):
                fence = not fence
            elif not fence and ln.startswith("#"):
                heads.add(ln.lstrip("#").strip().replace("`", ""))
    return heads


EXAMPLE_RE = re.compile(r'((?:examples|docs|companion|tools)/[A-Za-z0-9_./-]+\.(?:c|md))(?:, "([^"]+)")?')


def result_codes(top):
    """{name: value} of the named result codes (include/zel_result.h), aliases resolved."""
    path = os.path.join(top, "include", "zel_result.h")
    if not os.path.isfile(path):
        return {}
    raw = {}
    with open(path, encoding="utf-8") as f:
        for ln in f:
            m = re.match(r"^#define\s+(ZEL_[A-Z0-9_]+)\s+\(?\s*(-?\d+|ZEL_[A-Z0-9_]+)\s*\)?", ln)
            if m:
                raw[m.group(1)] = m.group(2)
    codes = {}
    for name, value in raw.items():
        seen = 0
        while value in raw and seen < 8:
            value = raw[value]
            seen += 1
        if re.match(r"^-?\d+$", value):
            codes[name] = int(value)
    return codes


# "-28 (ZEL_INET_TIMED_OUT)": a number followed by the name of its code;
# "(-11, ZEL_BUS_NOT_QUEUED)" too.
CODE_RE = re.compile(r"(?<![\w.])(-?\d+)(?: \(|, )(ZEL_[A-Z0-9_]+)[),;]")


def _entry_text(e):
    parts = [e.summary]
    for blocks in [e.body] + list(e.labels.values()):
        for kind, val in blocks:
            parts.append(" ".join(val) if kind == "list" else val)
    return " ".join(parts)


def problems(entries, export_lists, top=TOP):
    """Everything that keeps the entries from being a complete, true reference."""
    out = []
    documented = {}
    codes = result_codes(top)
    for e in entries:
        for number, name in CODE_RE.findall(_entry_text(e)):
            if name not in codes:
                out.append("%s: %s is no result code of zel_result.h" % (e.where, name))
            elif codes[name] != int(number):
                out.append("%s: %s is %d, not %s" % (e.where, name, codes[name], number))
    for e in entries:
        if not e.summary:
            out.append("%s: no summary sentence" % e.where)
        for name in e.names:
            if name is None:
                out.append("%s: a declaration whose name cannot be read" % e.where)
                continue
            if name in documented:
                out.append("%s: %s has a second entry (first at %s)" % (e.where, name, documented[name].where))
            documented[name] = e
        for label, _, required in LABELS:
            if required and not _label_text(e, label).strip():
                out.append("%s: %s: no \"%s:\"" % (e.where, "/".join(n or "?" for n in e.names), label))
        example = _label_text(e, "Example")
        for m in EXAMPLE_RE.finditer(example):
            path, heading = m.group(1), m.group(2)
            full = os.path.join(top, path)
            if not os.path.isfile(full):
                out.append("%s: example %s is not there" % (e.where, path))
                continue
            if heading and heading not in _markdown_headings(full):
                out.append("%s: %s has no section \"%s\"" % (e.where, path, heading))
            # "examples/x.c (Fn, Other)": the functions named must be in the file.
            named = re.match(r"\s*\(([^)]*)\)", example[m.end():])
            if named:
                with open(full, encoding="utf-8") as f:
                    src = f.read()
                for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", named.group(1)):
                    if (word == "main" or re.search(r"[A-Z_]", word[1:]) or word[0].isupper()) \
                            and not re.search(r"\b%s\b" % re.escape(word), src):
                        out.append("%s: %s has no %s" % (e.where, path, word))
        if _label_text(e, "Example").strip() and not EXAMPLE_RE.search(_label_text(e, "Example")):
            out.append("%s: \"Example:\" names no file of examples/ or docs/" % e.where)
    for lst in export_lists:
        for name in _export_names(lst):
            if name not in documented:
                out.append("%s: %s has no reference entry in include/" % (os.path.basename(lst), name))
    return out


# ---- roff ---------------------------------------------------------------------

def _roff_escape(s):
    s = s.replace("\\", "\\e")
    # A minus before a digit, a letter of an option or at a word's start is a minus sign.
    s = re.sub(r"(^|(?<=[\s(\[]))-", r"\\-", s)
    s = re.sub(r"(?<!\\)-(?=\d)", r"\\-", s)
    return s


def _roff_inline(s):
    s = _roff_escape(s)
    s = re.sub(r"`([^`]+)`", lambda m: "\\fB" + m.group(1) + "\\fR", s)
    return s


def _roff_line_safe(s):
    # A line starting with . or ' would be a request.
    return re.sub(r"^([.'])", r"\\&\1", s, flags=re.M)


def _roff_blocks(blocks):
    out = []
    first = True
    for kind, val in blocks:
        if not first:
            out.append(".PP")
        first = False
        if kind == "p":
            out.append(_roff_line_safe(_roff_inline(val)))
        elif kind == "code":
            out.append(".nf")
            out.append(".RS 4")
            out.append(_roff_line_safe(_roff_escape(val)))
            out.append(".RE")
            out.append(".fi")
        else:
            for item in val:
                out.append(".IP \\(bu 2")
                out.append(_roff_line_safe(_roff_inline(item)))
    return out


def _capitalized(blocks):
    # "always 0." reads as a sentence in the page; a name (pResultCb, errno_) stays as it is.
    if blocks and blocks[0][0] == "p" and re.match(r"^[a-z]+(?=[\s,;.:]|$)", blocks[0][1]):
        text = blocks[0][1]
        return [("p", text[:1].upper() + text[1:])] + blocks[1:]
    return blocks


def _see_also_names(entry, known):
    text = _label_text(entry, "See also")
    names = [w for w in re.split(r"[,\s]+", text.strip().rstrip(".")) if w]
    return names


def render_man(entry, name, known, version):
    header = os.path.basename(entry.header)
    fam = FAMILIES.get(header, ("", "", "libzel", ""))
    out = []
    out.append('.TH "%s" 3 "" "zel %s" "zel Library Functions"' % (name, version))
    out.append(".nh")
    out.append(".SH NAME")
    out.append("%s \\- %s" % (", ".join(_roff_escape(n) for n in entry.names), _roff_inline(entry.summary)))
    out.append(".SH LIBRARY")
    out.append(LIBRARIES[fam[2]])
    out.append(".SH SYNOPSIS")
    out.append(".nf")
    out.append(".B #include <%s>" % header)
    out.append(".PP")
    for d in entry.decls:
        out.append(_roff_line_safe(_roff_escape(_clean_decl(d))))
    out.append(".fi")
    if entry.body:
        out.append(".SH DESCRIPTION")
        out.extend(_roff_blocks(entry.body))
    for label, section, _ in LABELS:
        if label == "See also":
            continue
        if entry.labels.get(label):
            out.append(".SH " + section)
            out.extend(_roff_blocks(_capitalized(entry.labels[label])))
    see = [s for s in _see_also_names(entry, known) if s != name]
    for other in entry.names:
        if other != name and other not in see:
            see.append(other)
    refs = []
    for s in see:
        if s in known:
            refs.append(".BR %s (3)" % _roff_escape(s))
        elif re.match(r"^[A-Za-z0-9_.-]+\(\d\)$", s):
            refs.append(".BR %s (%s)" % (_roff_escape(s[:-3]), s[-2]))
        else:
            refs.append(".B %s" % _roff_escape(s))
    if fam[3]:
        refs.append(".I %s" % fam[3])
    if refs:
        out.append(".SH SEE ALSO")
        for j, r in enumerate(refs):
            out.append(r + ("," if j + 1 < len(refs) else ""))
    return "\n".join(out) + "\n"


def _clean_decl(d):
    d = re.sub(r"\s*ZEL_PRINTF\([^)]*\)", "", d)
    lines = d.split("\n")
    # Continuation lines keep their alignment under the first line's text.
    cut = len("ZEL_API ")
    out = [lines[0].replace("ZEL_API ", "", 1)]
    for l in lines[1:]:
        out.append(l[cut:] if l.startswith(" " * cut) else l.lstrip())
    return "\n".join(l.rstrip() for l in out)


def write_man(entries, outdir, version):
    os.makedirs(outdir, exist_ok=True)
    known = {n for e in entries for n in e.names}
    # A page of a name that no header declares any more goes.
    for old in os.listdir(outdir):
        if old.endswith(".3") and old[:-2] not in known:
            os.unlink(os.path.join(outdir, old))
    made = []
    for e in entries:
        for name in e.names:
            path = os.path.join(outdir, name + ".3")
            text = render_man(e, name, known, version)
            _write_if_changed(path, text)
            made.append(path)
    return made


# ---- Markdown -----------------------------------------------------------------

def _anchor(name):
    return name.lower().replace(" ", "-")


def _md_blocks(blocks):
    out = []
    for kind, val in blocks:
        if kind == "p":
            out.append(val)
        elif kind == "code":
            out.append("```c\n" + val + "\n```")
        else:
            out.append("\n".join("- " + item for item in val))
    return out


def _md_example(text):
    def link(m):
        path, heading = m.group(1), m.group(2)
        target = "../../" + path
        if path.startswith("docs/"):
            target = "../" + path[len("docs/"):]
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
            return "[%s, \"%s\"](%s#%s)" % (path, heading, target, slug)
        return "[%s](%s)" % (path, target)
    return EXAMPLE_RE.sub(link, text)


def render_markdown(entries, version=None):
    """{file name: text} of the reference pages."""
    known = {}
    by_header = {}
    for e in entries:
        h = os.path.basename(e.header)
        by_header.setdefault(h, []).append(e)
        for n in e.names:
            known[n] = FAMILIES[h][0]
    pages = {}
    index = ["# Reference", "",
             "One entry per exported function, generated from the doc comments of",
             "`include/*.h` by `scripts/hdr2man.py` (the same entries are installed as",
             "section 3 manual pages: `man InetHttpDlFileAsync`). Do not edit these",
             "files: edit the header and run `cmake --build <build> --target reference_docs`;",
             "the test `reference_markdown_current` fails while they differ.", ""]
    order = [h for h in FAMILIES if h in by_header]
    for h in order:
        slug, title, lib, page = FAMILIES[h]
        index.append("## [%s](%s.md) (`%s`, %s)" % (title, slug, h, lib))
        index.append("")
        index.append(", ".join("[%s](%s.md#%s)" % (n, slug, _anchor(n))
                               for e in by_header[h] for n in e.names))
        index.append("")
        out = ["# %s (`%s`)" % (title, h), "",
               "Generated from the doc comments of `include/%s`; the family's page is" % h,
               "[%s](%s)." % (page, "../" + page[len("docs/"):] if page.startswith("docs/") else "../../" + page),
               "Links a module to %s." % lib, ""]
        section = None
        for e in by_header[h]:
            if e.section and e.section != section:
                section = e.section
                out.append("## " + section)
                out.append("")
            for n in e.names:
                out.append('<a id="%s"></a>' % _anchor(n))
            out.append("### " + ", ".join("`%s`" % n for n in e.names))
            out.append("")
            out.append("```c")
            out.append("\n".join(_clean_decl(d) for d in e.decls))
            out.append("```")
            out.append("")
            out.append(e.summary + ".")
            out.append("")
            for b in _md_blocks(e.body):
                out.append(b)
                out.append("")
            for label, _, _ in LABELS:
                blocks = e.labels.get(label)
                if not blocks:
                    continue
                texts = _md_blocks(blocks)
                if label == "Example":
                    texts = [_md_example(t) for t in texts]
                if label == "See also":
                    names = _see_also_names(e, known)
                    texts = [", ".join("[%s](%s.md#%s)" % (n, known[n], _anchor(n)) if n in known else n
                                       for n in names)]
                if texts[0].startswith("```") or texts[0].startswith("- "):
                    out.append("**%s:**" % label)
                    out.append("")
                    out.extend(t + "\n" for t in texts)
                else:
                    out.append("**%s:** %s" % (label, texts[0]))
                    out.append("")
                    for t in texts[1:]:
                        out.append(t)
                        out.append("")
        pages[slug + ".md"] = "\n".join(out).rstrip("\n") + "\n"
    pages["README.md"] = "\n".join(index).rstrip("\n") + "\n"
    return pages


def _write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    ap = argparse.ArgumentParser(description="Reference entries of the public headers.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("man")
    m.add_argument("--version", default="")
    m.add_argument("--stamp")
    m.add_argument("outdir")
    m.add_argument("headers", nargs="+")
    md = sub.add_parser("markdown")
    md.add_argument("--check", action="store_true")
    md.add_argument("outdir")
    md.add_argument("headers", nargs="+")
    c = sub.add_parser("check")
    c.add_argument("--exports", action="append", default=[])
    c.add_argument("headers", nargs="+")
    args = ap.parse_args(argv)

    entries = load(args.headers)
    # The examples are looked up beside the headers' include/ folder.
    top = os.path.dirname(os.path.dirname(os.path.abspath(args.headers[0])))
    if args.cmd == "check":
        bad = problems(entries, args.exports, top)
        for p in bad:
            print(p, file=sys.stderr)
        if bad:
            return 1
        print("%d entries, %d names" % (len(entries), sum(len(e.names) for e in entries)))
        return 0
    bad = problems(entries, [], top)
    if bad:
        for p in bad:
            print(p, file=sys.stderr)
        return 1
    if args.cmd == "man":
        write_man(entries, args.outdir, args.version)
        if args.stamp:
            with open(args.stamp, "w", encoding="utf-8") as f:
                f.write("")
        return 0
    pages = render_markdown(entries)
    if args.check:
        stale = []
        for name, text in sorted(pages.items()):
            path = os.path.join(args.outdir, name)
            try:
                with open(path, encoding="utf-8") as f:
                    if f.read() != text:
                        stale.append(path)
            except FileNotFoundError:
                stale.append(path + " (missing)")
        extra = sorted(set(os.listdir(args.outdir)) - set(pages)) if os.path.isdir(args.outdir) else []
        stale.extend(os.path.join(args.outdir, x) + " (not generated)" for x in extra)
        for s in stale:
            print("out of date: %s" % s, file=sys.stderr)
        if stale:
            print("regenerate with: cmake --build <build> --target reference_docs", file=sys.stderr)
            return 1
        return 0
    os.makedirs(args.outdir, exist_ok=True)
    for name, text in pages.items():
        _write_if_changed(os.path.join(args.outdir, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
