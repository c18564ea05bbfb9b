#!/usr/bin/env python3
"""A paced fake upstream: answers every POST with a chunked event stream of EVENTS events,
one every INTERVAL seconds, from one shared ticker (cheap enough for thousands of streams).

Usage: paced_sse.py PORT [EVENTS] [INTERVAL]
Prints "READY" once listening; keeps the connection for further requests (keep-alive).
"""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bodies  # noqa: E402


def event_chunks(events):
    text = bodies.sse_body(events)
    texts = [t + "\n\n" for t in text.split("\n\n") if t]
    return [f"{len(t.encode()):x}\r\n".encode() + t.encode() + b"\r\n" for t in texts]


HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        b"transfer-encoding: chunked\r\n\r\n")


class Stream(asyncio.Protocol):
    """One connection: reads a request, then is fed one event per tick by the server."""

    def __init__(self, server):
        self.server = server
        self.buf = bytearray()
        self.need = None  # body bytes still to read, None while reading the head
        self.next_event = None  # index of the next event while answering
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def connection_lost(self, exc):
        self.server.active.discard(self)

    def data_received(self, data):
        self.buf += data
        if self.next_event is not None:
            return
        if self.need is None:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            length = 0
            for line in bytes(self.buf[:end]).split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            del self.buf[: end + 4]
            self.need = length
        if len(self.buf) < self.need:
            return
        del self.buf[: self.need]
        self.need = None
        self.next_event = 0
        self.transport.write(HEAD)
        self.server.active.add(self)

    def tick(self, chunks):
        self.transport.write(chunks[self.next_event])
        self.next_event += 1
        if self.next_event == len(chunks):
            self.transport.write(b"0\r\n\r\n")
            self.next_event = None
            self.server.active.discard(self)
            if self.buf:
                self.data_received(b"")


class Server:
    def __init__(self, events, interval):
        self.chunks = event_chunks(events)
        self.interval = interval
        self.active = set()

    async def ticker(self):
        loop = asyncio.get_running_loop()
        next_time = loop.time()
        while True:
            # A late tick does not make up for lost time: no stream ever gets two events at once.
            next_time = max(next_time + self.interval, loop.time())
            await asyncio.sleep(max(0.0, next_time - loop.time()))
            for stream in list(self.active):
                if stream in self.active:
                    stream.tick(self.chunks)


async def main():
    port = int(sys.argv[1])
    events = int(sys.argv[2]) if len(sys.argv) > 2 else bodies.PACED_EVENTS
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 0.02
    server = Server(events, interval)
    loop = asyncio.get_running_loop()
    listener = await loop.create_server(lambda: Stream(server), "127.0.0.1", port, backlog=4096)
    print("READY", flush=True)
    async with listener:
        await server.ticker()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
