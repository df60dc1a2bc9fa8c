#!/usr/bin/env python3
"""An HTTPS/1.1 server on 127.0.0.1 whose answers a test scripts.

    https_server.py --cert server.pem --key server.key [--port N]

Prints {"port": N} on one line once it listens, then reads commands from stdin, one JSON object a line,
and answers each with one JSON line on stdout. It ends when stdin closes.

Commands:
  {"op": "route", "host": H, "path": P, "reply": R}
      Answers GET requests for host H ("*" for any) and request target P (path and query, exactly as sent).
      R: status (200), reason (the standard phrase), headers ([[name, value], ...]) or headers_b64 (values
         in base64, for bytes that are no text),
         body_b64 or body (text) or body_size with body_fill (one character, "x"),
         location (adds a Location header), length ("content-length", "chunked" or "close"),
         chunk_size (16384), delay_head and delay_body (seconds before the head and between head and body),
         gate (hold every answer of the route until it has received that many requests; two minutes at most).
  {"op": "clear"}   forgets routes, requests and connections
  {"op": "log"}     {"requests": [{host, path, method, route, headers, connection}],
                     "connections": [{id, sni, alpn, ok}]}

A request with no route gets 500 and is logged with route null. Also importable: HttpsServer.
"""
import argparse
import base64
import http
import json
import os
import socket
import ssl
import sys
import threading
import time

import command_loop


def reason_for(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def body_of(reply):
    if "body_b64" in reply:
        return base64.b64decode(reply["body_b64"])
    if "body_size" in reply:
        return reply.get("body_fill", "x").encode()[:1] * int(reply["body_size"])
    return reply.get("body", "").encode()


def read_head(stream):
    """Returns (request line, {lower name: value}) or None at the end of the connection."""
    line = stream.readline(65537)
    while line in (b"\r\n", b"\n"):
        line = stream.readline(65537)
    if not line:
        return None
    headers = {}
    while True:
        h = stream.readline(65537)
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return line.decode("latin-1").rstrip("\r\n"), headers


def send_reply(conn, reply):
    status = int(reply.get("status", 200))
    reason = reply.get("reason", reason_for(status))
    body = body_of(reply)
    mode = reply.get("length", "content-length")
    headers = [tuple(h) for h in reply.get("headers", [])]
    headers += [(n, base64.b64decode(v).decode("latin-1")) for n, v in reply.get("headers_b64", [])]
    if "location" in reply:
        headers.append(("Location", reply["location"]))
    named = {n.lower() for n, _ in headers}
    if mode == "content-length" and "content-length" not in named:
        headers.append(("Content-Length", str(len(body))))
    elif mode == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
    elif mode == "close":
        headers.append(("Connection", "close"))
    head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"

    time.sleep(float(reply.get("delay_head", 0)))
    conn.sendall(head.encode("latin-1"))
    time.sleep(float(reply.get("delay_body", 0)))
    if mode == "chunked":
        size = int(reply.get("chunk_size", 16384))
        for i in range(0, len(body), size):
            piece = body[i:i + size]
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    else:
        conn.sendall(body)
    return mode != "close"


class HttpsServer:
    def __init__(self, cert, key, port=0):
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.routes = {}
        self.requests = []
        self.connections = []
        self.next_connection = 0
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["http/1.1"])

        def remember_sni(sock, name, _ctx):
            sock.velk_sni = name

        self.context.sni_callback = remember_sni
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def count(self, key):
        return sum(1 for r in self.requests if r["route"] == list(key))

    def route_for(self, host, path):
        with self.lock:
            for key in ((host, path), ("*", path)):
                if key in self.routes:
                    return key, self.routes[key]
        return None, None

    def serve_connection(self, raw):
        with self.lock:
            conn_id = self.next_connection
            self.next_connection += 1
            record = {"id": conn_id, "sni": None, "alpn": None, "ok": False}
            self.connections.append(record)
        raw.settimeout(120)
        try:
            conn = self.context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            conn.do_handshake()
        except (OSError, ssl.SSLError) as e:
            with self.lock:
                record["error"] = str(e)
            raw.close()
            return
        with self.lock:
            record.update(ok=True, sni=getattr(conn, "velk_sni", None), alpn=conn.selected_alpn_protocol())
        stream = conn.makefile("rb")
        try:
            while True:
                got = read_head(stream)
                if got is None:
                    break
                line, headers = got
                parts = line.split(" ")
                target = parts[1] if len(parts) >= 2 else ""
                host = headers.get("host", "")
                if host.rsplit(":", 1)[-1].isdigit() and not host.endswith("]"):
                    host = host.rsplit(":", 1)[0]
                length = int(headers.get("content-length", "0") or 0)
                if length:
                    stream.read(length)
                key, reply = self.route_for(host, target)
                with self.lock:
                    self.requests.append({"host": host, "path": target, "method": parts[0],
                                          "route": list(key) if key else None,
                                          "headers": headers, "connection": conn_id})
                    self.arrived.notify_all()
                    if reply and "gate" in reply:
                        self.arrived.wait_for(lambda: self.count(key) >= int(reply["gate"]), timeout=120)
                if reply is None:
                    reply = {"status": 500, "body": f"no route for {host} {target}\n"}
                keep = send_reply(conn, reply)
                if not keep or headers.get("connection", "").lower() == "close":
                    break
        except (OSError, ssl.SSLError, ValueError):
            pass  # the client went away, or timed out on purpose
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def accept_loop(self):
        while True:
            raw, _ = self.listener.accept()
            threading.Thread(target=self.serve_connection, args=(raw,), daemon=True).start()

    def handle(self, command):
        op = command.get("op")
        if op == "route":
            with self.lock:
                self.routes[(command.get("host", "*"), command["path"])] = command.get("reply", {})
            return {"ok": True}
        if op == "clear":
            with self.lock:
                self.routes.clear()
                self.requests.clear()
                self.connections.clear()
            return {"ok": True}
        if op == "log":
            with self.lock:
                return {"requests": list(self.requests), "connections": [dict(c) for c in self.connections]}
        return {"error": f"unknown op {op!r}"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = HttpsServer(args.cert, args.key, args.port)
    print(json.dumps({"port": server.port}), flush=True)

    command_loop.serve_commands(server.handle)

if __name__ == "__main__":
    main()
