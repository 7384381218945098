#!/usr/bin/env python3
"""Development receiver: accepts report documents on 127.0.0.1 and prints one
summary line per report. Answers the version check with the agent's own
version so that a development agent never tries to update itself."""

import argparse
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AGENT_VERSION = "1.0.1"


def summary(doc):
    def count(key):
        value = doc.get(key)
        return "null" if value is None else str(len(value))

    return (f"host={doc.get('hostname')!r} ip={doc.get('ip')} ts={doc.get('timestamp')} "
            f"cpu={doc.get('cpu_usage')} mem={doc.get('mem_usage')} disks={count('disk_usage')} "
            f"connections={count('connections')} processes={count('processes')}")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    verbose = False

    def log_message(self, fmt, *args):
        pass

    def _answer(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.split("?")[0] != "/api/report":
            self._answer(404)
            return
        try:
            doc = json.loads(body)
            print(summary(doc), flush=True)
            if Handler.verbose:
                print(body.decode("utf-8", "replace"), flush=True)
        except ValueError as e:
            print(f"undecodable report ({len(body)} bytes): {e}", flush=True)
        self._answer(200)

    def do_GET(self):
        if self.path.split("?")[0] == "/api/version":
            doc = json.dumps({"version": AGENT_VERSION, "url_windows": "", "url_linux": ""})
            self._answer(200, doc.encode(), "application/json")
        else:
            self._answer(404)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--port-file", help="write the bound port here once listening")
    parser.add_argument("--verbose", action="store_true", help="also print each whole document")
    parser.add_argument("--cert", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--key", help="private key of --cert (PEM)")
    args = parser.parse_args()
    Handler.verbose = args.verbose
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    scheme = "http"
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    print(f"development receiver listening on {scheme}://127.0.0.1:{port}/api/report", file=sys.stderr, flush=True)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(port))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
