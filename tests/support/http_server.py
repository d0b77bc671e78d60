#!/usr/bin/python3
"""HTTP/1.1 test server on 127.0.0.1 for the network suites (see net_servers.h).

Binds a free port, writes it to --port-file once it listens, and records every
request as one JSON line in <work-dir>/requests.jsonl before answering it;
the parts of an /upload go to <work-dir>/uploads/. Texts from the wire are
written as code points 0-255, one per byte.
"""

import argparse
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse

PATTERN_BLOCK = bytes((i * 31 + 7) & 0xFF for i in range(256)) * 257  # 256 * 257 bytes


def pattern(offset, length):
    """length pattern bytes starting at byte offset (the pattern repeats every 256)."""
    out = []
    while length > 0:
        start = offset % 256
        take = min(length, len(PATTERN_BLOCK) - start)
        out.append(PATTERN_BLOCK[start:start + take])
        offset += take
        length -= take
    return b"".join(out)


class Recorder:
    def __init__(self, work_dir):
        self.work_dir = work_dir
        self.lock = threading.Lock()
        self.seq = 0
        os.makedirs(os.path.join(work_dir, "uploads"), exist_ok=True)
        self.log = open(os.path.join(work_dir, "requests.jsonl"), "a", encoding="ascii")

    def next_seq(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def write(self, record):
        line = json.dumps(record, ensure_ascii=True) + "\n"
        with self.lock:
            self.log.write(line)
            self.log.flush()


class ConnectionGone(Exception):
    pass


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body, or None when it can't be parsed."""
    ctype, params = parse_header_params(content_type)
    if ctype.lower() != "multipart/form-data" or "boundary" not in params:
        return None
    delim = b"--" + params["boundary"].encode("latin-1")
    pos = body.find(delim)
    if pos < 0:
        return None
    parts = []
    pos += len(delim)
    while True:
        if body[pos:pos + 2] == b"--":
            return parts
        if body[pos:pos + 2] != b"\r\n":
            return None
        pos += 2
        head_end = body.find(b"\r\n\r\n", pos)
        if head_end < 0:
            return None
        headers = {}
        for line in body[pos:head_end].split(b"\r\n"):
            if b":" in line:
                name, value = line.split(b":", 1)
                headers[name.decode("latin-1").strip().lower()] = value.decode("latin-1").strip()
        content_start = head_end + 4
        end = body.find(b"\r\n" + delim, content_start)
        if end < 0:
            return None
        _, disp = parse_header_params(headers.get("content-disposition", ""))
        parts.append({
            "name": disp.get("name"),
            "filename": disp.get("filename"),
            "content_type": headers.get("content-type"),
            "content": body[content_start:end],
        })
        pos = end + 2 + len(delim)


def parse_header_params(value):
    """'type; a=1; b="x;y"' -> ('type', {'a': '1', 'b': 'x;y'})."""
    items = []
    cur, quoted, i = [], False, 0
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value):
            cur.append(value[i + 1])
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            items.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    items.append("".join(cur))
    params = {}
    for item in items[1:]:
        if "=" in item:
            k, v = item.split("=", 1)
            params[k.strip().lower()] = v.strip()
    return items[0].strip(), params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zel-test-http/1"
    timeout = 120  # an idle keep-alive connection is dropped after this

    def setup(self):
        tls = self.server.tls_context
        if tls is not None:
            self.request.settimeout(10)
            try:
                self.request = tls.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.request.close()
                raise ConnectionGone()
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ConnectionGone, ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def log_message(self, fmt, *args):
        pass

    # ---- reading

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ConnectionGone()
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers
                        t = self.rfile.readline(65537)
                        if not t or t in (b"\r\n", b"\n"):
                            break
                    return b"".join(chunks)
                data = self.rfile.read(size)
                if len(data) < size:
                    raise ConnectionGone()
                chunks.append(data)
                self.rfile.readline(3)
        length = int(self.headers.get("Content-Length", "0") or "0")
        data = self.rfile.read(length) if length > 0 else b""
        if len(data) < length:
            raise ConnectionGone()
        return data

    # ---- writing

    def write_all(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError, OSError):
            raise ConnectionGone()

    def answer(self, code, body=b"", content_type="application/octet-stream", extra=()):
        self.send_response(code)
        no_body = code < 200 or code in (204, 304)
        if not no_body:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if not no_body and self.command != "HEAD":
            self.write_all(body)

    def drop(self):
        """Ends the connection at once, without TLS close_notify."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except Exception:
            pass
        sock = self.connection
        raw = sock
        if isinstance(sock, ssl.SSLSocket):
            raw = socket.socket(fileno=os.dup(sock.fileno()))
        try:
            raw.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if raw is not sock:
            raw.close()
        raise ConnectionGone()

    def stall(self):
        """Sends nothing more and keeps the connection until the client leaves."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except Exception:
            pass
        # What the client still sends (a TLS alert, another request) is read
        # from the socket underneath and dropped; its end ends the wait.
        raw = socket.socket(fileno=os.dup(self.connection.fileno()))
        try:
            raw.settimeout(None)
            deadline = time.monotonic() + 3600
            while time.monotonic() < deadline:
                r, _, _ = select.select([raw], [], [], 1.0)
                if r:
                    try:
                        if not raw.recv(65536):
                            break
                    except OSError:
                        break
        finally:
            raw.close()
        raise ConnectionGone()

    def send_bytes(self, q):
        n = int(q.get("n", "0"))
        rate = int(q.get("rate", "0"))
        stall_after = int(q["stall_after"]) if "stall_after" in q else None
        drop_after = int(q["drop_after"]) if "drop_after" in q else None
        chunked = q.get("nolength") == "1"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        limit = n
        for k in (stall_after, drop_after):
            if k is not None:
                limit = min(limit, k)
        step = 65536 if rate <= 0 else max(1, min(65536, rate // 20))
        start = time.monotonic()
        sent = 0
        while sent < limit:
            take = min(step, limit - sent)
            data = pattern(sent, take)
            if chunked:
                data = b"%x\r\n" % take + data + b"\r\n"
            self.write_all(data)
            sent += take
            if rate > 0 and sent < n:
                wait = start + sent / rate - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        if stall_after is not None and stall_after < n and (drop_after is None or stall_after <= drop_after):
            self.stall()
        if drop_after is not None and drop_after < n:
            self.drop()
        if chunked:
            self.write_all(b"0\r\n\r\n")

    # ---- dispatch

    def do_any(self):
        seq = self.server.recorder.next_seq()
        try:
            body = self.read_body()
        except (ValueError, ConnectionGone):
            self.close_connection = True
            return
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        record = {
            "seq": seq,
            "method": self.command,
            "target": self.path,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body_size": len(body),
        }
        parts = None
        if path == "/upload":
            parts = parse_multipart(self.headers.get("Content-Type", ""), body)
            if parts is not None:
                meta = []
                for k, p in enumerate(parts):
                    fname = "uploads/%d-%d.bin" % (seq, k)
                    with open(os.path.join(self.server.recorder.work_dir, fname), "wb") as f:
                        f.write(p["content"])
                    meta.append({"name": p["name"], "filename": p["filename"],
                                 "content_type": p["content_type"], "size": len(p["content"]),
                                 "file": fname})
                record["parts"] = meta
        self.server.recorder.write(record)

        try:
            self.route(path, q, body, parts, record)
        except ValueError:
            self.answer(400, b"bad request\n", "text/plain")

    def route(self, path, q, body, parts, record):
        if path.startswith("/files/"):
            name = urllib.parse.unquote(path[len("/files/"):])
            full = os.path.join(self.server.doc_root, name)
            if not name or ".." in name.split("/") or not os.path.isfile(full):
                self.answer(404, b"not found\n", "text/plain")
                return
            with open(full, "rb") as f:
                self.answer(200, f.read())
        elif path == "/bytes":
            self.send_bytes(q)
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.answer(code, b"status %d\n" % code, "text/plain")
        elif path == "/echo":
            self.answer(200, body, self.headers.get("Content-Type", "application/octet-stream"))
        elif path == "/answer":
            self.answer(200, pattern(0, int(q.get("n", "0"))))
        elif path == "/upload":
            hold = q.get("hold")
            if hold:
                # The answer waits until the test releases it (at most 10 s),
                # so that the test can act while the client waits.
                deadline = time.monotonic() + 10
                while not os.path.exists(hold) and time.monotonic() < deadline:
                    time.sleep(0.005)
            if parts is None:
                self.answer(400, b'{"error":"not multipart/form-data"}\n', "application/json")
                return
            answer = {"parts": [{k: m[k] for k in ("name", "filename", "content_type", "size")}
                                for m in record["parts"]]}
            self.answer(200, json.dumps(answer).encode() + b"\n", "application/json")
        elif path == "/redirect":
            to = q.get("to", "/")
            self.answer(302, b"redirect\n", "text/plain", extra=[("Location", to)])
        else:
            self.answer(404, b"not found\n", "text/plain")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--doc-root", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.doc_root = args.doc_root
    server.recorder = Recorder(args.work_dir)
    server.tls_context = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls_context = ctx

    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.port_file)
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    sys.exit(main())
