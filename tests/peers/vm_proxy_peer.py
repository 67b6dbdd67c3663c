#!/usr/bin/python3
"""Stand-in VM proxy: the REST API, the event stream and the forwarded
commands of the VM's manager, over HTTPS on 127.0.0.1.

Usage: vm_proxy_peer.py --cert PEM --key PEM --log FILE [--scenario FILE]
                        [--other-cert PEM --other-key PEM]

Prints "PORT <https port>", "PLAIN <plain http port>" and "OTHER <second
https port>" (each server records and answers the same API), then serves until
its standard input closes. Every request is appended, before it is answered,
as one JSON line to the --log file: {"t", "server", "method", "path", "query",
"headers": [[name, value]...], "body"}.

State: clients (see CLIENTS; a scenario's "clients" replaces them), devices.

API:
  GET    /version                  {"data": {"version": "1.2.3"}}
  GET    /status                   {"data": {"reachable", "streamer_up", "vm_status"}, "meta": {"version"}}
  GET    /clients[?type=&active=]  {"data": [...], "meta": {"total", "count"}}
  GET    /clients/<id>             {"data": client} or 404
  POST   /clients                  201 {"data": {...}} by "type" (main/secondary: streamingtoken,
                                   expiry, remote; launcher: spice_secret; usb: tlskey, or spice_url
                                   with the scenario's "openstack": true)
  DELETE /clients/<id>             204, or 404 for an unknown id
  POST   /clients/<id>/remote-consoles  201 {"protocol", "type", "url"}
  POST   /devices                  201 {"data": {"id": "d<n>", "port": 4000 + n}}
  DELETE /devices/<id>             204, or 404 {"error": {"message"}}
  DELETE /devices                  204
  POST   /stats, POST <any>/renderer/batch   200 (metric batches)
  POST   /forward                  200 {"id": "f<n>"}; the result follows on the streams
  GET    /stream                   an event stream; "STREAM <n> open" is printed when one opens

Scenario (JSON object):
  "answers": {"<METHOD> <path>": answer or [answer, ...]} replaces the normal
      answer (a list is used in turn, its last entry repeats). An answer is
      {"status": N, "body": JSON or "text": raw, "delay": seconds,
       "retry_after": V, "mode": "drop" (close without answer) | "cut" (a
       200 head and half a body, then close) | "close" (streams: accept, then
       close at once)}.
  "clients": the client list; "status": the /status data; "openstack": bool;
  "forward_results": {"<command type>": result data}, "forward_mode":
      "late" (default) | "early" | "never" | "twice".

Standard input, one JSON object a line ("DONE <n>" is printed after the n-th):
  {"cmd": "push", "data": {...}}           one message to every open stream
  {"cmd": "drop"}                          closes every open stream
  {"cmd": "redirect", "to": "plain"|"other"|""}  answer every later request
                                           (but /stream) with a 307 to that server
  {"cmd": "forward_mode", "mode": ...}     as in the scenario
  {"cmd": "answer", "key": "GET /status", "answer": {...}}  sets one answer
"""
import argparse
import json
import queue
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
STATE = {
    "clients": [
        {"id": "m1", "type": "main", "opaque": "", "agent": "a", "permissions": [], "active": True},
        {"id": "s1", "type": "secondary", "opaque": "", "agent": "a", "permissions": ["video"], "active": True},
        {"id": "u1", "type": "usb", "opaque": "", "agent": "a", "permissions": [], "active": True},
        {"id": "u2", "type": "usb", "opaque": "", "agent": "a", "permissions": [], "active": False},
        {"id": "l1", "type": "launcher-x", "opaque": "", "agent": "a", "permissions": [], "active": True},
    ],
    "status": {"reachable": True, "streamer_up": True, "vm_status": "running"},
    "openstack": False,
    "answers": {},
    "answer_index": {},
    "forward_results": {},
    "forward_mode": "late",
    "redirect": "",
    "devices": {},
    "next": 0,
}
STREAMS = []  # queues of open streams; None in a queue closes the stream
STREAM_COUNT = [0]
PORTS = {}
DONE = [0]  # commands carried out; "DONE <n>" is printed after each
OUT_LOCK = threading.Lock()


def say(line):
    with OUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def next_number():
    with LOCK:
        STATE["next"] += 1
        return STATE["next"]


def default_forward_result(kind):
    if kind in ("get_version", "get_current_environment_name"):
        return {"err": 0, "data": {"type": kind, "value": "v-" + kind}}
    if kind in ("configure_drive", "subscribe_install_statuses"):
        return {"err": 0, "data": {"type": kind, "value": True}}
    if kind in ("is_up_to_date", "environment"):
        return {"err": 0, "data": {"type": kind, "value": "yes"}}
    if kind == "get_last_install_status":
        return {"err": 0, "data": {"type": kind, "value": "success", "data": {
            "status": "InstallsSucceeded", "component-name": "c", "component-version": "1",
            "component-number": 1, "total-components-number": 2, "operation-number": 3,
            "total-operations-number": 4}}}
    return {"err": 0, "data": {"type": kind, "value": True}}


def push(message):
    text = json.dumps(message, separators=(",", ":"))
    with LOCK:
        for q in STREAMS:
            q.put(text)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestroVmProxyPeer/1"

    def log_message(self, fmt, *args):
        pass

    # --- plumbing -------------------------------------------------------
    def _record(self, body):
        parts = urlsplit(self.path)
        entry = {"t": time.monotonic(), "server": self.server.name, "method": self.command,
                 "path": parts.path, "query": parts.query,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("latin-1")}
        with LOCK:
            with open(self.server.log, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def _send(self, status, body=None, text=None, headers=()):
        data = b""
        if text is not None:
            data = text.encode()
        elif body is not None:
            data = json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _scripted(self, key):
        with LOCK:
            answers = STATE["answers"].get(key)
            if answers is None:
                return None
            if isinstance(answers, list):
                index = STATE["answer_index"].get(key, 0)
                STATE["answer_index"][key] = index + 1
                return answers[min(index, len(answers) - 1)]
            return answers

    def _play(self, answer):
        """Plays a scripted answer; True when it answered."""
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        mode = answer.get("mode")
        if mode == "drop":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if mode == "cut":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"data": {"version": ')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return True
        if mode == "close":
            return False
        headers = []
        if "retry_after" in answer:
            headers.append(("Retry-After", str(answer["retry_after"])))
        self._send(answer.get("status", 200), body=answer.get("body"), text=answer.get("text"), headers=headers)
        return True

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        body = self._body()
        self._record(body)
        parts = urlsplit(self.path)
        path = parts.path
        key = "%s %s" % (self.command, path)
        with LOCK:
            redirect = STATE["redirect"]
        if redirect and path != "/stream" and self.server.name == "main":
            target = PORTS[redirect]
            scheme = "http" if redirect == "plain" else "https"
            self._send(307, headers=[("Location", "%s://127.0.0.1:%d%s" % (scheme, target, self.path))])
            return
        answer = self._scripted(key)
        if answer is not None and path != "/stream":
            if self._play(answer):
                return
        self._api(path, parse_qs(parts.query), body, answer)

    do_GET = do_POST = do_DELETE = do_PUT = _handle

    # --- the API ---------------------------------------------------------
    def _api(self, path, query, body, answer):
        method = self.command
        segments = [s for s in path.split("/") if s]
        if method == "GET" and path == "/version":
            return self._send(200, {"data": {"version": "1.2.3"}})
        if method == "GET" and path == "/status":
            with LOCK:
                data = dict(STATE["status"])
            return self._send(200, {"data": data, "meta": {"version": "9"}})
        if method == "GET" and path == "/clients":
            with LOCK:
                clients = list(STATE["clients"])
            if "type" in query:
                clients = [c for c in clients if c.get("type") == query["type"][0]]
            if query.get("active") == ["true"]:
                clients = [c for c in clients if c.get("active", True)]
            return self._send(200, {"data": clients, "meta": {"total": len(clients), "count": len(clients)}})
        if method == "GET" and len(segments) == 2 and segments[0] == "clients":
            with LOCK:
                found = [c for c in STATE["clients"] if c["id"] == segments[1]]
            return self._send(200, {"data": found[0]}) if found else self._send(404)
        if method == "POST" and path == "/clients":
            return self._create(body)
        if method == "DELETE" and len(segments) == 2 and segments[0] == "clients":
            with LOCK:
                before = len(STATE["clients"])
                STATE["clients"] = [c for c in STATE["clients"] if c["id"] != segments[1]]
                removed = len(STATE["clients"]) != before
            return self._send(204 if removed else 404)
        if method == "POST" and len(segments) == 3 and segments[0] == "clients" and segments[2] == "remote-consoles":
            return self._send(201, {"protocol": "spice", "type": "spice-html5",
                                    "url": "https://console.example/" + segments[1]})
        if method == "POST" and path == "/devices":
            n = next_number()
            with LOCK:
                STATE["devices"]["d%d" % n] = json.loads(body or b"{}").get("protocol")
            return self._send(201, {"data": {"id": "d%d" % n, "port": 4000 + n}})
        if method == "DELETE" and len(segments) == 2 and segments[0] == "devices":
            with LOCK:
                found = STATE["devices"].pop(segments[1], None) is not None
            return self._send(204) if found else self._send(404, {"error": {"message": "no such device"}})
        if method == "DELETE" and path == "/devices":
            with LOCK:
                STATE["devices"].clear()
            return self._send(204)
        if method == "POST" and (path == "/stats" or path.endswith("/renderer/batch")):
            return self._send(200)
        if method == "POST" and path == "/forward":
            return self._forward(body)
        if method == "GET" and path == "/stream":
            return self._stream(answer)
        return self._send(404)

    def _create(self, body):
        try:
            request = json.loads(body)
        except ValueError:
            return self._send(400, {"error": {"message": "bad json"}})
        kind = request.get("type")
        n = next_number()
        cid = "c%d" % n
        data = {"id": cid}
        if kind in ("main", "secondary"):
            data.update({"streamingtoken": "tok-%d-SECRETSTREAMINGTOKEN" % n, "streamingtoken_expiry": 1700000000,
                         "remote": "192.0.2.7", "end_of_session": "2030-01-01T00:00:00Z"})
        elif kind == "launcher":
            data["spice_secret"] = "SPICESECRET%d" % n
        elif kind == "usb":
            with LOCK:
                openstack = STATE["openstack"]
            if openstack:
                data["spice_url"] = "wss://spice.example/%d?token=SPICEURLSECRET" % n
            else:
                data["tlskey"] = "TLSKEYSECRET%d" % n
        with LOCK:
            STATE["clients"].append({"id": cid, "type": kind, "opaque": request.get("opaque", ""),
                                     "agent": self.headers.get("X-Kestro-Agent", ""), "permissions": [],
                                     "active": True})
        return self._send(201, {"data": data})

    def _forward(self, body):
        try:
            request = json.loads(body)
            kind = request["data"]["type"]
        except (ValueError, KeyError, TypeError):
            return self._send(400, {"error": {"message": "bad forward"}})
        fid = "f%d" % next_number()
        with LOCK:
            mode = STATE["forward_mode"]
            result = STATE["forward_results"].get(kind) or default_forward_result(kind)
        message = {"type": "forward", "id": fid, "data": result}
        if mode == "early":
            push(message)
            time.sleep(0.3)
        self._send(200, {"id": fid})
        if mode in ("late", "twice"):
            time.sleep(0.05)
            push(message)
        if mode == "twice":
            push(message)

    def _stream(self, answer):
        if answer is not None and answer.get("mode") != "close":
            self._play(answer)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        if answer is not None:  # "close": accept, then end at once
            return
        q = queue.Queue()
        with LOCK:
            STREAMS.append(q)
            STREAM_COUNT[0] += 1
            number = STREAM_COUNT[0]
        say("STREAM %d open" % number)
        try:
            while True:
                try:
                    text = q.get(timeout=1.0)
                except queue.Empty:
                    continue
                if text is None:
                    break
                self.wfile.write(("data: %s\n\n" % text).encode())
                self.wfile.flush()
        except OSError:
            pass
        finally:
            with LOCK:
                if q in STREAMS:
                    STREAMS.remove(q)
            say("STREAM %d closed" % number)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(name, log, cert=None, key=None):
    server = Server(("127.0.0.1", 0), Handler)
    server.name = name
    server.log = log
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def commands():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError:
            say("BAD %s" % line)
            continue
        cmd = command.get("cmd")
        if cmd == "push":
            push(command["data"])
        elif cmd == "drop":
            with LOCK:
                for q in STREAMS:
                    q.put(None)
        elif cmd == "redirect":
            with LOCK:
                STATE["redirect"] = command.get("to", "")
        elif cmd == "forward_mode":
            with LOCK:
                STATE["forward_mode"] = command["mode"]
        elif cmd == "answer":
            with LOCK:
                STATE["answers"][command["key"]] = command["answer"]
                STATE["answer_index"].pop(command["key"], None)
        DONE[0] += 1
        say("DONE %d" % DONE[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--other-cert")
    parser.add_argument("--other-key")
    parser.add_argument("--log", required=True)
    parser.add_argument("--scenario")
    args = parser.parse_args()
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
        for name in ("clients", "status", "openstack", "answers", "forward_results", "forward_mode"):
            if name in scenario:
                STATE[name] = scenario[name]
    main_server = serve("main", args.log, args.cert, args.key)
    plain = serve("plain", args.log)
    other = serve("other", args.log, args.other_cert or args.cert, args.other_key or args.key)
    PORTS.update({"main": main_server.server_address[1], "plain": plain.server_address[1],
                  "other": other.server_address[1]})
    say("PLAIN %d" % PORTS["plain"])
    say("OTHER %d" % PORTS["other"])
    say("PORT %d" % PORTS["main"])
    commands()


if __name__ == "__main__":
    main()
