#!/usr/bin/env python3
"""The demo backend behind zolt: the pages of demo/site, a form that
answers its POST, an upload that says what it received, and an error page
that leaks what a careless backend leaks (a script path and line, the web
server's signature), for zolt to strip.

Usage: backend.py PORT SITE_DIR  (listens on 127.0.0.1 only)
"""
import email.parser
import email.policy
import html
import http.server
import sys
import urllib.parse

LEAKY_ERROR = """<!DOCTYPE html>
<html>
  <head><title>500 Internal Server Error</title></head>
  <body>
    <h1>Internal Server Error</h1>
    <p>The catalogue could not be opened in /var/www/shop/catalogue.php on line 42</p>
    <hr>
    <address>Apache/2.4.57 (Debian) Server at demo.zq Port 80</address>
  </body>
</html>
"""


def describe_upload(content_type, body):
    """One line per file of a multipart body: its name, type and size."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    lines = []
    for part in message.iter_parts():
        name = part.get_filename()
        if name is None:
            continue
        data = part.get_payload(decode=True) or b""
        lines.append("received file %s (%s), %d bytes" % (name, part.get_content_type(), len(data)))
    return "\n".join(lines or ["received no file"]) + "\n"


class Handler(http.server.SimpleHTTPRequestHandler):
    server_version = "demo-backend"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def send_text(self, status, body, content_type="text/html; charset=utf-8"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.split("?", 1)[0] == "/error":
            self.send_text(500, LEAKY_ERROR)
            return
        super().do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        if path == "/comment":
            form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
            name = form.get("name", [""])[0]
            text = form.get("comment", [""])[0]
            self.send_text(200, "<!DOCTYPE html>\n<html><body><h1>Thank you, %s</h1>"
                           "<p>Your comment: %s</p></body></html>\n"
                           % (html.escape(name), html.escape(text)))
            return
        if path == "/upload":
            self.send_text(200, describe_upload(self.headers.get("Content-Type", ""), body),
                           "text/plain; charset=utf-8")
            return
        self.send_text(404, "not found\n", "text/plain")


def main():
    port = int(sys.argv[1])
    site = sys.argv[2]

    def handler(*args, **kwargs):
        return Handler(*args, directory=site, **kwargs)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
