"""A backend for the connection-reuse tests, with the faults of real ones.

Every connection gets a number; all bytes it receives are appended to
conn-N.log in the working directory, so a test can tell which requests
shared a connection and what preceded each. The path chooses the behaviour:

  /ignore-body  answers at once without reading the body, and keeps the
                connection (the unread body is then parsed as what follows)
  /upgrade      answers 101, then answers anything that follows with a
                forged 200 carrying "X-Smuggled: yes"
  /early-413    answers 413 after the header and closes without reading
                the body
  /early-401    answers 401 after the header, then reads the body
  anything else reads the whole body (Content-Length) and answers 200

Every answer's body is "conn=N path=P". A connection idle for IDLE seconds
is closed by the backend.

Usage: reuse_backend.py HOST PORT
"""

import os
import socket
import sys
import threading

IDLE = 0.3
counter = 0
counter_lock = threading.Lock()


def answer(conn, n, path, status="200 OK", extra=""):
    body = "conn=%d path=%s" % (n, path)
    conn.sendall(("HTTP/1.1 %s\r\nContent-Length: %d\r\n%s\r\n%s" %
                  (status, len(body), extra, body)).encode())


def serve(conn, n):
    log = open("conn-%d.log" % n, "ab", buffering=0)
    buf = b""
    upgraded = False

    def more():
        nonlocal buf
        data = conn.recv(65536)
        if not data:
            return False
        log.write(data)
        buf += data
        return True

    conn.settimeout(IDLE)
    try:
        while True:
            if upgraded:
                if not buf and not more():
                    return
                buf = b""
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Smuggled: yes\r\n"
                             b"Content-Length: 8\r\n\r\nsmuggled")
                continue
            while b"\r\n\r\n" not in buf:
                if not more():
                    return
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            path = parts[1] if len(parts) > 1 else ""
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip() or "0")
            if path.startswith("/ignore-body"):
                answer(conn, n, path)
                continue
            if path.startswith("/upgrade"):
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\n"
                             b"Upgrade: probe\r\nConnection: Upgrade\r\n\r\n")
                upgraded = True
                continue
            if path.startswith("/early-413"):
                answer(conn, n, path, "413 Payload Too Large", "Connection: close\r\n")
                return
            early = path.startswith("/early-401")
            if early:
                answer(conn, n, path, "401 Unauthorized")
            conn.settimeout(10)
            while len(buf) < length:
                if not more():
                    return
            conn.settimeout(IDLE)
            buf = buf[length:]
            if not early:
                answer(conn, n, path)
    except (socket.timeout, ConnectionError):
        return
    finally:
        conn.close()
        log.close()


def main():
    global counter
    host, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(128)
    while True:
        conn, _ = listener.accept()
        with counter_lock:
            counter += 1
            n = counter
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


if __name__ == "__main__":
    os.chdir(os.environ.get("BACKEND_DIR", "."))
    main()
