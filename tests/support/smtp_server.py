#!/usr/bin/python3
"""SMTP test server on 127.0.0.1 for the network suites (see net_servers.h).

Built on aiosmtpd. Binds a free port, writes it to --port-file once it
listens. Each accepted message goes to <work-dir>/mail/NNNNNN.eml (the raw
bytes after DATA) with its envelope in NNNNNN.json, written last; every AUTH
attempt is a JSON line in <work-dir>/auth.jsonl.
"""

import argparse
import asyncio
import json
import logging
import os
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, work_dir):
        self.mail_dir = os.path.join(work_dir, "mail")
        os.makedirs(self.mail_dir, exist_ok=True)
        self.auth_log = open(os.path.join(work_dir, "auth.jsonl"), "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.seq = 0

    def record_auth(self, mechanism, user, success):
        line = json.dumps({"mechanism": mechanism, "user": user, "success": success}) + "\n"
        with self.lock:
            self.auth_log.write(line)
            self.auth_log.flush()

    def save(self, meta, data):
        with self.lock:
            self.seq += 1
            base = os.path.join(self.mail_dir, "%06d" % self.seq)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")


class Handler:
    def __init__(self, store):
        self.store = store

    async def handle_DATA(self, server, session, envelope):
        tls = session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None
        user = session.login_data.decode("utf-8", "replace") if session.authenticated and session.login_data else ""
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "auth_user": user,
            "tls": tls,
        }
        self.store.save(meta, envelope.original_content or b"")
        return "250 2.0.0 OK: queued"


def make_authenticator(store, user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode() and auth_data.password == password.encode())
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else ""
        store.record_auth(mechanism, login, ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return authenticate


class FaultySession(asyncio.Protocol):
    """An SMTP dialogue in plain text that goes wrong on purpose (--fault):

      die-in-data  takes the envelope and part of the message, then closes
      stall        greets and answers EHLO, then answers nothing more
      stall-data   takes the envelope, then stops reading the message
      trickle      a whole dialogue, every answer a byte at a time
      garbage      answers every line with bytes that are not SMTP

    A mail that trickle takes whole is stored as the ordinary server does.
    """

    def __init__(self, mode, store, loop):
        self.mode = mode
        self.store = store
        self.loop = loop
        self.buf = b""
        self.in_data = False
        self.data = b""
        self.mail_from = ""
        self.rcpts = []

    def connection_made(self, transport):
        self.transport = transport
        if self.mode == "garbage":
            self.transport.write(b"\x00\xff\x1b[2J not a greeting \x80\x81\r\n")
        else:
            self.say("220 localhost faulty ESMTP")

    def say(self, line):
        data = (line + "\r\n").encode()
        if self.mode != "trickle":
            self.transport.write(data)
            return
        for i in range(len(data)):
            self.loop.call_later(0.002 * i, self.transport.write, data[i:i + 1])

    def data_received(self, chunk):
        if self.mode == "stall-data" and self.in_data:
            # Stop reading: the client's writes fill the socket and wait.
            self.transport.pause_reading()
            return
        self.buf += chunk
        while True:
            if self.in_data:
                end = self.buf.find(b"\r\n.\r\n")
                if self.mode == "die-in-data" and len(self.buf) > 0:
                    self.transport.abort()
                    return
                if end < 0:
                    return
                self.data = self.buf[:end + 2]
                self.buf = self.buf[end + 5:]
                self.in_data = False
                self.store.save({"mail_from": self.mail_from, "rcpt_tos": self.rcpts, "auth_user": "",
                                 "tls": False}, self.data)
                self.say("250 2.0.0 OK: queued")
                continue
            end = self.buf.find(b"\r\n")
            if end < 0:
                return
            line = self.buf[:end].decode("utf-8", "replace")
            self.buf = self.buf[end + 2:]
            self.command(line)

    def command(self, line):
        verb = line.split(" ", 1)[0].upper()
        if self.mode == "garbage":
            self.transport.write(b"\xde\xad\xbe\xef garbage\r\n")
            return
        if self.mode == "stall" and verb not in ("EHLO", "HELO"):
            return
        if verb in ("EHLO", "HELO"):
            self.say("250 localhost")
        elif verb == "MAIL":
            self.mail_from = line.partition(":")[2].strip().strip("<>").split(">")[0]
            self.say("250 OK")
        elif verb == "RCPT":
            self.rcpts.append(line.partition(":")[2].strip().strip("<>").split(">")[0])
            self.say("250 OK")
        elif verb == "DATA":
            self.in_data = True
            self.say("354 End data with <CR><LF>.<CR><LF>")
        elif verb == "QUIT":
            self.say("221 Bye")
            self.loop.call_later(0.5, self.transport.close)
        else:
            self.say("250 OK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--starttls", action="store_true")
    ap.add_argument("--implicit-tls", action="store_true")
    ap.add_argument("--credentials")
    ap.add_argument("--auth-in-clear", action="store_true")
    ap.add_argument("--fault", choices=["die-in-data", "stall", "stall-data", "trickle", "garbage"])
    args = ap.parse_args()

    logging.basicConfig(level=logging.WARNING)
    store = Store(args.work_dir)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    kwargs = {"hostname": "localhost", "timeout": 60}
    if args.credentials:
        with open(args.credentials, encoding="utf-8") as f:
            cred = json.load(f)
        kwargs["authenticator"] = make_authenticator(store, cred["user"], cred["password"])
        kwargs["auth_required"] = True
        # With implicit TLS the whole session is encrypted, which aiosmtpd's
        # check (a STARTTLS seen) does not know about.
        kwargs["auth_require_tls"] = bool(args.starttls and not args.auth_in_clear)
    else:
        kwargs["auth_require_tls"] = False
    if args.starttls:
        kwargs["tls_context"] = ctx

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Handler(store)

    def factory():
        if args.fault:
            return FaultySession(args.fault, store, loop)
        return SMTP(handler, loop=loop, **kwargs)

    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=ctx if args.implicit_tls else None))
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
