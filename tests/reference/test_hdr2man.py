#!/usr/bin/env python3
"""The reference generator's own checks: it finds a missing entry, a missing
label and a dangling example, and renders what the pages need.

    test_hdr2man.py path/to/hdr2man.py
"""
import importlib.machinery
import io
import os
import sys
import tempfile
import types
import unittest
from contextlib import redirect_stderr

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "hdr2man.py")
_loader = importlib.machinery.SourceFileLoader("hdr2man", SCRIPT)
hdr2man = types.ModuleType(_loader.name)
hdr2man.__file__ = SCRIPT
_loader.exec_module(hdr2man)

ENTRY = """/** {summary}
 *
 * Takes the -3 path.
 *   code line
 * .starts with a dot
 *
 * Returns: 0, or -28 (timed out).
{threads} * Ownership: nothing.
 * Example: {example}
 * See also: Other.
 */
ZEL_API int {name}(int a,
                   int b);
"""


def header(entries):
    return "/* Fixture. */\n#include \"zel_export.h\"\n\n" + "\n".join(entries)


def entry(name, threads=True, example="examples/demo.c", summary="Does a thing."):
    return ENTRY.format(name=name, summary=summary, example=example,
                        threads=" * Threads: any thread.\n" if threads else "")


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.top = self.dir.name
        os.makedirs(os.path.join(self.top, "examples"))
        os.makedirs(os.path.join(self.top, "include"))
        with open(os.path.join(self.top, "examples", "demo.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")
        self.exports = os.path.join(self.top, "lib.exports")
        with open(self.exports, "w") as f:
            f.write("# family\nFirst\nOther\n")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text, name="zel_hex.h"):
        path = os.path.join(self.top, "include", name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def problems(self, text):
        return hdr2man.problems(hdr2man.load([self.write(text)]), [self.exports], top=self.top)

    def test_complete_entries_pass(self):
        self.assertEqual(self.problems(header([entry("First"), entry("Other")])), [])

    def test_missing_entry_is_named(self):
        found = self.problems(header([entry("First")]))
        self.assertEqual(len(found), 1, found)
        self.assertIn("Other has no reference entry", found[0])

    def test_plain_comment_is_no_entry(self):
        text = header([entry("First"), "/* Other's plain comment. */\nZEL_API int Other(void);\n"])
        self.assertTrue(any("Other has no reference entry" in p for p in self.problems(text)))

    def test_missing_label_is_named(self):
        found = self.problems(header([entry("First"), entry("Other", threads=False)]))
        self.assertEqual(len(found), 1, found)
        self.assertIn('Other: no "Threads:"', found[0])

    def test_dangling_example(self):
        cases = [("examples/gone.c", "examples/gone.c is not there"),
                 ('examples/demo.c; docs/x.md, "Part"', "docs/x.md is not there"),
                 ("the docs", "names no file")]
        for example, message in cases:
            with self.subTest(example=example):
                found = self.problems(header([entry("First"), entry("Other", example=example)]))
                self.assertTrue(any(message in p for p in found), found)
        os.makedirs(os.path.join(self.top, "docs"))
        with open(os.path.join(self.top, "docs", "x.md"), "w") as f:
            f.write("# X\n\n## Part\n")
        for example, ok in (('docs/x.md, "Part"', True), ('docs/x.md, "Whole"', False)):
            with self.subTest(example=example):
                found = self.problems(header([entry("First"), entry("Other", example=example)]))
                self.assertEqual(found == [], ok, found)

    def test_result_code_names_carry_their_numbers(self):
        with open(os.path.join(self.top, "include", "zel_result.h"), "w") as f:
            f.write("#define ZEL_X_TIMED_OUT (-28)\n#define ZEL_X_ALIAS ZEL_X_TIMED_OUT\n")
        cases = [("-28 (ZEL_X_TIMED_OUT)", None), ("(-28, ZEL_X_ALIAS)", None),
                 ("-27 (ZEL_X_TIMED_OUT)", "ZEL_X_TIMED_OUT is -28, not -27"),
                 ("-28 (ZEL_X_GONE)", "ZEL_X_GONE is no result code")]
        for text, message in cases:
            with self.subTest(text=text):
                body = entry("Other").replace("0, or -28 (timed out).", "0, or " + text + ".")
                found = self.problems(header([entry("First"), body]))
                if message is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(message in p for p in found), found)

    def test_macro_entry_is_the_macro_alone(self):
        macro = ENTRY.format(name="X", summary="Logs.", example="examples/demo.c",
                             threads=" * Threads: any thread.\n").replace(
            "ZEL_API int X(int a,\n                   int b);\n",
            "#define LOG_X(...) LOG_X_IMPL_(__VA_ARGS__)\n#define LOG_X_IMPL_(a, ...) \\\n    f(a)\n")
        entries = hdr2man.load([self.write(header([macro]))])
        self.assertEqual([e.names for e in entries], [["LOG_X"]])
        self.assertEqual(entries[0].decls, ["#define LOG_X(...)"])

    def test_man_page(self):
        entries = hdr2man.load([self.write(header([entry("First"), entry("Other")]))])
        page = hdr2man.render_man(entries[0], "First", {"First", "Other"}, "9.9")
        self.assertIn('.TH "First" 3 "" "zel 9.9"', page)
        self.assertIn("First \\- Does a thing", page)
        self.assertIn("int First(int a,\n           int b);", page)   # the continuation stays aligned
        self.assertIn("\\-3 path", page)
        self.assertIn("0, or \\-28 (timed out).", page)
        self.assertIn(".SH EXAMPLES\nexamples/demo.c", page)               # a path keeps its case
        self.assertIn("\\&.starts with a dot", page)                   # no request of roff
        for section in ("SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "THREADS", "OWNERSHIP", "EXAMPLES",
                        "SEE ALSO"):
            self.assertIn(".SH " + section + "\n", page)
        self.assertIn(".BR Other (3)", page)
        self.assertNotIn("ZEL_API", page)

    def test_markdown_check_finds_a_stale_page(self):
        path = self.write(header([entry("First"), entry("Other")]))
        out = os.path.join(self.top, "md")
        self.assertEqual(hdr2man.main(["markdown", out, path]), 0)
        self.assertEqual(hdr2man.main(["markdown", "--check", out, path]), 0)
        self.write(header([entry("First"), entry("Other", summary="Does another thing.")]))
        with redirect_stderr(io.StringIO()) as err:
            self.assertEqual(hdr2man.main(["markdown", "--check", out, path]), 1)
        self.assertIn("hex.md", err.getvalue())
        with open(os.path.join(out, "hex.md")) as f:
            self.assertIn("### `First`", f.read())

    def test_man_drops_a_page_of_a_removed_name(self):
        path = self.write(header([entry("First"), entry("Other")]))
        out = os.path.join(self.top, "man3")
        hdr2man.main(["man", out, path])
        self.assertEqual(sorted(os.listdir(out)), ["First.3", "Other.3"])
        self.write(header([entry("First")]))
        hdr2man.main(["man", out, path])
        self.assertEqual(sorted(os.listdir(out)), ["First.3"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
