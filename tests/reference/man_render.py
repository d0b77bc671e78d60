#!/usr/bin/env python3
"""Every exported name has a built man3 page, and each page renders with `man -l`
without a warning. Exits 77 (skipped) when man is not installed.

    man_render.py MAN3_DIR EXPORT_LIST...
"""
import os
import shutil
import subprocess
import sys


def export_names(path):
    with open(path, encoding="utf-8") as f:
        return [s.strip() for s in f if s.strip() and not s.startswith("#")]


def main(argv):
    man3, lists = argv[0], argv[1:]
    if shutil.which("man") is None:
        print("man is not installed: the pages are not rendered (skipped)")
        return 77
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    bad = []
    count = 0
    for lst in lists:
        for name in export_names(lst):
            page = os.path.join(man3, name + ".3")
            if not os.path.isfile(page):
                bad.append("%s: no page %s" % (os.path.basename(lst), page))
                continue
            run = subprocess.run(["man", "--warnings", "-l", page], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=60)
            count += 1
            if run.returncode != 0 or run.stderr.strip():
                bad.append("%s: man -l exit %d: %s" % (page, run.returncode, run.stderr.strip()))
                continue
            out = run.stdout
            for heading in ("NAME", "SYNOPSIS", "RETURN VALUE", "THREADS", "OWNERSHIP", "EXAMPLES"):
                if "\n" + heading + "\n" not in out:
                    bad.append("%s: no %s in the rendered page" % (page, heading))
            if name not in out.split("SYNOPSIS", 1)[-1]:
                bad.append("%s: the synopsis does not declare %s" % (page, name))
    for b in bad:
        print(b, file=sys.stderr)
    print("%d pages rendered, %d problems" % (count, len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
