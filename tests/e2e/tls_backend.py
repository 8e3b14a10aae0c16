"""A backend for the TLS end-to-end tests. With a certificate and key it
speaks HTTPS; without, plain HTTP, and a connection that opens with a TLS
handshake record is logged as "TLS HELLO" and closed, so a test can count
how often the proxy probed for TLS. Every request is answered with its
request line and header lines. Usage: tls_backend.py HOST PORT [CERT KEY]"""
import socket
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))
        sys.stderr.flush()

    def handle(self):
        if not TLS:
            first = self.connection.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                self.log_message("TLS HELLO")
                return
        super().handle()

    def answer(self):
        lines = ["%s %s" % (self.command, self.path)]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        text = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    do_GET = do_POST = answer


TLS = len(sys.argv) == 5
ThreadingHTTPServer.daemon_threads = True
server = ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
