#!/usr/bin/env bash
# What the access log and --auth cost on the 1 KiB benchmark: four wyr_host processes serve
# the same 1 KiB file, one with --quiet, one logging into a file, one logging into a pipe (a
# FIFO) that another process (grep -c) reads, and one with --quiet and --auth, asked with a
# user's right credentials. Each gets `wrk -c 64 -H 'Connection: close'` in turn, every server
# on the same CPU and wrk on the others; rounds interleave the four, the order reversed every
# other round. Prints a Markdown table of the medians of requests/s and of the server's CPU
# time per request (user and system, from /proc), the cost against --quiet as the median of
# each round's pair (the machine's drift between rounds is larger than the costs), and the
# lines each log wrote or dropped. A run with an answer other than 200 counts as n/a. bench/run.sh
# runs it after the peers.
#
#   bash bench/option_cost.sh         BENCH_ROUNDS, BENCH_DURATION, BENCH_PORT_BASE, BUILD
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
HOST=$BUILD_DIR/wyr_host
OUT=$HERE/out/option-cost
ROUNDS=${BENCH_ROUNDS:-5}
DUR=${BENCH_DURATION:-5}
PORT_BASE=$((${BENCH_PORT_BASE:-18300} + 20))
KINDS=(quiet file pipe auth)
declare -A PORT=([quiet]=$((PORT_BASE + 1)) [file]=$((PORT_BASE + 2)) [pipe]=$((PORT_BASE + 3)) [auth]=$((PORT_BASE + 4)))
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
# One user; the credentials verified once are kept, so what a request pays is their lookup.
AUTH_USER=bench AUTH_PASSWORD='a bench password'
if printf '%s\n' "$AUTH_PASSWORD" | "$HOST" --hash-password "$AUTH_USER" >"$OUT/users" 2>"$OUT/users.err"; then
  AUTH_HEADER="Authorization: Basic $(printf '%s:%s' "$AUTH_USER" "$AUTH_PASSWORD" | base64 -w0)"
else
  KINDS=(quiet file pipe)  # built without the crypt library: the row says n/a
fi

# The reader first: the host opens the FIFO for writing only once someone reads it.
LOG_LINE=' - - \['
taskset -c "$READER_CPU" grep -c -e "$LOG_LINE" <"$OUT/pipe" >"$OUT/pipe.count" &
CHILDREN+=($!)
for kind in "${KINDS[@]}"; do
  case $kind in
    quiet) args=(--quiet); out=$OUT/quiet.out ;;
    file) args=(); out=$OUT/access.log ;;
    pipe) args=(); out=$OUT/pipe ;;
    auth) args=(--quiet --auth "$OUT/users"); out=$OUT/auth.out ;;
  esac
  taskset -c "$SERVER_CPU" "$HOST" "${args[@]}" --port "${PORT[$kind]}" "$OUT/corpus" >"$out" 2>"$OUT/$kind.err" &
  PID[$kind]=$!
  CHILDREN+=($!)
done
for kind in "${KINDS[@]}"; do
  for _ in $(seq 100); do
    curl -sf -o /dev/null --max-time 1 -u "$AUTH_USER:$AUTH_PASSWORD" "http://127.0.0.1:${PORT[$kind]}/file1k.bin" && break
    sleep 0.1
  done
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
: >"$OUT/samples.tsv"
for ((round = 1; round <= ROUNDS; round++)); do
  order=("${KINDS[@]}")
  ((round % 2 == 0)) && order=($(printf '%s\n' "${KINDS[@]}" | tac))
  for kind in "${order[@]}"; do
    sleep 1  # the previous run's connections close and CPU $SERVER_CPU comes to rest
    headers=(-H 'Connection: close')
    [[ $kind == auth ]] && headers+=(-H "$AUTH_HEADER")
    t0=$(cpu_ticks "${PID[$kind]}")
    taskset -c "$CLIENT_CPUS" wrk -t "$THREADS" -c 64 -d "${DUR}s" --timeout 10s "${headers[@]}" \
      "http://127.0.0.1:${PORT[$kind]}/file1k.bin" >"$OUT/r$round-$kind.wrk" 2>&1 || true
    t1=$(cpu_ticks "${PID[$kind]}")
    rate=$(awk '/^Requests\/sec:/ {print $2}' "$OUT/r$round-$kind.wrk")
    # A 401 is cheaper than the file: a run that got one measures nothing.
    grep -q 'Non-2xx or 3xx responses' "$OUT/r$round-$kind.wrk" && rate=n/a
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
  echo "## What the access log and --auth cost (1 KiB file, wrk -c 64, Connection: close)"
  echo
  echo "- $ROUNDS rounds of ${DUR} s, order reversed every other round; the ${#KINDS[@]} wyr_host on CPU $SERVER_CPU, wrk ($THREADS threads) on CPUs $CLIENT_CPUS, the pipe's reader on CPU $READER_CPU"
  echo "- log lines: into the file $(grep -c -e "$LOG_LINE" "$OUT/access.log" || true) written, $(dropped file) dropped; into the pipe $(cat "$OUT/pipe.count" 2>/dev/null || echo '?') read, $(dropped pipe) dropped"
  echo
  python3 "$HERE/pair_cost.py" "$OUT/samples.tsv" quiet quiet=--quiet "file=log to a file" \
    "pipe=log to a pipe read by grep" "auth=--auth (and --quiet), right credentials"
} | tee "$OUT/results.md"
