#!/usr/bin/env python3
"""A CONNECT proxy on 127.0.0.1 that sends named hosts to local ports and refuses everything else.

    connect_proxy.py [--port N] [--port-file FILE] [--map HOST:PORT=LOCALPORT ...] [--no-control]

Each mapped target is tunnelled to 127.0.0.1:LOCALPORT, never to another address: the proxy resolves no
name and opens no connection beyond the loopback address. Unmapped targets get 403, requests other than
CONNECT get 405.

Prints {"port": N} on one line once it listens (and writes N to FILE, for shell scripts). Unless --no-control is given, it then reads commands from
stdin, one JSON object a line, answers each with one JSON line, and ends when stdin closes:
  {"op": "map", "target": "host:443", "port": LOCALPORT}
  {"op": "unmap", "target": "host:443"}
  {"op": "tunnels"}        {"tunnels": [{"target", "allowed"}]}
  {"op": "clear_tunnels"}  forgets that log
With --no-control it runs until it is killed. Also importable: ConnectProxy.
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading

import command_loop

LOOPBACK = "127.0.0.1"


def valid_port(value):
    port = int(value)
    if not 0 < port < 65536:
        raise ValueError(f"bad port {value}")
    return port


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def read_head(client):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = client.recv(4096)
        if not chunk or len(data) > 65536:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def refuse(client, status, reason):
    client.sendall(f"HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
    client.close()


class ConnectProxy:
    def __init__(self, port=0, mapping=None):
        self.lock = threading.Lock()
        self.map = {k.lower(): valid_port(v) for k, v in (mapping or {}).items()}
        self.tunnels = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LOOPBACK, port))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        client.settimeout(120)
        try:
            head, rest = read_head(client)
            if head is None:
                client.close()
                return
            parts = head.split("\r\n", 1)[0].split(" ")
            if len(parts) < 3 or parts[0] != "CONNECT":
                refuse(client, 405, "Method Not Allowed")
                return
            target = parts[1].lower()
            with self.lock:
                port = self.map.get(target)
                self.tunnels.append({"target": target, "allowed": port is not None})
            if port is None:
                refuse(client, 403, "Forbidden")
                return
            # The only place a connection is opened: always the loopback address.
            upstream = socket.create_connection((LOOPBACK, port), timeout=10)
            upstream.settimeout(None)
            client.settimeout(None)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
            pump(client, upstream)
        except OSError:
            try:
                refuse(client, 502, "Bad Gateway")
            except OSError:
                pass

    def handle(self, command):
        op = command.get("op")
        if op == "map":
            with self.lock:
                self.map[command["target"].lower()] = valid_port(command["port"])
            return {"ok": True}
        if op == "unmap":
            with self.lock:
                self.map.pop(command["target"].lower(), None)
            return {"ok": True}
        if op == "tunnels":
            with self.lock:
                return {"tunnels": list(self.tunnels)}
        if op == "clear_tunnels":
            with self.lock:
                self.tunnels.clear()
            return {"ok": True}
        return {"error": f"unknown op {op!r}"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--map", action="append", default=[], metavar="HOST:PORT=LOCALPORT")
    parser.add_argument("--port-file")
    parser.add_argument("--no-control", action="store_true")
    args = parser.parse_args()
    mapping = {}
    for entry in args.map:
        target, _, port = entry.rpartition("=")
        mapping[target] = port
    proxy = ConnectProxy(args.port, mapping)
    if args.port_file:
        with open(args.port_file + ".part", "w") as f:
            f.write(str(proxy.port))
        os.replace(args.port_file + ".part", args.port_file)
    print(json.dumps({"port": proxy.port}), flush=True)

    if args.no_control:
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: os._exit(0))
        while True:
            signal.pause()
    command_loop.serve_commands(proxy.handle)

if __name__ == "__main__":
    main()
