#!/usr/bin/env bash
# What the access log costs on the 1 KiB benchmark: three wyr_host processes serve the same
# 1 KiB file, one with --quiet, one logging into a file, one logging into a pipe (a FIFO)
# that another process (grep -c) reads. Each gets `wrk -c 64 -H 'Connection: close'` in turn, every
# server on the same CPU and wrk on the others; rounds interleave the three, the order
# reversed every other round. Prints a Markdown table of the medians of requests/s and of
# the server's CPU time per request (user and system, from /proc), the cost against --quiet
# as the median of each round's pair (the machine's drift between rounds is larger than the
# log's cost), and the lines each log wrote or dropped. bench/run.sh runs it after the peers.
#
#   bash bench/log_cost.sh            BENCH_ROUNDS, BENCH_DURATION, BENCH_PORT_BASE, BUILD
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
HOST=$BUILD_DIR/wyr_host
OUT=$HERE/out/log-cost
ROUNDS=${BENCH_ROUNDS:-5}
DUR=${BENCH_DURATION:-5}
PORT_BASE=$((${BENCH_PORT_BASE:-18300} + 20))
KINDS=(quiet file pipe)
declare -A PORT=([quiet]=$((PORT_BASE + 1)) [file]=$((PORT_BASE + 2)) [pipe]=$((PORT_BASE + 3)))
declare -A PID=()
CHILDREN=()

[[ -x $HOST ]] || { echo "no $HOST: build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (bench/run.sh installs it)" >&2; exit 1; }

cleanup() {
  local pid
  for pid in "${CHILDREN[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${CHILDREN[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

NCPU=$(nproc)
if ((NCPU >= 4)); then
  SERVER_CPU=${BENCH_SERVER_CPU:-1}; CLIENT_CPUS=2-$((NCPU - 1)); READER_CPU=$((NCPU - 1)); THREADS=4
else
  SERVER_CPU=0; CLIENT_CPUS=0-$((NCPU - 1)); READER_CPU=0; THREADS=1
fi

rm -rf "$OUT"
mkdir -p "$OUT/corpus"
head -c 1024 /dev/urandom >"$OUT/corpus/file1k.bin"
mkfifo "$OUT/pipe"

# The reader first: the host opens the FIFO for writing only once someone reads it.
LOG_LINE=' - - \['
taskset -c "$READER_CPU" grep -c -e "$LOG_LINE" <"$OUT/pipe" >"$OUT/pipe.count" &
CHILDREN+=($!)
for kind in "${KINDS[@]}"; do
  case $kind in
    quiet) args=(--quiet); out=$OUT/quiet.out ;;
    file) args=(); out=$OUT/access.log ;;
    pipe) args=(); out=$OUT/pipe ;;
  esac
  taskset -c "$SERVER_CPU" "$HOST" "${args[@]}" --port "${PORT[$kind]}" "$OUT/corpus" >"$out" 2>"$OUT/$kind.err" &
  PID[$kind]=$!
  CHILDREN+=($!)
done
for kind in "${KINDS[@]}"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:${PORT[$kind]}/file1k.bin" && break
    sleep 0.1
  done
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
: >"$OUT/samples.tsv"
for ((round = 1; round <= ROUNDS; round++)); do
  order=("${KINDS[@]}")
  ((round % 2 == 0)) && order=(pipe file quiet)
  for kind in "${order[@]}"; do
    sleep 1  # the previous run's connections close and CPU $SERVER_CPU comes to rest
    t0=$(cpu_ticks "${PID[$kind]}")
    taskset -c "$CLIENT_CPUS" wrk -t "$THREADS" -c 64 -d "${DUR}s" --timeout 10s -H 'Connection: close' \
      "http://127.0.0.1:${PORT[$kind]}/file1k.bin" >"$OUT/r$round-$kind.wrk" 2>&1 || true
    t1=$(cpu_ticks "${PID[$kind]}")
    rate=$(awk '/^Requests\/sec:/ {print $2}' "$OUT/r$round-$kind.wrk")
    count=$(awk '/requests in/ {print $1}' "$OUT/r$round-$kind.wrk")
    cpu_us=$(awk -v t=$((t1 - t0)) -v n="${count:-0}" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n; else print "n/a" }')
    printf '%s\t%s\t%s\t%s\n' "$round" "$kind" "${rate:-n/a}" "$cpu_us" >>"$OUT/samples.tsv"
  done
done

for kind in "${KINDS[@]}"; do kill -TERM "${PID[$kind]}"; done
for pid in "${CHILDREN[@]}"; do wait "$pid" 2>/dev/null || true; done
CHILDREN=()

dropped() {
  local n
  n=$(sed -n 's/.*, \([0-9]*\) log lines\{0,1\} dropped.*/\1/p' "$OUT/$1.err" | tail -1)
  echo "${n:-0}"
}
{
  echo "## The access log's cost (1 KiB file, wrk -c 64, Connection: close)"
  echo
  echo "- $ROUNDS rounds of ${DUR} s, order reversed every other round; the three wyr_host on CPU $SERVER_CPU, wrk ($THREADS threads) on CPUs $CLIENT_CPUS, the pipe's reader on CPU $READER_CPU"
  echo "- log lines: into the file $(grep -c -e "$LOG_LINE" "$OUT/access.log" || true) written, $(dropped file) dropped; into the pipe $(cat "$OUT/pipe.count" 2>/dev/null || echo '?') read, $(dropped pipe) dropped"
  echo
  python3 - "$OUT/samples.tsv" <<'EOF'
import statistics, sys
samples = {}  # round -> kind -> (requests/s, CPU µs per request)
for line in open(sys.argv[1]):
    round_, kind, rate, cpu = line.rstrip("\n").split("\t")
    try:
        samples.setdefault(round_, {})[kind] = (float(rate), float(cpu))
    except ValueError:
        pass
label = {"quiet": "--quiet", "file": "log to a file", "pipe": "log to a pipe read by grep"}
print("| ours | requests/s | CPU µs per request | requests/s against --quiet | CPU per request against --quiet |")
print("|---|---:|---:|---:|---:|")
for kind in ("quiet", "file", "pipe"):
    rows = [r[kind] for r in samples.values() if kind in r]
    if not rows:
        print(f"| {label[kind]} | n/a | n/a | | |")
        continue
    rate = statistics.median(x[0] for x in rows)
    cpu = statistics.median(x[1] for x in rows)
    spread = (max(x[0] for x in rows) - min(x[0] for x in rows)) / 2 / rate * 100
    pairs = [(r[kind], r["quiet"]) for r in samples.values() if kind in r and "quiet" in r]
    if kind == "quiet" or not pairs:
        print(f"| {label[kind]} | {rate:,.0f} ±{spread:.1f}% | {cpu:.2f} | | |")
        continue
    d_rate = statistics.median(a[0] / b[0] - 1 for a, b in pairs) * 100
    d_cpu = statistics.median(a[1] / b[1] - 1 for a, b in pairs) * 100
    print(f"| {label[kind]} | {rate:,.0f} ±{spread:.1f}% | {cpu:.2f} | {d_rate:+.1f}% | {d_cpu:+.1f}% |")
EOF
} | tee "$OUT/results.md"
