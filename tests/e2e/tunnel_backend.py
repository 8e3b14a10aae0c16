"""Backends for the tunnel tests. A WebSocket server on WSPORT echoes every
message as it came (text as text, binary as binary) and offers the
subprotocol "chat"; /refuse-400 and /refuse-200 answer the handshake with a
plain response instead; /close-after-first closes after its first echo.
A raw HTTP server on HTTPPORT answers: /events (text/event-stream, one
event every 100 ms), /ndjson (the same as application/x-ndjson), /hints (a
103 Early Hints, then 200), /switch-unasked (a 101 nobody asked for), /h2c
(tells which Upgrade header it got), and POST /form (answers "100
Continue" when asked, then reports the body it got). Both servers append
each request's target to requests.log in the working directory. With a
certificate and key the WebSocket server speaks TLS.
Usage: tunnel_backend.py HOST WSPORT HTTPPORT [CERT KEY]"""
import asyncio
import http
import ssl
import sys

import websockets


def note(line):
    with open("requests.log", "a") as f:
        f.write(line + "\n")


async def process_request(path, headers):
    note("ws " + path)
    if path.startswith("/refuse-400"):
        return http.HTTPStatus.BAD_REQUEST, [("Content-Type", "text/plain")], b"no upgrade here\n"
    if path.startswith("/refuse-200"):
        return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"plain page\n"
    return None


async def echo(ws, path):
    try:
        async for message in ws:
            await ws.send(message)
            if path.startswith("/close-after-first"):
                return
    except websockets.ConnectionClosed:
        pass
    finally:
        note("ws closed " + path)


async def write_chunk(writer, data):
    writer.write(b"%x\r\n%s\r\n" % (len(data), data))
    await writer.drain()


async def serve_http(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[:2]
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    note("http " + method + " " + target)
    try:
        if target.startswith("/events") or target.startswith("/ndjson"):
            sse = target.startswith("/events")
            kind = b"text/event-stream" if sse else b"application/x-ndjson"
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: " + kind +
                         b"\r\nServer: backend/1.0\r\nCache-Control: no-cache\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            await writer.drain()
            for n in range(20):
                if sse:
                    await write_chunk(writer, b"data: event %d\n\n" % n)
                else:
                    await write_chunk(writer, b'{"event": %d}\n' % n)
                await asyncio.sleep(0.1)
            await write_chunk(writer, b"")
        elif target.startswith("/hints"):
            writer.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            await writer.drain()
            await asyncio.sleep(0.05)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
                         b"Link: </style.css>; rel=preload\r\n\r\nfinal\n")
        elif target.startswith("/switch-unasked"):
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\n\r\n")
        elif target.startswith("/h2c"):
            body = ("upgrade=%s connection=%s\n" % (fields.get("upgrade", "-"),
                                                     fields.get("connection", "-"))).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                         b"\r\n%s" % (len(body), body))
        elif method == "POST" and target.startswith("/form"):
            if fields.get("expect", "").lower() == "100-continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                await writer.drain()
            length = int(fields.get("content-length", "0"))
            data = await reader.readexactly(length)
            note("form " + data.decode("latin-1"))
            body = b"got %d bytes: %s" % (len(data), data)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                         b"\r\n%s" % (len(body), body))
        else:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    writer.close()


async def main(host, ws_port, http_port, pair):
    tls = None
    if pair:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(pair[0], pair[1])
    async with websockets.serve(echo, host, ws_port, subprotocols=["chat"], ssl=tls,
                                process_request=process_request, max_size=1 << 20):
        server = await asyncio.start_server(serve_http, host, http_port)
        async with server:
            await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:6]))
