#!/usr/bin/env python3
"""Turns the benchmark's raw samples into Markdown tables.

Input: a samples file (round, server, workload, value; the value is a number or a word such
as n/a or died) and a meta file (key, value) written by run.sh. Each cell shows the median
over the rounds and the spread between rounds (half the min-max range, relative to the
median); the last two columns compare ours with the best peer and with nginx. Four tables:
the side-by-side throughput and memory figures, big folders (listing cost as folders grow, a
crowd of clients at a large listing), the server's CPU cost, which does not depend on how
fast the client is, and folders' archives, which only ours makes. Below them, ours against
the bounds it must keep with the crowd, and the archive against its targets.
"""

import argparse
import statistics
import sys
from collections import defaultdict

PEERS = ["nginx", "lighttpd", "webfsd", "python3"]
SERVERS = ["ours"] + PEERS

# id, label (formatted with the meta values), unit, direction: +1 higher is better,
# -1 lower is better, 0 informative only (no ratio). The listing rows leave webfsd out of
# "best peer": it serves its listing pages from a cache, which this server must not do.
NO_CACHE = {"list_1000", "list_10000", "list_100000", "cpu_list_1000", "cpu_list_10000", "cpu_list_100000"}
MAIN = [
    ("ab_1k", "1 KiB file, ab -c 64 (HTTP/1.0, connection per request)", "req/s", +1),
    ("wrk_1k", "1 KiB file, wrk -c 64, Connection: close", "req/s", +1),
    ("ovf_wrk_1k", "listen-queue overflows during the 1 KiB wrk run", "count", 0),
    ("wrkka_1k", "1 KiB file, wrk -c 64, connections kept (wrk's default)", "req/s", +1),
    ("ab_100k", "100 KiB file, ab -c 64", "req/s", +1),
    ("wrk_100k", "100 KiB file, wrk -c 64, Connection: close", "req/s", +1),
    ("big_1", "{big_label} file, 1 curl", "MB/s", +1),
    ("big_8", "{big_label} file, 8 concurrent curls", "MB/s", +1),
    ("busy_get_1", "1 KiB GET while 1 curl downloads the {big_label} file at full speed (median of {busy_samples})",
     "ms", -1),
    ("busy_added_1", "the same, more than on the idle server", "ms", -1),
    ("busy_get_4", "1 KiB GET while 4 curls download the {big_label} file at full speed", "ms", -1),
    ("busy_added_4", "the same, more than on the idle server", "ms", -1),
    ("list_1000", "1,000-entry listing, wrk -c {list_conns}", "pages/s", +1),
    ("list_10000", "10,000-entry listing, wrk -c {list_conns}", "pages/s", +1),
    ("size_1000", "1,000-entry listing page size", "bytes", 0),
    ("size_10000", "10,000-entry listing page size", "bytes", 0),
    ("upload", "{big_label} multipart upload, stored", "MB/s", +1),
    ("browser_ms", "first load of a {browser_entries}-entry listing page and its icons, headless Chromium"
     " (median of {browser_loads} a round; nginx's page has no icons)", "ms", -1),
    ("browser_reqs", "requests of that load", "count", 0),
    ("browser_conns", "connections of that load", "count", 0),
    ("idle_held", "idle connections held (of {idle_count})", "conns", 0),
    ("idle_kib", "RSS per idle connection", "KiB/conn", -1),
    ("idle_lat", "1 KiB request while the idle connections are held", "ms", -1),
    ("instr", "instructions per 1 KiB request ({instr_tool})", "instr/req", -1),
]
BIG_FOLDERS = [
    ("list_100000", "100,000-entry listing, wrk -c {list_conns}", "pages/s", +1),
    ("size_100000", "100,000-entry listing page size", "bytes", 0),
    ("cpu_list_1000", "server CPU per listed entry, 1,000-entry listing", "µs", -1),
    ("cpu_list_10000", "server CPU per listed entry, 10,000-entry listing", "µs", -1),
    ("cpu_list_100000", "server CPU per listed entry, 100,000-entry listing", "µs", -1),
    ("crowd_still_ms", "1 KiB GET right after {crowd_clients} clients asked for a {crowd_entries}-entry listing"
     " and do not read it", "ms", -1),
    ("crowd_still_kib", "server RSS per such client (not reading)", "KiB", -1),
    ("crowd_slow_ms", "1 KiB GET right after {crowd_clients} clients asked for a {crowd_entries}-entry listing"
     " and read it at {crowd_rate} each", "ms", -1),
    ("crowd_slow_kib", "server RSS per such client (reading slowly)", "KiB", -1),
]
# Bounds ours must keep while the crowd of 100 clients at the 50,000-entry listing is held:
# id -> (most allowed, unit).
BOUNDS = {
    "crowd_still_ms": (250, "ms"),
    "crowd_still_kib": (256, "KiB"),
    "crowd_slow_ms": (250, "ms"),
    "crowd_slow_kib": (256, "KiB"),
}
# Folders' archives: ours alone makes them, so the rows have no peers; the targets below set
# them against one file download of ours of the same bytes.
ARCHIVES = [
    ("arch_1", "{big_label} folder of {arch_files} files as one .zip, 1 curl", "MB/s", +1),
    ("cpu_arch_1", "server CPU per GiB of that archive", "CPU s", -1),
    ("arch_crowd_ms", "1 KiB GET right after {arch_crowd} clients asked for that archive and read it at {crowd_rate} each",
     "ms", -1),
    ("arch_crowd_kib", "server RSS per such client", "KiB", -1),
]
COST = [
    ("cpu_ab_1k", "per 10,000 requests, 1 KiB file, ab -c 64", "CPU s", -1),
    ("cpu_wrk_1k", "per 10,000 requests, 1 KiB file, wrk -c 64", "CPU s", -1),
    ("cpu_wrkka_1k", "per 10,000 requests, 1 KiB file, wrk -c 64, connections kept", "CPU s", -1),
    ("cpu_ab_100k", "per 10,000 requests, 100 KiB file, ab -c 64", "CPU s", -1),
    ("cpu_wrk_100k", "per 10,000 requests, 100 KiB file, wrk -c 64", "CPU s", -1),
    ("cpu_big_1", "per GiB downloaded, {big_label} file, 1 curl", "CPU s", -1),
    ("cpu_big_8", "per GiB downloaded, {big_label} file, 8 concurrent curls", "CPU s", -1),
]
TABLES = [
    (None, MAIN),
    ("Big folders", BIG_FOLDERS),
    ("Server CPU time (user and system, from /proc/PID/stat before and after each cell)", COST),
    ("Folders' archives (ours alone)", ARCHIVES),
]


def is_number(v):
    try:
        float(v)
        return True
    except ValueError:
        return False


def fmt_num(x):
    if x != x:  # NaN
        return "n/a"
    ax = abs(x)
    if ax >= 100:
        return f"{x:,.0f}"
    if ax >= 10:
        return f"{x:.1f}"
    if ax >= 1:
        return f"{x:.2f}"
    return f"{x:.3g}"


def summarise(values):
    """Returns (median or None, cell text)."""
    if not values:
        return None, "–"
    nums = [float(v) for v in values if is_number(v)]
    words = [v for v in values if not is_number(v)]
    if not nums:
        # The most frequent failure word says what happened.
        word = max(set(words), key=words.count)
        return None, word
    med = statistics.median(nums)
    text = fmt_num(med)
    if len(nums) > 1 and med != 0:
        spread = (max(nums) - min(nums)) / 2 / abs(med) * 100
        text += f" ±{spread:.0f}%"
    if words:
        text += f" ({len(words)}/{len(values)} {words[0]})"
    return med, text


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("samples")
    ap.add_argument("meta")
    args = ap.parse_args()

    meta = {}
    with open(args.meta, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            meta[key] = value
    meta.setdefault("big_label", "big")
    meta.setdefault("list_conns", "8")
    meta.setdefault("idle_count", "N")
    meta.setdefault("instr_tool", "callgrind")
    meta.setdefault("crowd_clients", "N")
    meta.setdefault("crowd_entries", "N")
    meta.setdefault("crowd_rate", "a slow rate")
    meta.setdefault("busy_samples", "N")
    meta.setdefault("browser_entries", "N")
    meta.setdefault("browser_loads", "N")
    meta.setdefault("arch_files", "N")
    meta.setdefault("arch_crowd", "N")

    samples = defaultdict(list)  # (workload, server) -> values in round order
    with open(args.samples, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4:
                continue
            _, server, workload, value = parts
            samples[(workload, server)].append(value)

    out = []
    for title, rows in TABLES:
        table = render(rows, samples, meta)
        if not table:
            continue
        if out:
            out.append("")
        if title:
            out += [f"### {title}", ""]
        out += table
    out += keep_alive_targets(samples)
    out += bounds(samples, meta)
    out += archive_targets(samples, meta)
    print("\n".join(out))
    return 0


# The 1 KiB cells against their targets: kept connections at least this many times the best
# peer's figure, and a connection per request no lower against nginx than before connections
# were kept: 1.05 with wrk -c 64 -H 'Connection: close' in the last full run before them
# (docs/performance.md).
KEEP_ALIVE_TARGET = 1.2
CLOSE_TARGET = 1.05


def keep_alive_targets(samples):
    """Lines that set the 1 KiB cells against their targets, when they were measured."""
    if not samples.get(("wrkka_1k", "ours")):
        return []
    lines = ["", "The 1 KiB cells against their targets:", ""]
    ours, _ = summarise(samples.get(("wrkka_1k", "ours"), []))
    peers = {p: summarise(samples.get(("wrkka_1k", p), []))[0] for p in PEERS}
    peers = {p: m for p, m in peers.items() if m is not None}
    if ours is None or not peers:
        lines.append("- connections kept: not measured")
    else:
        best = max(peers, key=peers.get)
        r = ours / peers[best]
        verdict = "met" if r >= KEEP_ALIVE_TARGET else "MISSED"
        lines.append(f"- connections kept: ours/best peer ({best}) {r:.2f}, target at least {KEEP_ALIVE_TARGET}: {verdict}")
    ours, _ = summarise(samples.get(("wrk_1k", "ours"), []))
    nginx, _ = summarise(samples.get(("wrk_1k", "nginx"), []))
    if ours is not None and nginx:
        r = ours / nginx
        verdict = "met" if r >= CLOSE_TARGET else "MISSED"
        lines.append(f"- Connection: close: ours/nginx {r:.2f}, target at least {CLOSE_TARGET} (the figure before"
                     f" connections were kept): {verdict}")
    return lines


def bounds(samples, meta):
    """Lines that set ours against BOUNDS, when the crowd was measured."""
    labels = {wid: label for wid, label, _, _ in BIG_FOLDERS}
    lines = []
    for wid, (most, unit) in BOUNDS.items():
        med, text = summarise(samples.get((wid, "ours"), []))
        if not samples.get((wid, "ours")):
            continue
        verdict = "not measured" if med is None else "within" if med <= most else "OVER"
        lines.append(f"- {labels[wid].format(**meta)}: {text} {unit}, bound {most} {unit}: {verdict}")
    if not lines:
        return []
    note = "" if meta.get("crowd_clients") == "100" else f" (the bounds hold for 100 clients; this run had {meta['crowd_clients']})"
    return ["", f"Ours against the bounds{note}:", ""] + lines


def archive_targets(samples, meta):
    """Lines that set the archive against one file download of ours of the same bytes and the
    GET behind the slow archive readers against its bound, when they were measured."""
    arch, _ = summarise(samples.get(("arch_1", "ours"), []))
    if not samples.get(("arch_1", "ours")):
        return []
    lines = ["", "Folders' archives against their targets:", ""]
    big, _ = summarise(samples.get(("big_1", "ours"), []))
    speed = "not measured" if arch is None or not big else f"{arch / big:.2f}"
    verdict = "not measured" if speed == "not measured" else "within" if arch / big >= 0.7 else "BELOW"
    lines.append(f"- the archive's speed against one {meta['big_label']} file download of ours: {speed}, "
                 f"target at least 0.70: {verdict}")
    cpu_arch, _ = summarise(samples.get(("cpu_arch_1", "ours"), []))
    cpu_big, _ = summarise(samples.get(("cpu_big_1", "ours"), []))
    if cpu_arch is not None and cpu_big:
        lines.append(f"- its server CPU per GiB against the file download's: {cpu_arch / cpu_big:.2f} "
                     f"({fmt_num(cpu_arch)} against {fmt_num(cpu_big)} CPU s)")
    ms, text = summarise(samples.get(("arch_crowd_ms", "ours"), []))
    if samples.get(("arch_crowd_ms", "ours")):
        verdict = "not measured" if ms is None else "within" if ms <= 250 else "OVER"
        lines.append(f"- 1 KiB GET behind {meta['arch_crowd']} slow archive readers: {text} ms, bound 250 ms: {verdict}")
    return lines


def render(rows, samples, meta):
    """The lines of one table; none when no row has samples."""
    out = []
    out.append("| workload | unit | " + " | ".join(SERVERS) + " | ours/best peer | ours/nginx |")
    out.append("|---|---|" + "---:|" * len(SERVERS) + "---:|---:|")
    for wid, label, unit, direction in rows:
        if not any((wid, s) in samples for s in SERVERS):
            continue
        medians = {}
        cells = []
        for s in SERVERS:
            med, text = summarise(samples.get((wid, s), []))
            medians[s] = med
            cells.append(text)
        best = None
        if direction != 0:
            peers = [p for p in PEERS if not (wid in NO_CACHE and p == "webfsd")]
            peer_meds = [medians[p] for p in peers if medians[p] is not None]
            if peer_meds:
                best = max(peer_meds) if direction > 0 else min(peer_meds)
        if direction == 0:
            r_best = r_nginx = "–"
        else:
            r_best = ratio(medians["ours"], best)
            r_nginx = ratio(medians["ours"], medians["nginx"])
        unit_text = unit + (" (lower is better)" if direction < 0 else "")
        out.append(f"| {label.format(**meta)} | {unit_text} | " + " | ".join(cells)
                   + f" | {r_best} | {r_nginx} |")
    return out if len(out) > 2 else []


if __name__ == "__main__":
    sys.exit(main())
