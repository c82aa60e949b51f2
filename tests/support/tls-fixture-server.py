#!/usr/bin/env python3
"""TLS server for the Windows build's HTTPS tests, run beside them on the
Linux host as a ctest fixture (the Windows build has no TLS server of its own).

tls-fixture-server.py <certificate-dir>
Serves "/d.xml" on 127.0.0.1 at a free port, written to <dir>/server.port
once it listens; stops by itself after a bounded time or when killed.
"""
import http.server
import os
import ssl
import sys
import threading

LIFETIME_SECONDS = 1800
BODY = b"<secure/>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        found = self.path.split("?")[0] == "/d.xml"
        body = BODY if found else b"Not Found\n"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    directory = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"),
                            os.path.join(directory, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(directory, "server.port")
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    threading.Timer(LIFETIME_SECONDS, server.shutdown).start()
    try:
        server.serve_forever()
    finally:
        try:
            os.remove(port_file)
        except OSError:
            pass


if __name__ == "__main__":
    main()
