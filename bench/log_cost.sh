#!/usr/bin/env bash
# What the access log costs on the 1 KiB benchmark: three wyr_host processes serve the same
# 1 KiB file, one with --quiet, one logging into a file, one logging into a pipe (a FIFO)
# that another process (grep -c) reads. Each gets `wrk -c 64 -H 'Connection: close'` in turn, every
# server on the same CPU and wrk on the others; rounds interleave the three, the order
# reversed every other round. Prints a Markdown table of the medians, the cost against
# --quiet and the lines each log wrote or dropped. bench/run.sh runs it after the peers.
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

: >"$OUT/samples.tsv"
for ((round = 1; round <= ROUNDS; round++)); do
  order=("${KINDS[@]}")
  ((round % 2 == 0)) && order=(pipe file quiet)
  for kind in "${order[@]}"; do
    sleep 1  # the previous run's connections close and CPU $SERVER_CPU comes to rest
    taskset -c "$CLIENT_CPUS" wrk -t "$THREADS" -c 64 -d "${DUR}s" --timeout 10s -H 'Connection: close' \
      "http://127.0.0.1:${PORT[$kind]}/file1k.bin" >"$OUT/r$round-$kind.wrk" 2>&1 || true
    rate=$(awk '/^Requests\/sec:/ {print $2}' "$OUT/r$round-$kind.wrk")
    printf '%s\t%s\t%s\n' "$round" "$kind" "${rate:-n/a}" >>"$OUT/samples.tsv"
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
rates = {}
for line in open(sys.argv[1]):
    _, kind, rate = line.rstrip("\n").split("\t")
    try:
        rates.setdefault(kind, []).append(float(rate))
    except ValueError:
        pass
label = {"quiet": "--quiet", "file": "log to a file", "pipe": "log to a pipe read by grep"}
base = statistics.median(rates["quiet"]) if rates.get("quiet") else None
print("| ours | requests/s (median) | spread | against --quiet |")
print("|---|---:|---:|---:|")
for kind in ("quiet", "file", "pipe"):
    r = rates.get(kind)
    if not r:
        print(f"| {label[kind]} | n/a | | |")
        continue
    m = statistics.median(r)
    spread = (max(r) - min(r)) / 2 / m * 100
    cost = f"{(m / base - 1) * 100:+.1f}%" if base else "n/a"
    print(f"| {label[kind]} | {m:,.0f} | ±{spread:.1f}% | {cost} |")
EOF
} | tee "$OUT/results.md"
