#!/usr/bin/python3
"""Stand-in for the panorama sharing service, for tests only.

Run with Debian's /usr/bin/python3:

    /usr/bin/python3 standin_server.py [--port N] [--user NAME --password PW]
                                       [--require-login] [--max-body BYTES]
                                       [--save-tiles DIR]
                                       [--tls-cert PEM --tls-key PEM]

It listens on 127.0.0.1 only (port 0 = a free port) and prints one line
"PORT <n>" on standard output, flushed, once it accepts connections; with
--tls-cert and --tls-key it serves the same protocol over TLS on a second
port as well, and the line is "PORT <n> TLS <m>" (the control interface
stays on the plain port). With --save-tiles every tile part received is
written to DIR/<velmora_id>/<tile path> (parts whose name would leave the
folder are refused). It stops
at end of its standard input (so it dies with the test that started it), on
SIGTERM, or on POST /_control/shutdown.

Upload protocol (all bodies plain text; multipart/form-data POSTs):
  POST /rpc.php?proc=login&username=U      field password
       -> "" and Set-Cookie PHPSESSID=<new id>; "ERROR" on bad credentials
          (any user/password is accepted unless --user/--password are given)
  POST /rpc.php?proc=create_velmora&protocol=2   pyramid attributes, type
       -> the new panorama id (decimal, from 1001 up)
  POST /putTile.php?velmora_id=ID&seq=S&retry=R  fields sum0..sumN-1, one part
       per tile named by the tile path -> "OK" + " <crc32>" per tile part in
       ascending name order (the CRC-32 the server computed of the bytes
       received; the client compares them with its own)
  POST /velmoras/ID/update/                field stitcher_notes -> 204
  POST /rpc.php?proc=tag_velmora&velmora_id=ID   field tags -> "OK"
  GET  /rpc.php?proc=mark_velmora_finished&velmora_id=ID&ntiles=N -> "OK"
  POST /rpc.php?proc=getPanoURL            field velmora_id
       -> "http://<host>/viewVelmora.php?id=ID"
  GET  /status/<code>                      -> that status, body "status <code>"

Problem-report protocol (under /beta/farm/, multipart POSTs, plain text):
  login              fields username, password -> "ok" and Set-Cookie
       PHPSESSID=<new id>; "error no_login" on bad credentials
  create_image_set, create_job_template, create_job -> "ok <new id>"
  upload_image, upload_file   one file part -> "ok <bytes of the part>"
With --require-login a report request but the login answers
"error no_session" unless it carries the cookie of a login.
  any other path                           -> 404 "Not found"
With --require-login every protocol request but login answers 403 "ERROR"
unless it carries the cookie of a login made since the last reset.

Control interface (JSON in and out, never recorded as requests):
  GET  /_control/requests   -> [{"seq", "method", "path", "query" (dict of
        lists), "headers" (dict, lower-case names), "cookie" (PHPSESSID or
        null), "fields" (dict name -> text), "parts" (list of {"name",
        "filename", "size", "crc32"} in the order sent), "field_order" (list
        of all part names in the order sent), "body_size", "start", "end"
        (seconds, time.monotonic; "end" null while in progress), "status" (what
        was answered; null while in progress or when the connection was
        dropped)}, ...] in arrival order
  GET  /_control/stats      -> {"in_flight", "max_in_flight", "logins",
        "requests"}
  POST /_control/reset      -> forgets requests, rules, sessions and stats
  POST /_control/rules      body: a JSON list of rules, appended in order.
        For each request the first rule that matches and has count left is
        used (and its count lowered). Keys:
          "path":   path prefix to match (default: every protocol path)
          "proc":   value of the query's proc to match (optional)
          "count":  how many requests it applies to (default -1: all)
          "delay":  seconds to wait before answering (default 0)
          "status": status to answer instead of the normal one
          "body":   body to answer instead of the normal one
          "drop":   true: close the connection without any answer
          "redirect": address to answer with "302 Found" and Location
          "hang":   true: wait (up to 60 s) until the client goes away
          "meet":   N: hold the request until N requests that matched a
                    "meet" rule since the last reset have arrived (up to
                    20 s), then go on: N requests are in flight at once
        A rule with only "delay" delays and then answers normally.
  POST /_control/shutdown   -> stops the server
"""

import argparse
import email.parser
import email.policy
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.met = threading.Condition(self.lock)
        self.reset()

    def reset(self):
        self.requests = []
        self.rules = []
        self.sessions = set()
        self.next_session = 1
        self.next_id = 1001
        self.in_flight = 0
        self.max_in_flight = 0
        self.logins = 0
        self.meeting = 0

    def take_rule(self, path, proc):
        with self.lock:
            for rule in self.rules:
                if rule.get("count", -1) == 0:
                    continue
                if "path" in rule and not path.startswith(rule["path"]):
                    continue
                if "proc" in rule and rule["proc"] != proc:
                    continue
                if rule.get("count", -1) > 0:
                    rule["count"] -= 1
                return dict(rule)
        return None

    def meet(self, n):
        with self.met:
            self.meeting += 1
            self.met.notify_all()
            self.met.wait_for(lambda: self.meeting >= n, timeout=20)


def parse_form(content_type, body):
    """Returns (fields, parts, order) of a multipart/form-data body."""
    fields, parts, order = {}, [], []
    if not content_type.startswith("multipart/form-data"):
        return fields, parts, order
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        order.append(name)
        if filename is None:
            fields[name] = data.decode("utf-8", "replace")
        else:
            parts.append({"name": name, "filename": filename, "size": len(data),
                          "crc32": zlib.crc32(data) & 0xFFFFFFFF, "data": data})
    return fields, parts, order


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandinServer/1.0"

    def log_message(self, fmt, *args):  # quiet
        pass

    @property
    def state(self):
        return self.server.state

    # ------------------------------------------------------------ plumbing
    def answer(self, status, body=b"", headers=None, content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        # A request stops counting as in flight once its answer is ready: the
        # client may read the answer and send its next request on the same
        # connection before this thread gets to run again.
        self.end_flight()
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()
        return status

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > self.server.args.max_body:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def cookie(self):
        raw = self.headers.get("Cookie") or ""
        for item in raw.split(";"):
            key, _, value = item.strip().partition("=")
            if key == "PHPSESSID":
                return value
        return None

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control(url.path, self.read_body())
        state = self.state
        record = {"method": self.command, "path": url.path,
                  "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "cookie": self.cookie(), "fields": {}, "parts": [], "field_order": [],
                  "body_size": 0, "start": time.monotonic(), "end": None, "status": None}
        # Recorded at arrival, completed in place as the request goes on.
        with state.lock:
            state.in_flight += 1
            state.max_in_flight = max(state.max_in_flight, state.in_flight)
            record["seq"] = len(state.requests)
            state.requests.append(record)
        self.in_flight_open = True
        try:
            body = self.read_body()
            record["body_size"] = len(body)
            fields, parts, order = parse_form(self.headers.get("Content-Type") or "", body)
            if self.server.args.save_tiles and url.path == "/putTile.php":
                self.save_tiles(record["query"], parts)
            for part in parts:
                del part["data"]
            record.update(fields=fields, parts=parts, field_order=order)
            record["status"] = self.protocol(url, record)
        finally:
            record["end"] = time.monotonic()
            self.end_flight()

    def save_tiles(self, query, parts):
        folder = os.path.realpath(os.path.join(self.server.args.save_tiles,
                                               (query.get("velmora_id") or ["none"])[0]))
        for part in parts:
            path = os.path.realpath(os.path.join(folder, part["name"].lstrip("/")))
            if not path.startswith(folder + os.sep):
                raise ValueError("tile name outside the folder: " + part["name"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(part["data"])

    def end_flight(self):
        if getattr(self, "in_flight_open", False):
            self.in_flight_open = False
            with self.state.lock:
                self.state.in_flight -= 1

    # ------------------------------------------------------------ protocol
    def protocol(self, url, record):
        proc = (record["query"].get("proc") or [None])[0]
        rule = self.state.take_rule(url.path, proc)
        if rule:
            if rule.get("meet"):
                self.state.meet(int(rule["meet"]))
            if rule.get("delay"):
                time.sleep(float(rule["delay"]))
            if rule.get("hang"):
                self.connection.settimeout(60)
                try:
                    while self.connection.recv(1):
                        pass
                except OSError:
                    pass
                self.close_connection = True
                return None
            if rule.get("drop"):
                self.close_connection = True
                return None
            if "redirect" in rule:
                return self.answer(302, "moved", {"Location": rule["redirect"]})
            if "status" in rule or "body" in rule:
                return self.answer(int(rule.get("status", 200)), rule.get("body", ""))
        return self.normal(url, proc, record)

    def normal(self, url, proc, record):
        state, args, q = self.state, self.server.args, record["query"]
        fields = record["fields"]
        if url.path.startswith("/status/"):
            code = int(url.path[len("/status/"):])
            return self.answer(code, "status %d" % code)
        if url.path.startswith("/beta/farm/"):
            return self.report(url.path[len("/beta/farm/"):], record)
        known = url.path in ("/rpc.php", "/putTile.php") or url.path.startswith("/velmoras/")
        if not known:
            return self.answer(404, "Not found")
        if url.path == "/rpc.php" and proc == "login":
            user = (q.get("username") or [""])[0]
            password = fields.get("password", "")
            if (args.user is not None and user != args.user) or \
               (args.password is not None and password != args.password):
                return self.answer(200, "ERROR")
            return self.answer(200, "", self.new_session())
        if args.require_login:
            with state.lock:
                logged_in = record["cookie"] in state.sessions
            if not logged_in:
                return self.answer(403, "ERROR")
        if url.path == "/rpc.php" and proc == "create_velmora":
            with state.lock:
                velmora_id = state.next_id
                state.next_id += 1
            return self.answer(200, str(velmora_id))
        if url.path == "/putTile.php":
            sums = " ".join(str(p["crc32"]) for p in sorted(record["parts"],
                                                           key=lambda p: p["name"]))
            return self.answer(200, "OK " + sums if sums else "OK")
        if url.path.startswith("/velmoras/"):
            return self.answer(204, "")
        if url.path == "/rpc.php" and proc == "tag_velmora":
            return self.answer(200, "OK")
        if url.path == "/rpc.php" and proc == "mark_velmora_finished":
            return self.answer(200, "OK")
        if url.path == "/rpc.php" and proc == "getPanoURL":
            host = self.headers.get("Host", "127.0.0.1")
            return self.answer(200, "http://%s/viewVelmora.php?id=%s"
                               % (host, fields.get("velmora_id", "")))
        return self.answer(200, "ERROR: Bad procedure call")

    def new_session(self):
        state = self.state
        with state.lock:
            session = "s%06d" % state.next_session
            state.next_session += 1
            state.sessions.add(session)
            state.logins += 1
        return {"Set-Cookie": "PHPSESSID=%s; path=/" % session}

    def report(self, step, record):
        state, args, fields = self.state, self.server.args, record["fields"]
        if step == "login":
            if (args.user is not None and fields.get("username") != args.user) or \
               (args.password is not None and fields.get("password") != args.password):
                return self.answer(200, "error no_login")
            return self.answer(200, "ok", self.new_session())
        if args.require_login:
            with state.lock:
                logged_in = record["cookie"] in state.sessions
            if not logged_in:
                return self.answer(200, "error no_session")
        if step in ("create_image_set", "create_job_template", "create_job"):
            with state.lock:
                new_id = state.next_id
                state.next_id += 1
            return self.answer(200, "ok %d" % new_id)
        if step in ("upload_image", "upload_file"):
            return self.answer(200, "ok %d" % sum(p["size"] for p in record["parts"]))
        return self.answer(404, "Not found")

    # ------------------------------------------------------------ control
    def control(self, path, body):
        state = self.state
        if path == "/_control/requests":
            with state.lock:
                return self.answer(200, json.dumps(state.requests), content_type="application/json")
        if path == "/_control/stats":
            with state.lock:
                stats = {"in_flight": state.in_flight, "max_in_flight": state.max_in_flight,
                         "logins": state.logins, "requests": len(state.requests)}
            return self.answer(200, json.dumps(stats), content_type="application/json")
        if path == "/_control/reset":
            with state.lock:
                state.reset()
            return self.answer(200, "{}", content_type="application/json")
        if path == "/_control/rules":
            rules = json.loads(body.decode("utf-8") or "[]")
            if isinstance(rules, dict):
                rules = [rules]
            with state.lock:
                state.rules.extend(rules)
            return self.answer(200, "{}", content_type="application/json")
        if path == "/_control/shutdown":
            self.answer(200, "{}", content_type="application/json")
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return 200
        return self.answer(404, "Not found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    """The same service over TLS; the handshake runs in the request's own
    thread, so a client that refuses the certificate holds up nobody."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = super().get_request()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def process_request_thread(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            self.shutdown_request(request)
            return
        super().process_request_thread(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="Stand-in panorama service for tests")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default=None)
    parser.add_argument("--password", default=None)
    parser.add_argument("--require-login", action="store_true")
    parser.add_argument("--max-body", type=int, default=256 * 1024 * 1024)
    parser.add_argument("--save-tiles", default=None)
    parser.add_argument("--tls-cert", default=None)
    parser.add_argument("--tls-key", default=None)
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.args = args
    server.state = State(args)
    servers = [server]
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls = TlsServer(("127.0.0.1", 0), Handler, context)
        tls.args, tls.state = args, server.state
        servers.append(tls)
        threading.Thread(target=tls.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def stop(*_):
        for s in servers:
            threading.Thread(target=s.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    ports = "PORT %d" % server.server_address[1]
    if len(servers) > 1:
        ports += " TLS %d" % servers[1].server_address[1]
    print(ports, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
