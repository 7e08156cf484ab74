#!/usr/bin/env python3
"""clamd's socket protocol for bench/compare/run.

  clamd_client.py ping SOCKET SECONDS     waits until clamd answers PONG (exit 1 if never)
  clamd_client.py scan SOCKET CMD PATH    one zCMD (SCAN, ALLMATCHSCAN, MULTISCAN) of PATH,
                                          timed from connect to the last reply byte; prints
                                          "seconds S", "found PATH NAME" and "error LINE"
  clamd_client.py latency SOCKET PATH N   N sequential zSCANs of PATH on one IDSESSION;
                                          prints "p50_ms", "p99_ms", "mean_ms"
"""

import socket
import sys
import time


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def ping(path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with connect(path) as s:
                s.sendall(b"zPING\0")
                if s.recv(16).rstrip(b"\0") == b"PONG":
                    return 0
        except OSError:
            pass
        time.sleep(0.05)
    return 1


def replies(data):
    return [r.decode("utf-8", "replace") for r in data.split(b"\0") if r]


def report(lines):
    for line in lines:
        if line.endswith(" FOUND"):
            where, _, name = line[:-len(" FOUND")].rpartition(": ")
            print("found %s %s" % (where, name))
        elif not line.endswith(": OK"):
            print("error %s" % line)


def scan(path, cmd, target):
    start = time.monotonic()
    with connect(path) as s:
        s.sendall(b"z%s %s\0" % (cmd.encode(), target.encode()))
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    seconds = time.monotonic() - start
    print("seconds %.6f" % seconds)
    report(replies(b"".join(chunks)))
    return 0


def latency(path, target, count):
    """Request to result on one session, as a client that keeps its connection."""
    times = []
    with connect(path) as s:
        s.sendall(b"zIDSESSION\0")
        request = b"zSCAN %s\0" % target.encode()
        pending = b""
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(request)
            while b"\0" not in pending:
                data = s.recv(4096)
                if not data:
                    sys.exit("clamd_client.py: connection closed")
                pending += data
            reply, _, pending = pending.partition(b"\0")
            times.append(time.perf_counter() - start)
            if not reply.endswith(b": OK"):
                print("error %s" % reply.decode("utf-8", "replace"))
        s.sendall(b"zEND\0")
    times.sort()
    print("p50_ms %.3f" % (times[len(times) // 2] * 1000))
    print("p99_ms %.3f" % (times[min(len(times) - 1, len(times) * 99 // 100)] * 1000))
    print("mean_ms %.3f" % (sum(times) / len(times) * 1000))
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == "ping":
        return ping(argv[2], float(argv[3]))
    if cmd == "scan":
        return scan(argv[2], argv[3], argv[4])
    if cmd == "latency":
        return latency(argv[2], argv[3], int(argv[4]))
    sys.exit("clamd_client.py: unknown command " + cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
