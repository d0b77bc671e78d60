#!/usr/bin/env python3
"""Checks that the settings the code reads, the settings table of
docs/configuration.md and the sample configuration name the same keys, and
that no other page keeps a settings table of its own.

usage: check_settings.py SOURCE_DIR

A key the code reads is the text literal handed to a configuration getter
(CfgGetIntValue, CfgGetBoolValue, CfgGetStringValue, CfgGetIntValueV1/V2),
or any text literal shaped like a key ("Global.Log.Level": dotted names that
begin with a capital), which covers keys held in tables and constants and
handed to the getters through a helper. Comments are left out. The programs
of the build (library, companion, tools, examples) are read; the tests and
the benchmarks are not.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
SKIPPED_FOLDERS = {"tests", "bench", "docs", "scripts", "share", "cmake"}
KEY_SHAPE = re.compile(r"^[A-Z][A-Za-z0-9_]*(\.[A-Z][A-Za-z0-9_]*)+$")
GETTER = re.compile(r"\bCfgGet(?:Int|Bool|String)Value(?:V1|V2)?\s*\(\s*$")
TYPES = {"int", "bool", "string"}


def code_and_literals(text):
    """The text literals of a C or C++ source, each with the code before it,
    comments removed."""
    literals = []
    code = []
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            code.append(" ")
        elif ch == '"':
            j = i + 1
            value = []
            while j < n and text[j] != '"':
                if text[j] == "\\" and j + 1 < n:
                    value.append(text[j:j + 2])
                    j += 2
                    continue
                value.append(text[j])
                j += 1
            literals.append(("".join(code[-200:]) if code else "", "".join(value)))
            code.append('""')
            i = j + 1
        elif ch == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            code.append("''")
            i = j + 1
        else:
            code.append(ch)
            i += 1
    return literals


def keys_in_code(source_dir):
    keys = {}
    for root, folders, files in os.walk(source_dir):
        rel = os.path.relpath(root, source_dir)
        if rel == ".":
            folders[:] = [f for f in folders if f not in SKIPPED_FOLDERS
                          and not f.startswith((".", "build"))]
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for before, value in code_and_literals(text):
                if KEY_SHAPE.match(value) or GETTER.search(before):
                    keys.setdefault(value, os.path.relpath(path, source_dir))
    return keys


def keys_in_doc(path, problems):
    keys = {}
    header = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line.startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in line.strip("|").split("|")]
            if header is None:
                header = cells
                continue
            if set(line) <= set("|-: ") or header[0] != "Key":
                continue
            m = re.match(r"^`([^`]+)`$", cells[0])
            if not m:
                problems.append("%s:%d: the key is not one `key`: %s" % (path, number, cells[0]))
                continue
            if len(cells) != 4 or not all(cells):
                problems.append("%s:%d: %s needs its type, default and meaning" % (path, number, m.group(1)))
            elif cells[1] not in TYPES:
                problems.append("%s:%d: %s: type %r is not one of %s" % (path, number, m.group(1), cells[1],
                                                                         ", ".join(sorted(TYPES))))
            if m.group(1) in keys:
                problems.append("%s:%d: %s is listed twice" % (path, number, m.group(1)))
            keys[m.group(1)] = number
    return keys


SETTING = re.compile(r"^([A-Za-z][A-Za-z0-9_-]*)\s*[=:]\s*(.*)$")


def keys_in_sample(path):
    """The settings of a libconfig file, set or commented out ("# Name = value;"),
    by their paths."""
    keys = set()
    groups = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            commented = line.startswith("#")
            if commented:
                line = line.lstrip("#").strip()
            line = re.sub(r"\s+#.*$", "", line)
            if line.startswith("}"):
                if not commented and groups:
                    groups.pop()
                continue
            m = SETTING.match(line)
            if not m:
                continue
            if m.group(2).startswith("{"):
                if not commented:
                    groups.append(m.group(1))
                continue
            if not m.group(2).rstrip().endswith(";"):
                continue
            keys.add(".".join(groups + [m.group(1)]))
    return keys


def other_pages(source_dir):
    """The Markdown pages besides docs/configuration.md."""
    for root, folders, files in os.walk(source_dir):
        if os.path.relpath(root, source_dir) == ".":
            folders[:] = [f for f in folders if not f.startswith((".", "build"))]
        for name in files:
            path = os.path.join(root, name)
            if name.endswith(".md") and os.path.relpath(path, source_dir) != os.path.join("docs", "configuration.md"):
                yield path


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: check_settings.py SOURCE_DIR\n")
        return 2
    source_dir = sys.argv[1]
    doc = os.path.join(source_dir, "docs", "configuration.md")
    sample = os.path.join(source_dir, "share", "zel.cfg")
    problems = []
    for path in (doc, sample):
        if not os.path.isfile(path):
            print("FAIL: %s is missing" % path)
            return 1
    code = keys_in_code(source_dir)
    listed = keys_in_doc(doc, problems)
    in_sample = keys_in_sample(sample)
    for key, where in sorted(code.items()):
        if key not in listed:
            problems.append("%s reads %s, which docs/configuration.md does not list" % (where, key))
    for key, line in sorted(listed.items(), key=lambda kv: kv[1]):
        if key not in code:
            problems.append("docs/configuration.md:%d lists %s, which no code reads" % (line, key))
        if key not in in_sample:
            problems.append("share/zel.cfg does not show %s" % key)
    for key in sorted(in_sample - set(listed)):
        problems.append("share/zel.cfg shows %s, which docs/configuration.md does not list" % key)
    # One table of the settings: the other pages link to it.
    for page in sorted(other_pages(source_dir)):
        with open(page, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if re.match(r"^\|\s*Key\s*\|", line):
                    problems.append("%s:%d: a settings table of its own; link to docs/configuration.md instead"
                                    % (os.path.relpath(page, source_dir), number))
    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        return 1
    print("ok: %d settings read, listed and in the sample" % len(code))
    return 0


if __name__ == "__main__":
    sys.exit(main())
