#!/usr/bin/env python3
"""The documents' examples that point a module's UDP log at an address show a
zel-logview that listens there: the viewer binds 127.0.0.1 unless --bind says
otherwise, so an example that sends elsewhere and starts a plain viewer shows
nothing.

    docs_udp_examples.py FILE.md...
"""
import re
import shlex
import sys

UDP = re.compile(r"^zelctl\s+log\s+\S+\s+udp\s+([0-9.]+):(\d+)\s*$")


def blocks(text):
    return re.findall(r"^```[^\n]*\n(.*?)^```", text, flags=re.S | re.M)


def viewer_address(words):
    """(bind, port) of a zel-logview command line; None for the default --base."""
    bind, port = "127.0.0.1", None
    for i, w in enumerate(words):
        if w == "--bind" and i + 1 < len(words):
            bind = words[i + 1]
        elif w == "--port" and i + 1 < len(words):
            port = words[i + 1]
    return bind, port


def problems(path, text):
    out = []
    for block in blocks(text):
        lines = [l.strip() for l in block.splitlines()]
        sends = [UDP.match(l) for l in lines]
        sends = [m for m in sends if m]
        viewers = [shlex.split(l) for l in lines if l.startswith("zel-logview")]
        for m in sends:
            addr, port = m.group(1), m.group(2)
            if not viewers:
                continue
            ok = False
            for words in viewers:
                bind, vport = viewer_address(words)
                if vport not in (None, port):
                    continue
                if bind in (addr, "0.0.0.0"):
                    ok = True
            if not ok:
                out.append("%s: `zelctl log ... udp %s:%s` with a viewer that does not listen on %s: %s"
                           % (path, addr, port, addr, " | ".join(" ".join(v) for v in viewers)))
    return out


def main(argv):
    found = []
    for path in argv:
        with open(path, encoding="utf-8") as f:
            found.extend(problems(path, f.read()))
    for p in found:
        print(p, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
