"""A small backend for the end-to-end tests: it answers every request with
what it received (request line, header lines, body size), so a test can see
exactly what the proxy forwarded; with the request header X-Echo-Body the
body itself follows a "Body:" line. A few paths behave differently:
/slow waits 6 seconds before answering, /server-headers sends
identification and security headers, /gzip answers gzip-compressed when the
request accepts gzip. Usage: backend.py HOST PORT"""
import gzip
import http.client
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# The proxy under test accepts header lines far longer than the standard
# library's default; the backend must not be the one that refuses them.
http.client._MAXLINE = 2_000_000


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def answer(self):
        body = self.read_body()
        if self.path == "/slow":
            time.sleep(6)
        lines = ["%s %s" % (self.command, self.path)]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        lines.append("Body-Bytes: %d" % len(body))
        text = ("\n".join(lines) + "\n").encode()
        if "X-Echo-Body" in self.headers:
            text += b"Body:\n" + body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if self.path == "/server-headers":
            self.send_header("X-Powered-By", "PHP/5.6")
            self.send_header("X-Frame-Options", "DENY")
        if self.path == "/gzip" and "gzip" in self.headers.get("Accept-Encoding", ""):
            text = gzip.compress(text)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    do_GET = do_POST = do_HEAD = do_PUT = answer


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
