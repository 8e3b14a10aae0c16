"""WebSocket round trips for the tunnel benchmark: CONNS connections, each
sending MESSAGES messages of SIZE bytes one after another and waiting for
each echo. Prints one line: round trips per second, p50 and p99 of the
round-trip time in microseconds, and payload megabytes per second (both
ways counted once).
Usage: client.py HOST PORT HOSTNAME CONNS MESSAGES SIZE"""
import asyncio
import sys
import time

import websockets

USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"


async def one(host, port, name, messages, payload, times):
    uri = "ws://%s:%d/bench" % (name, port)
    # A browser's User-Agent: zolt refuses the library's own, as it refuses
    # every command-line client's.
    async with websockets.connect(uri, host=host, port=port, max_size=None,
                                  compression=None, ping_interval=None,
                                  user_agent_header=USER_AGENT) as ws:
        for _ in range(messages):
            start = time.perf_counter_ns()
            await ws.send(payload)
            echoed = await ws.recv()
            times.append(time.perf_counter_ns() - start)
            if len(echoed) != len(payload):
                raise SystemExit("echo of %d bytes came back as %d" % (len(payload), len(echoed)))


async def main():
    host, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    conns, messages, size = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    payload = bytes(i % 251 for i in range(size))
    times = []
    start = time.perf_counter()
    await asyncio.gather(*(one(host, port, name, messages, payload, times) for _ in range(conns)))
    elapsed = time.perf_counter() - start
    times.sort()
    p50 = times[len(times) // 2] // 1000
    p99 = times[min(len(times) - 1, len(times) * 99 // 100)] // 1000
    rate = len(times) / elapsed
    print("%.0f %d %d %.2f" % (rate, p50, p99, rate * size / 1e6))


asyncio.run(main())
