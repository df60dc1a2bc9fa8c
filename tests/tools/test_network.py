#!/usr/bin/env python3
"""One process with everything an HTTPS test needs: a test CA, an HTTPS server on 127.0.0.1 with a
certificate for the given hosts, and a CONNECT proxy on 127.0.0.1 that sends HOST:443 of each given host
to that server and refuses every other target.

    test_network.py --dir DIR HOST...

Makes DIR/ca.pem (kept when present, so a test process trusts one CA however many networks it starts) and
a server certificate. Prints {"server_port", "proxy_port", "ca_file"} on one line once both listen, then
reads commands from stdin, one JSON object a line, answering each with one JSON line: the commands of
https_server.py and connect_proxy.py, and {"op": "reset"}, which forgets routes and logs and restores the
host map. It ends when stdin closes.
"""
import argparse
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_loop  # noqa: E402
import connect_proxy  # noqa: E402
import https_server  # noqa: E402
import make_test_certs  # noqa: E402

SERVER_OPS = {"route", "clear", "log"}
PROXY_OPS = {"map", "unmap", "tunnels", "clear_tunnels"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("hosts", nargs="+")
    args = parser.parse_args()

    if not os.path.exists(os.path.join(args.dir, "ca.pem")):
        make_test_certs.make_ca(args.dir)
    hosts = list(dict.fromkeys(args.hosts + ["127.0.0.1", "localhost"]))
    name = "server-" + hashlib.sha256("\n".join(hosts).encode()).hexdigest()[:12]
    if not os.path.exists(os.path.join(args.dir, name + ".pem")):
        make_test_certs.make_server(args.dir, name, hosts)

    server = https_server.HttpsServer(os.path.join(args.dir, name + ".pem"), os.path.join(args.dir, name + ".key"))
    default_map = {f"{h}:443": server.port for h in hosts}
    proxy = connect_proxy.ConnectProxy(0, default_map)
    print(json.dumps({"server_port": server.port, "proxy_port": proxy.port,
                      "ca_file": os.path.join(args.dir, "ca.pem")}), flush=True)

    def handle(command):
        op = command.get("op")
        if op in SERVER_OPS:
            return server.handle(command)
        if op in PROXY_OPS:
            return proxy.handle(command)
        if op == "reset":
            server.handle({"op": "clear"})
            proxy.handle({"op": "clear_tunnels"})
            with proxy.lock:
                proxy.map = dict(default_map)
            return {"ok": True}
        return {"error": f"unknown op {op!r}"}

    command_loop.serve_commands(handle)

if __name__ == "__main__":
    main()
