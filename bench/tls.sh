#!/usr/bin/env bash
# HTTPS beside nginx: wyr_host --tls-cert/--tls-key and nginx with ssl serve the same corpus
# with the same certificate and key (ECDSA P-256, as --tls-self-signed makes), TLS 1.2 and 1.3
# only, each library's default ciphers, session tickets on and no session cache in both (ours
# has none). nginx runs one worker, sendfile and tcp_nopush on, no access log; ours --quiet.
# Both on the same CPU, the clients on the others; rounds interleave the two, the order
# reversed every other round. Cells:
#  - a 1 KiB file over https, every request a connection of its own with a full handshake:
#    AB_CLIENTS ab processes (8 by default) of 8 connections each, one per client CPU, their
#    rates added; requests/s and server CPU per 10,000. ab makes a new session for every
#    connection and offers none back; wrk would not do: it keeps the session of its last
#    connection and resumes it with the server's ticket (nginx counts nearly every handshake
#    of it "reused"), and over TLS it spins on its reads;
#  - the big file over TLS, one curl: MB/s and server CPU seconds per GiB (where the kernel
#    has no TLS, both servers encrypt in user space).
# Prints a Markdown table with the medians, the spread and ours against nginx. bench/run.sh
# runs it after the peers.
#
#   bash bench/tls.sh        BENCH_ROUNDS, BENCH_DURATION, BENCH_PORT_BASE, BUILD, QUICK
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
HOST=$BUILD_DIR/wyr_host
OUT=$HERE/out/tls
QUICK=${QUICK:-}
[[ $QUICK == 0 ]] && QUICK=
if [[ -n $QUICK ]]; then BIG_BYTES=$((64 << 20)); BIG_LABEL="64 MiB"; else BIG_BYTES=$((1 << 30)); BIG_LABEL="1 GiB"; fi
ROUNDS=${BENCH_ROUNDS:-5}
DUR=${BENCH_DURATION:-5}
PORT_BASE=$((${BENCH_PORT_BASE:-18300} + 30))
SERVERS=(ours nginx)
declare -A PORT=([ours]=$((PORT_BASE + 1)) [nginx]=$((PORT_BASE + 2)))
declare -A PID=()   # the process we started
declare -A WPID=()  # the one that serves (nginx: its worker), for CPU time
CHILDREN=()

[[ -x $HOST ]] || { echo "no $HOST: build first" >&2; exit 1; }
for tool in ab curl nginx openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bench/run.sh installs it)" >&2; exit 1; }
done

cleanup() {
  local pid
  for pid in "${CHILDREN[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${CHILDREN[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

NCPU=$(nproc)
if ((NCPU >= 4)); then
  SERVER_CPU=${BENCH_SERVER_CPU:-1}; CLIENT_CPUS=${BENCH_CLIENT_CPUS:-2-$((NCPU - 1))}
else
  SERVER_CPU=0; CLIENT_CPUS=0-$((NCPU - 1))
fi
CLIENT_FIRST=${CLIENT_CPUS%%-*}
NCLIENT=$((${CLIENT_CPUS#*-} - CLIENT_FIRST + 1))
AB_CLIENTS=${AB_CLIENTS:-8}
FD_LIMIT=$(ulimit -Hn)
[[ $FD_LIMIT == unlimited ]] && FD_LIMIT=65536
((FD_LIMIT > 65536)) && FD_LIMIT=65536
ulimit -n "$FD_LIMIT"

mkdir -p "$HERE/out"
if "$HOST" --help | grep -q -- '--tls-cert.*not built into'; then
  printf '## HTTPS\n\nn/a: this wyr_host was built without OpenSSL.\n' | tee "$OUT.md"
  exit 0
fi

# The corpus is kept from run to run (a gigabyte of random bytes takes a while); the rest goes.
find "$OUT" -mindepth 1 -maxdepth 1 ! -name corpus -exec rm -rf {} + 2>/dev/null || true
mkdir -p "$OUT/corpus" "$OUT/nginx/body"
[[ $(stat -c %s "$OUT/corpus/file1k.bin" 2>/dev/null) == 1024 ]] || head -c 1024 /dev/urandom >"$OUT/corpus/file1k.bin"
if [[ $(stat -c %s "$OUT/corpus/big.bin" 2>/dev/null) != "$BIG_BYTES" ]]; then
  head -c "$BIG_BYTES" /dev/urandom >"$OUT/corpus/big.bin"
fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$OUT/key.pem" -out "$OUT/cert.pem" 2>/dev/null

user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$OUT/nginx/nginx.conf" <<EOF
# Written by bench/tls.sh: one worker, HTTPS as wyr_host serves it.
$user_line
worker_processes 1;
worker_rlimit_nofile $FD_LIMIT;
daemon off;
pid $OUT/nginx/nginx.pid;
error_log $OUT/nginx/error.log warn;
events {
    worker_connections $((FD_LIMIT - 100));
    use epoll;
}
http {
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $OUT/nginx/body;
    server {
        listen 127.0.0.1:${PORT[nginx]} ssl;
        ssl_certificate $OUT/cert.pem;
        ssl_certificate_key $OUT/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets on;
        ssl_session_cache off;
        root $OUT/corpus;
        autoindex on;
    }
}
EOF

taskset -c "$SERVER_CPU" "$HOST" --quiet --port "${PORT[ours]}" --tls-cert "$OUT/cert.pem" --tls-key "$OUT/key.pem" \
  "$OUT/corpus" >"$OUT/ours.log" 2>&1 &
PID[ours]=$!
CHILDREN+=($!)
taskset -c "$SERVER_CPU" nginx -p "$OUT/nginx/" -e "$OUT/nginx/error.log" -c "$OUT/nginx/nginx.conf" \
  >"$OUT/nginx.log" 2>&1 &
PID[nginx]=$!
CHILDREN+=($!)
for s in "${SERVERS[@]}"; do
  for _ in $(seq 100); do
    curl -s -k -o /dev/null --max-time 1 "https://127.0.0.1:${PORT[$s]}/file1k.bin" && break
    sleep 0.1
  done
  WPID[$s]=${PID[$s]}
done
worker=$(ps -o pid= --ppid "${PID[nginx]}" | head -1 | tr -d ' ')
[[ -n $worker ]] && WPID[nginx]=$worker
cat "$OUT/corpus/big.bin" >/dev/null  # in the page cache before anyone reads it

# What each server settles on with these clients: protocol and cipher.
negotiated() {
  openssl s_client -connect "127.0.0.1:${PORT[$1]}" -alpn http/1.1 </dev/null 2>/dev/null |
    awk '/^New, / {sub(/^New, /, ""); print; exit}'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)
: >"$OUT/samples.tsv"
for ((round = 1; round <= ROUNDS; round++)); do
  order=("${SERVERS[@]}")
  ((round % 2 == 0)) && order=(nginx ours)
  for s in "${order[@]}"; do
    sleep 1  # the previous run's connections close and CPU $SERVER_CPU comes to rest
    t0=$(cpu_ticks "${WPID[$s]}")
    clients=()
    for ((i = 0; i < AB_CLIENTS; i++)); do
      taskset -c $((CLIENT_FIRST + i % NCLIENT)) timeout -k 5 $((DUR + 60)) ab -t "$DUR" -n 1000000 -c 8 -r -q \
        "https://127.0.0.1:${PORT[$s]}/file1k.bin" >"$OUT/r$round-$s.ab$i" 2>&1 &
      clients+=($!)
    done
    for pid in "${clients[@]}"; do wait "$pid" || true; done
    t1=$(cpu_ticks "${WPID[$s]}")
    read -r rate count < <(cat "$OUT/r$round-$s".ab* | awk '
      /^Complete requests:/ {c += $3} /^Failed requests:/ {f += $3} /^Non-2xx responses:/ {f += $3}
      /^Requests per second:/ {r += $4; n++}
      END { if (n == 0 || c == 0 || f > c / 100) print "n/a", 0; else print r, c }')
    cpu=$(awk -v t=$((t1 - t0)) -v n="${count:-0}" -v hz="$HZ" 'BEGIN { if (n > 0) printf "%.3f", t / hz / n * 10000; else print "n/a" }')
    printf '%s\t%s\t1k\t%s\t%s\n' "$round" "$s" "${rate:-n/a}" "$cpu" >>"$OUT/samples.tsv"
  done
  for s in "${order[@]}"; do
    sleep 1
    c0=$(cpu_ticks "${WPID[$s]}")
    t0=$(date +%s.%N)
    r=$(taskset -c "$CLIENT_FIRST" curl -s -k -o /dev/null --max-time 600 -w '%{http_code} %{size_download}' \
      "https://127.0.0.1:${PORT[$s]}/big.bin" || true)
    t1=$(date +%s.%N)
    c1=$(cpu_ticks "${WPID[$s]}")
    if [[ $r == "200 $BIG_BYTES" ]]; then
      mbs=$(awk -v b="$BIG_BYTES" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f", b / (t1 - t0) / 1e6 }')
      cpu=$(awk -v t=$((c1 - c0)) -v b="$BIG_BYTES" -v hz="$HZ" 'BEGIN { printf "%.3f", t / hz / b * 2^30 }')
    else
      mbs=n/a; cpu=n/a
    fi
    printf '%s\t%s\tbig\t%s\t%s\n' "$round" "$s" "$mbs" "$cpu" >>"$OUT/samples.tsv"
  done
done

{
  echo "## HTTPS (ours and nginx, the same certificate and key)"
  echo
  echo "- $ROUNDS rounds, order reversed every other round; both servers on CPU $SERVER_CPU; $AB_CLIENTS ab processes of 8 connections on CPUs $CLIENT_CPUS, one each; curl on CPU $CLIENT_FIRST"
  echo "- ECDSA P-256 certificate; TLS 1.2 and 1.3 only; session tickets on, no session cache; ab makes a full handshake per connection"
  echo "- negotiated with OpenSSL's client: ours $(negotiated ours), nginx $(negotiated nginx); $(openssl version); kernel TLS: $(grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null && echo available || echo 'not on this kernel')"
  echo
  python3 - "$OUT/samples.tsv" "$DUR" "$BIG_LABEL" "$AB_CLIENTS" <<'EOF'
import statistics, sys
samples, dur, big, clients = sys.argv[1:5]
values = {}  # (cell, server, column) -> [floats]
for line in open(samples):
    _, server, cell, value, cpu = line.rstrip("\n").split("\t")
    for column, text in (("value", value), ("cpu", cpu)):
        try:
            values.setdefault((cell, server, column), []).append(float(text))
        except ValueError:
            pass
def cell(key, digits):
    xs = values.get(key)
    if not xs:
        return "n/a", None
    m = statistics.median(xs)
    spread = (max(xs) - min(xs)) / 2 / m * 100 if m else 0
    return f"{m:,.{digits}f} ±{spread:.0f}%", m
rows = [("1k", f"1 KiB over HTTPS, a full handshake per request, {clients} ab -c 8, {dur} s (requests/s)", 0,
         "CPU s per 10,000 requests", 3, 0.95),
        ("big", f"{big} over HTTPS, one curl (MB/s)", 1, "CPU s per GiB", 3, 0.9)]
print("| workload | ours | nginx | ours / nginx | target | server CPU | ours | nginx | ours / nginx |")
print("|---|---:|---:|---:|---:|---|---:|---:|---:|")
for name, label, digits, cpu_label, cpu_digits, target in rows:
    ours, o = cell((name, "ours", "value"), digits)
    nginx, n = cell((name, "nginx", "value"), digits)
    ratio = f"{o / n:.2f}" if o and n else "n/a"
    ours_cpu, oc = cell((name, "ours", "cpu"), cpu_digits)
    nginx_cpu, nc = cell((name, "nginx", "cpu"), cpu_digits)
    cpu_ratio = f"{oc / nc:.2f}" if oc and nc else "n/a"
    print(f"| {label} | {ours} | {nginx} | {ratio} | {target} | {cpu_label} | {ours_cpu} | {nginx_cpu} | {cpu_ratio} |")
EOF
} | tee "$OUT.md"
