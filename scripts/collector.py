#!/usr/bin/env python3
"""The audience collector stand-in: answers every hit and keeps one line per hit.

    collector.py --port-file FILE --log FILE [--status N]

Listens on a free 127.0.0.1 port, written to --port-file once it listens. A hit is a GET of
/hit?QUERY or a form POST to /hit; each is answered with --status (default 204, no body) and
logged to --log as one line:

    collector: KIND ACTION "NAME" ANSWER

KIND is the hit's t (screen, gesture, sale), ACTION its act or "-", NAME its name as JSON
text ("-" without one), ANSWER the status sent. Other paths get 404. Runs until killed.
"""

import argparse
import http.server
import json
import sys
import threading
import urllib.parse


def main():
    parser = argparse.ArgumentParser(description="audience collector stand-in")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--status", type=int, default=204)
    options = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            pass

        def answer(self, query):
            if urllib.parse.urlsplit(self.path).path != "/hit":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            fields = urllib.parse.parse_qs(query, keep_blank_values=True)
            kind = fields.get("t", ["-"])[0]
            action = fields.get("act", ["-"])[0]
            name = json.dumps(fields["name"][0]) if "name" in fields else "-"
            self.send_response(options.status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            with log_lock, open(options.log, "a", encoding="utf-8") as log:
                log.write(f"collector: {kind} {action} {name} {options.status}\n")

        def do_GET(self):
            self.answer(urllib.parse.urlsplit(self.path).query)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length).decode("utf-8", "replace")
            self.answer(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(options.port_file, "w", encoding="utf-8") as port_file:
        port_file.write(f"{server.server_address[1]}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
