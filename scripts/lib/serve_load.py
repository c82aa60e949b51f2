#!/usr/bin/env python3
"""Slow and idle clients against a launch server, and a probe that must still
be answered: what scripts/test-extra.d/serve-load.sh and scripts/bench-serve
hold "qeva-publish serve" to.

  serve_load.py --port PORT [--trickle N] [--idle N] [--seconds S]
                [--probe PATH]... [--every S] [--limit S]
  serve_load.py --port PORT --idle N --hold      (idle connections until killed)
  serve_load.py --port PORT --flood N --seconds S (header floods)

Trickling connections send a request's headers one byte every 1 to 3 s;
idle ones send nothing. Either kind is opened again whenever the server
closes it, so the number held stays the same. Every --every seconds each
probe path is requested on a fresh connection (a template, "*.qeva.xml", with
a fresh Qeva-Nonce, which the answer must carry) and must be answered in full, with
200, within --limit seconds. Prints the probes' figures and exits 1 when one
failed. A flood sends header lines without end on each of N connections,
opening another whenever one is closed.
"""

import argparse
import asyncio
import random
import resource
import sys
import time


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Counts:
    def __init__(self):
        self.opened = {"trickle": 0, "idle": 0, "flood": 0}
        self.failed_connects = 0


async def connect(host, port, counts):
    try:
        return await asyncio.open_connection(host, port)
    except OSError:
        counts.failed_connects += 1
        await asyncio.sleep(0.2)
        return None


async def close(writer):
    writer.close()
    try:
        await writer.wait_closed()
    except OSError:
        pass


async def slow_client(kind, host, port, end, counts):
    """One trickling or idle client, opened again whenever it is closed."""
    request = b"GET /files/a.bin HTTP/1.1\r\nHost: load\r\nX-Slow: " + b"x" * 4000
    while time.monotonic() < end:
        opened = await connect(host, port, counts)
        if opened is None:
            continue
        reader, writer = opened
        counts.opened[kind] += 1
        try:
            at = 0
            while time.monotonic() < end:
                if kind == "trickle":
                    writer.write(request[at:at + 1])
                    at = (at + 1) % len(request)
                    await writer.drain()
                    wait = random.uniform(1.0, 3.0)
                else:
                    wait = end - time.monotonic()
                # The server's close shows as the end of the stream.
                try:
                    data = await asyncio.wait_for(reader.read(4096), max(wait, 0.01))
                except asyncio.TimeoutError:
                    continue
                if not data:
                    break
        except OSError:
            pass
        finally:
            await close(writer)


async def flood_client(host, port, end, counts):
    line = b"X-Flood: " + b"f" * 90 + b"\r\n"
    chunk = line * 100
    while time.monotonic() < end:
        opened = await connect(host, port, counts)
        if opened is None:
            continue
        reader, writer = opened
        counts.opened["flood"] += 1
        try:
            writer.write(b"GET /files/a.bin HTTP/1.1\r\nHost: load\r\n")
            while time.monotonic() < end:
                writer.write(chunk)
                await asyncio.wait_for(writer.drain(), 5)
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            await close(writer)


async def probe(host, port, path, limit):
    """Milliseconds to a complete 200 answer, or None."""
    nonce = "%016x" % random.getrandbits(64)
    headers = "Host: probe\r\nConnection: close\r\n"
    if path.endswith(".qeva.xml"):
        headers += "Qeva-Nonce: %s\r\n" % nonce
    start = time.monotonic()

    async def exchange():
        reader, writer = await asyncio.open_connection(host, port)
        try:
            writer.write(("GET %s HTTP/1.1\r\n%s\r\n" % (path, headers)).encode())
            await writer.drain()
            return await reader.read()
        finally:
            await close(writer)

    try:
        answer = await asyncio.wait_for(exchange(), limit)
    except (OSError, asyncio.TimeoutError):
        return None
    elapsed = (time.monotonic() - start) * 1000
    if not answer.startswith(b"HTTP/1.1 200 "):
        return None
    if path.endswith(".qeva.xml") and ('nonce="%s"' % nonce).encode() not in answer:
        return None
    return elapsed


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


async def run(args):
    counts = Counts()
    host, port = args.host, args.port
    end = time.monotonic() + (1e9 if args.hold else args.seconds)
    tasks = []
    for kind, number in (("trickle", args.trickle), ("idle", args.idle)):
        for _ in range(number):
            tasks.append(asyncio.create_task(slow_client(kind, host, port, end, counts)))
    for _ in range(args.flood):
        tasks.append(asyncio.create_task(flood_client(host, port, end, counts)))

    if args.hold:
        # Says when every idle connection is open, for a caller that waits.
        while counts.opened["idle"] < args.idle:
            await asyncio.sleep(0.05)
        print("holding %d idle connections" % args.idle, flush=True)
    latencies = []
    failures = []
    if args.probe:
        # Let the slow connections (here or in another process) take their
        # places first.
        await asyncio.sleep(min(1.0, args.seconds / 4))
        while time.monotonic() < end:
            started = time.monotonic()
            results = await asyncio.gather(*(probe(host, port, p, args.limit) for p in args.probe))
            for path, result in zip(args.probe, results):
                if result is None:
                    failures.append(path)
                else:
                    latencies.append(result)
            await asyncio.sleep(max(0.0, args.every - (time.monotonic() - started)))
    await asyncio.gather(*tasks)

    print("connections opened: %d trickling, %d idle, %d flooding; %d failed to connect"
          % (counts.opened["trickle"], counts.opened["idle"], counts.opened["flood"],
             counts.failed_connects))
    if args.probe:
        latencies.sort()
        print("probes: %d answered within %.1f s, %d late or failed"
              % (len(latencies), args.limit, len(failures)))
        print("probe latency ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f"
              % (percentile(latencies, 0.5), percentile(latencies, 0.9),
                 percentile(latencies, 0.99), latencies[-1] if latencies else float("nan")))
        return 0 if latencies and not failures else 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--trickle", type=int, default=0)
    parser.add_argument("--idle", type=int, default=0)
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--hold", action="store_true", help="until killed")
    parser.add_argument("--probe", action="append", default=[])
    parser.add_argument("--every", type=float, default=0.2)
    parser.add_argument("--limit", type=float, default=1.0)
    args = parser.parse_args()
    raise_file_limit()
    try:
        return asyncio.run(run(args))
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
