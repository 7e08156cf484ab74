#!/usr/bin/env python3
"""Our daemon's side of bench/compare/run's latency figure, measured as
clamd_client.py measures clamd's: sequential requests on one connection, from
sending the request to reading its result, with the daemon's own Python client
(PYTHONPATH=BUILD/python, Debian's python3 with python3-protobuf).

  se_latency.py SOCKET PATH N     prints "p50_ms", "p99_ms", "mean_ms"
"""

import sys
import time

import nivex


def main(argv):
    socket, path, count = argv[1], argv[2], int(argv[3])
    times = []
    with nivex.Client(socket, timeout=60) as client:
        client.scan(path)  # a warm child, before timing
        for _ in range(count):
            start = time.perf_counter()
            report = client.scan(path)
            times.append(time.perf_counter() - start)
            if report.virus or report.HasField("error"):
                print("error %s: %s" % (path, report))
    times.sort()
    print("p50_ms %.3f" % (times[len(times) // 2] * 1000))
    print("p99_ms %.3f" % (times[min(len(times) - 1, len(times) * 99 // 100)] * 1000))
    print("mean_ms %.3f" % (sum(times) / len(times) * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
