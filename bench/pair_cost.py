#!/usr/bin/env python3
"""The cost of variants of wyr_host against a base one, from interleaved rounds.

  pair_cost.py SAMPLES BASE KIND=LABEL...

SAMPLES holds lines of round, kind, requests/s and CPU microseconds per request (tab
separated). Prints a Markdown table: per kind (BASE first) the medians of requests/s (with
half the min-max spread) and of CPU per request, and for the others the cost against BASE as
the median of each round's pair: the machine's drift between rounds is larger than the costs
measured."""
import statistics
import sys


def main():
    path, base = sys.argv[1], sys.argv[2]
    labels = dict(arg.split("=", 1) for arg in sys.argv[3:])
    samples = {}  # round -> kind -> (requests/s, CPU µs per request)
    for line in open(path):
        round_, kind, rate, cpu = line.rstrip("\n").split("\t")
        try:
            samples.setdefault(round_, {})[kind] = (float(rate), float(cpu))
        except ValueError:
            pass
    against = labels[base]
    print(f"| ours | requests/s | CPU µs per request | requests/s against {against} | CPU per request against {against} |")
    print("|---|---:|---:|---:|---:|")
    for kind, label in labels.items():
        rows = [r[kind] for r in samples.values() if kind in r]
        if not rows:
            print(f"| {label} | n/a | n/a | | |")
            continue
        rate = statistics.median(x[0] for x in rows)
        cpu = statistics.median(x[1] for x in rows)
        spread = (max(x[0] for x in rows) - min(x[0] for x in rows)) / 2 / rate * 100
        pairs = [(r[kind], r[base]) for r in samples.values() if kind in r and base in r]
        if kind == base or not pairs:
            print(f"| {label} | {rate:,.0f} ±{spread:.1f}% | {cpu:.2f} | | |")
            continue
        d_rate = statistics.median(a[0] / b[0] - 1 for a, b in pairs) * 100
        d_cpu = statistics.median(a[1] / b[1] - 1 for a, b in pairs) * 100
        print(f"| {label} | {rate:,.0f} ±{spread:.1f}% | {cpu:.2f} | {d_rate:+.1f}% | {d_cpu:+.1f}% |")


if __name__ == "__main__":
    main()
