"""A small backend for the end-to-end tests: it answers every request with
what it received (request line, header lines, body size), byte for byte,
so a test can see exactly what the proxy forwarded; with the request header
X-Echo-Body the body itself follows a "Body:" line. A few paths behave
differently: /slow waits 6 seconds before answering (/slow/MS: MS
milliseconds), /server-headers sends identification and security headers,
/gzip answers gzip-compressed when the request accepts gzip,
/page/big-download is 33 MB of octet-stream; for the fault tests, /hang
never answers, /close closes the connection without answering and /die
sends the head and a part of the body, then ends the whole process.
Usage: backend.py HOST PORT"""
import gzip
import http.client
import os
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

    def page(self, name):
        """Fixed pages for the response-rewriting tests: /page/NAME."""
        me = "%s:%d" % self.server.server_address[:2]
        pages = {
            "leak": b"<p>MySQL said:</p>" + b"." * 2000 + b"<b>Error</b>",
            "banner": b"<address>Apache/2.4.29 (Ubuntu) Server at shop.example Port 80</address>",
            "forms": b"<form a></form><form b></FORM><form c></form>",
            "backend-link": ("see http://%s/x" % me).encode(),
            "big": b"a" * (33 << 20) + b" MySQL Error",
        }
        headers = {"Content-Type": "text/html"}
        if name == "download":
            headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
            name = "banner"
        if name == "big-download":
            headers = {"Content-Type": "application/octet-stream"}
            name = "big"
        # /page/banner.js and the like: a static asset with that page's text.
        name = name.split(".")[0] if "." in name else name
        if name == "backend-link":
            headers["Location"] = "http://%s/next" % me
        packed = {
            "gzip-forms": lambda: gzip.compress(pages["forms"]),
            "broken-gzip": lambda: b"\x1f\x8b\x08garbage",
            "gzip-members": lambda: gzip.compress(b"<form a></form>") + gzip.compress(b"Apache/2.4 (Unix)!"),
            "gzip-padded": lambda: gzip.compress(pages["forms"]) + b"\0" * 8,
            "gzip-cut": lambda: gzip.compress(pages["leak"])[:-6],
            "gzip-big": lambda: gzip.compress(pages["big"]),
        }
        if name in packed:
            text = packed[name]()
            headers["Content-Encoding"] = "gzip"
        else:
            text = pages.get(name.replace("chunked-", ""), b"no such page")
        self.send_response(200)
        for k, v in headers.items():
            self.send_header(k, v)
        if name.startswith("chunked-"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(text), 7):
                piece = text[i:i + 7]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    def fault(self):
        if self.path == "/hang":
            time.sleep(60)
        elif self.path == "/die":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)
            self.wfile.flush()
            os._exit(1)
        self.close_connection = True

    def answer(self):
        body = self.read_body()
        if self.path in ("/hang", "/close", "/die"):
            return self.fault()
        if self.path.startswith("/page/"):
            return self.page(self.path[len("/page/"):])
        if self.path == "/slow":
            time.sleep(6)
        elif self.path.startswith("/slow/"):
            time.sleep(int(self.path[len("/slow/"):]) / 1000)
        lines = ["%s %s" % (self.command, self.path)]
        lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
        lines.append("Body-Bytes: %d" % len(body))
        # The request line and fields were read as Latin-1: encoded back the
        # same way they are the bytes that arrived.
        text = ("\n".join(lines) + "\n").encode("latin-1")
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
