#!/usr/bin/env python3
"""The tables of bench/compare/run, from the files in its scratch directory.

  report.py WORK MIB RUNS CPUS "LOAD BEFORE" "LOAD AFTER" CPU-MODEL
"""

import collections
import os
import statistics
import sys


def rows(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def main(argv):
    work, mib, runs, cpus, load_before, load_after, model = argv[1:8]
    # (set, corpus, engine) -> [MB/s per run]
    rates = collections.defaultdict(list)
    for n, corpus, engine, _, seconds, nbytes in rows(os.path.join(work, "results.tsv")):
        if seconds:
            rates[(n, corpus, engine)].append(int(nbytes) / 1e6 / float(seconds))
    loads = {(n, e, k): v for n, e, k, v in rows(os.path.join(work, "loads.tsv"))}

    def med(n, corpus, engine):
        v = rates.get((n, corpus, engine))
        return statistics.median(v) if v else None

    def fmt(x):
        return "%.0f" % x if x is not None else "-"

    sets = sorted({k[0] for k in rates if k[0] != "-"}, key=int)
    print()
    print("Machine: %s, %s CPUs; load average (1/5/15 min) %s before, %s after the runs"
          % (model, cpus, load_before, load_after))
    print("Corpora of %s MiB; MB/s = 10^6 bytes/s, median of %s interleaved runs, one core each."
          % (mib, runs))
    print("Host: the engine image reading the file through the daemon's callbacks; matcher: "
          "the file in memory, in 256 KiB chunks; Hyperscan: the file in memory as one block; "
          "clamd: zSCAN over its socket, MaxThreads 1, result cache off, the real corpus as "
          "its separate files.")
    print()
    print("| sigs | corpus | engine via host MB/s | matcher alone | Hyperscan | clamd "
          "| host ÷ Hyperscan |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    ratios = {}
    for n in sets:
        for corpus in ("random", "text", "real"):
            h, m, hs, c = (med(n, corpus, e) for e in ("host", "matcher", "hs", "clamd"))
            if h is None:
                continue
            ratio = h / hs if h and hs else None
            ratios[(n, corpus)] = ratio
            print("| %s | %s | %s | %s | %s | %s | %s |" % (
                n, corpus, fmt(h), fmt(m), fmt(hs), fmt(c),
                "%.2f" % ratio if ratio else "-"))
    print()
    ceiling = ["%s %s" % (c, fmt(med("-", c, "sum"))) for c in ("random", "text", "real")
               if med("-", c, "sum")]
    print("read() + sum ceiling, one core, from the page cache (MB/s): " + ", ".join(ceiling))
    real_files = ["%s sigs %s" % (n, fmt(med(n, "real", "host-files"))) for n in sets
                  if med(n, "real", "host-files")]
    if real_files:
        print("Real corpus as separate files (as clamd scans it), engine via host (MB/s): "
              + ", ".join(real_files))
    print()
    print("| sigs | host base load ms | matcher load ms | matcher MiB | .vdb MiB "
          "| Hyperscan compile s | Hyperscan db MiB | clamd load s | clamd RSS MiB |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")

    def get(n, e, k, scale=1.0, form="%.1f"):
        v = loads.get((n, e, k))
        return form % (float(v) * scale) if v is not None else "-"

    for n in sets:
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            n, get(n, "host", "load_ms"), get(n, "matcher", "load_ms"),
            get(n, "matcher", "rss_mib"), get(n, "vdb", "bytes", 1 / 2**20),
            get(n, "hs", "compile_s", form="%.2f"), get(n, "hs", "db_bytes", 1 / 2**20),
            get(n, "clamd", "load_s", form="%.2f"), get(n, "clamd", "rss_mib")))
    print()
    checked = [r for r in ratios.values() if r]
    if checked:
        print("Engine via host >= Hyperscan in every cell: %s (lowest ratio %.2f)"
              % ("yes" if min(checked) >= 1 else "no", min(checked)))
    text10k = med("10000", "text", "host")
    if text10k is not None:
        print("Engine via host >= 3 GB/s on text at 10k: %s (%.0f MB/s)"
              % ("yes" if text10k >= 3000 else "no", text10k))

    e2e = rows(os.path.join(work, "e2e.tsv"))
    if e2e:
        print_e2e(e2e)


def print_e2e(e2e):
    values = collections.defaultdict(list)
    for what, engine, value in e2e:
        values[(what, engine)].append(float(value))

    def med(what, engine):
        v = values.get((what, engine))
        return statistics.median(v) if v else None

    print()
    print("End to end, 10k signatures, daemon (MaxForks = cores) vs clamd (MaxThreads = cores), "
          "median of the runs:")
    print()
    print("| measure | nivex-se | clamd | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---|")
    goals = []

    def line(label, what, unit, goal_text, check, better_low=False):
        ours, theirs = med(what, "se"), med(what, "clamd")
        if ours is None or theirs is None:
            return
        ratio = (theirs / ours) if better_low else (ours / theirs)
        met = check(ours, theirs)
        goals.append(met)
        print("| %s | %.3g %s | %.3g %s | %.2f× | %s | %s |" % (
            label, ours, unit, theirs, unit, ratio, goal_text, "yes" if met else "no"))

    for corpus in ("random", "text", "real"):
        line("P2a MB/s, %s corpus" % corpus, "mbs-" + corpus, "MB/s", "≥ 10× clamd",
             lambda o, t: o >= 10 * t)
    line("P2b files/s, 1-16 KiB files", "files", "files/s", "≥ 3× clamd",
         lambda o, t: o >= 3 * t)
    line("P3 p50 latency, 4 KiB clean file", "p50", "ms", "≤ 0.5 ms and ≤ ½ clamd p50",
         lambda o, t: o <= 0.5 and o <= t / 2, better_low=True)
    line("P3 p99 latency, 4 KiB clean file", "p99", "ms", "≤ 2 ms",
         lambda o, t: o <= 2, better_low=True)
    print()
    print("(ratio: ours over clamd for rates, clamd over ours for latencies; higher is better)")


if __name__ == "__main__":
    main(sys.argv)
