#!/usr/bin/env bash
# Side-by-side benchmark of wyr_host against nginx, lighttpd, webfsd and python3 -m http.server.
# Every server serves the same generated corpus from its own loopback port, pinned to one and
# the same CPU, with the load tools on the other CPUs; rounds interleave the servers (the order
# reverses every other round) and the Markdown table in out/results.md gives each server's
# median, the spread between rounds and the ratios of ours to the peers. A server or workload
# that fails becomes "n/a" in its cell; the run goes on. QUICK=1 makes a short run.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD_DIR=${BUILD:-build}
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$ROOT/$BUILD_DIR
OUT=$HERE/out
RAW=$OUT/raw

QUICK=${QUICK:-}
[[ $QUICK == 0 ]] && QUICK=
# A crowd: CROWD_CLIENTS clients ask for a folder of CROWD_ENTRIES entries and read it slowly
# (CROWD_RATE bytes/s each) or not at all, then one 1 KiB GET is timed. The page must be far
# larger than what the kernel's socket buffers take (megabytes on loopback), or every server
# looks alike. A 100,000-entry page takes a server a quarter of a second or more, so its wrk
# runs last LIST_BIG_DUR seconds.
if [[ -n $QUICK ]]; then
  MODE=quick; ROUNDS=3; DUR=1; BIG_BYTES=$((64 << 20)); BIG_LABEL="64 MiB"; IDLE_COUNT=1000
  INSTR_REQUESTS=300; IDLE_CONNECT_TIMEOUT=5; CROWD_CLIENTS=20; LIST_BIG_DUR=4; BUSY_SAMPLES=50
  BROWSER_LOADS=2
else
  MODE=full; ROUNDS=5; DUR=5; BIG_BYTES=$((1 << 30)); BIG_LABEL="1 GiB"; IDLE_COUNT=10000
  INSTR_REQUESTS=2000; IDLE_CONNECT_TIMEOUT=30; CROWD_CLIENTS=100; LIST_BIG_DUR=10; BUSY_SAMPLES=200
  BROWSER_LOADS=5
fi
CROWD_ENTRIES=50000
CROWD_RATE=65536
# Folders' archives (ours alone makes them): a folder of ARCH_FILES files of BIG_BYTES in all,
# downloaded as one .zip against the one file of BIG_BYTES, and ARCH_CROWD clients reading its
# archive at CROWD_RATE while a 1 KiB GET is timed.
ARCH_FILES=100
ARCH_CROWD=20
CROWD_SERVERS=" ours nginx lighttpd "
# The first load of a listing page of BROWSER_ENTRIES entries with its icons in headless
# Chromium, BROWSER_LOADS fresh loads per round, ours against nginx (whose page has no icons).
BROWSER_ENTRIES=200
BROWSER_SERVERS=" ours nginx "
LIST_SIZES=(1000 10000 100000)
ROUNDS=${BENCH_ROUNDS:-$ROUNDS}
DUR=${BENCH_DURATION:-$DUR}
IDLE_COUNT=${BENCH_IDLE:-$IDLE_COUNT}
PORT_BASE=${BENCH_PORT_BASE:-18300}
LIST_CONNS=8
ALL_SERVERS=(ours nginx lighttpd webfsd python3)
read -r -a SERVERS <<<"${BENCH_SERVERS:-${ALL_SERVERS[*]}}"

declare -A PORT=([ours]=$((PORT_BASE + 1)) [nginx]=$((PORT_BASE + 2)) [lighttpd]=$((PORT_BASE + 3))
                 [webfsd]=$((PORT_BASE + 4)) [python3]=$((PORT_BASE + 5)))
NGINX_SINK_PORT=$((PORT_BASE + 7))
INSTR_PORT=$((PORT_BASE + 8))

declare -A SPID=()      # the process we started for each server
declare -A MPID=()      # the process that serves (nginx: its worker) for RSS and descriptors
declare -A FAILURES=()  # deaths and failed starts, to stop restarting a hopeless server
CHILDREN=()             # every process we started, killed on exit

mkdir -p "$OUT" "$RAW"
LOG=$OUT/bench.log
: >"$LOG"

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" | tee -a "$LOG" >&2; }

cleanup() {
  local pid
  for pid in "${CHILDREN[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local alive=0
    for pid in "${CHILDREN[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.2
  done
  for pid in "${CHILDREN[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- tools
ensure_tools() {
  local need=()
  command -v nginx >/dev/null || need+=(nginx)
  command -v lighttpd >/dev/null || need+=(lighttpd)
  command -v webfsd >/dev/null || need+=(webfs)
  command -v ab >/dev/null || need+=(apache2-utils)
  command -v wrk >/dev/null || need+=(wrk)
  command -v curl >/dev/null || need+=(curl)
  command -v openssl >/dev/null || need+=(openssl)
  command -v valgrind >/dev/null || need+=(valgrind)
  command -v perf >/dev/null || need+=(linux-perf)
  ((${#need[@]})) || return 0
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo -n)
  log "installing: ${need[*]}"
  "${sudo[@]}" apt-get update -qq >>"$LOG" 2>&1 || true
  # One by one, so that a package this release lacks (linux-perf) does not stop the rest.
  local p
  for p in "${need[@]}"; do
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$p" >>"$LOG" 2>&1 \
      || log "could not install $p"
  done
}

# ---------------------------------------------------------------- machine
setup_limits() {
  local hard
  hard=$(ulimit -Hn)
  [[ $hard == unlimited ]] && hard=65536
  ((hard > 65536)) && hard=65536
  ulimit -n "$hard"
  FD_LIMIT=$hard
  # The client and the server each hold one descriptor per idle connection.
  if ((IDLE_COUNT > FD_LIMIT - 500)); then IDLE_COUNT=$((FD_LIMIT - 500)); fi
}

setup_cpus() {
  NCPU=$(nproc)
  if ((NCPU == 1)); then
    SERVER_CPU=0; CLIENT_CPUS=0; NCLIENT=1
  elif ((NCPU < 4)); then
    SERVER_CPU=${BENCH_SERVER_CPU:-1}; CLIENT_CPUS=0; NCLIENT=1
  else
    # CPU 0 takes the interrupts and this script; the server gets CPU 1, the clients the rest
    # (BENCH_CLIENT_CPUS=A-B: those, say when other work holds some of them).
    SERVER_CPU=${BENCH_SERVER_CPU:-1}; CLIENT_CPUS=${BENCH_CLIENT_CPUS:-2-$((NCPU - 1))}
    NCLIENT=$((${CLIENT_CPUS#*-} - ${CLIENT_CPUS%%-*} + 1))
  fi
  WRK_THREADS=$((NCLIENT < 4 ? NCLIENT : 4))
  CLIENT_FIRST=${CLIENT_CPUS%%-*}
}

client() { taskset -c "$CLIENT_CPUS" "$@"; }
# A single-threaded client (ab, one curl) stays on one CPU: left to wander over the client
# CPUs it moves between runs, and its figures with it, whatever the server does.
solo() { taskset -c "$CLIENT_FIRST" "$@"; }
# The i-th of several single-threaded clients, each on a CPU of its own where there are enough.
nth_client_cpu() { echo $((CLIENT_FIRST + $1 % NCLIENT)); }

version_of() {
  case $1 in
    nginx) nginx -v 2>&1 | sed 's/^nginx version: //' ;;
    lighttpd) lighttpd -v 2>&1 | head -1 | awk '{print $1}' ;;
    webfsd) echo "webfsd $(dpkg-query -W -f='${Version}' webfs 2>/dev/null || echo '?')" ;;
    python3) "$PY" --version 2>&1 ;;
    ours) echo "wyr_host ($(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo 'no commit'))" ;;
  esac
}

# ---------------------------------------------------------------- corpus
CORPUS=$OUT/corpus
if [[ $MODE == full ]]; then BIG_NAME=big-1g.bin; else BIG_NAME=big-64m.bin; fi
BIG_FILE=$CORPUS/$BIG_NAME
UPLOAD_SRC=$OUT/upload-src/$BIG_NAME
UPLOAD_OURS=$OUT/upload-ours
ARCH_DIR=$CORPUS/arch$ARCH_FILES

make_file() {  # path bytes
  local size
  size=$(stat -c %s "$1" 2>/dev/null || echo -1)
  ((size == $2)) && return 0
  log "making $1 ($2 bytes)"
  head -c "$2" /dev/urandom >"$1.tmp"
  mv "$1.tmp" "$1"
}

make_corpus() {
  mkdir -p "$CORPUS" "$OUT/upload-src" "$UPLOAD_OURS"
  make_file "$CORPUS/file1k.bin" 1024
  make_file "$CORPUS/file100k.bin" 102400
  make_file "$BIG_FILE" "$BIG_BYTES"
  # A copy outside the shared folder, so that an upload never reads a file being served.
  make_file "$UPLOAD_SRC" "$BIG_BYTES"
  local n
  for n in $(printf '%s\n' "${LIST_SIZES[@]}" "$CROWD_ENTRIES" | sort -nu); do
    "$PY" - "$CORPUS/dir$n" "$n" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
if len(os.listdir(d)) != n:
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))
    for i in range(n):
        with open(os.path.join(d, f"entry-{i:05d}.txt"), "w") as f:
            f.write(f"entry {i}\n")
EOF
  done
  # The browser's page: 200 entries, a folder for every fourth, each row with its icon.
  "$PY" - "$CORPUS/dir$BROWSER_ENTRIES" "$BROWSER_ENTRIES" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
for i in range(n):
    p = os.path.join(d, f"folder-{i:03d}" if i % 4 == 0 else f"entry-{i:03d}.txt")
    if i % 4 == 0:
        os.makedirs(p, exist_ok=True)
    elif not os.path.exists(p):
        with open(p, "w") as f:
            f.write(f"entry {i}\n")
EOF
  # The archive's folder, cut from the big file.
  local each=$((BIG_BYTES / ARCH_FILES)) part i
  mkdir -p "$ARCH_DIR"
  for ((i = 0; i < ARCH_FILES; i++)); do
    part=$(printf '%s/part-%03d.bin' "$ARCH_DIR" "$i")
    [[ $(stat -c %s "$part" 2>/dev/null || echo -1) == "$each" ]] && continue
    dd if="$BIG_FILE" of="$part" iflag=skip_bytes,count_bytes skip=$((i * each)) count="$each" status=none
  done
  ARCH_BYTES=$((each * ARCH_FILES))
  # Warm the page cache so that no server pays for the first read.
  cat "$CORPUS"/*.bin "$UPLOAD_SRC" "$ARCH_DIR"/* >/dev/null
}

# ---------------------------------------------------------------- peers' configurations
write_nginx_conf() {
  local d=$OUT/nginx
  mkdir -p "$d/body" "$d/tmp"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  cat >"$d/nginx.conf" <<EOF
# Written by bench/run.sh: one worker, as close to a single-threaded server as nginx gets.
$user_line
worker_processes 1;
worker_rlimit_nofile $FD_LIMIT;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log warn;
events {
    worker_connections $((FD_LIMIT - 100));
    use epoll;
}
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $d/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    server {
        listen 127.0.0.1:${PORT[nginx]};
        root $CORPUS;
        autoindex on;
        # Uploads: nginx must really store the body, so it goes to a file and the request
        # then to a sink that answers 204 (a bare "return 204" would skip the body).
        location = /f2.htm {
            client_max_body_size 0;
            client_body_in_file_only clean;
            proxy_pass http://127.0.0.1:$NGINX_SINK_PORT;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_set_header Content-Type "";
        }
    }
    server {
        listen 127.0.0.1:$NGINX_SINK_PORT;
        location / { return 204; }
    }
}
EOF
}

write_lighttpd_conf() {
  local d=$OUT/lighttpd
  mkdir -p "$d/tmp"
  cat >"$d/lighttpd.conf" <<EOF
# Written by bench/run.sh: one process, descriptors at the limit, folder listings on.
server.document-root = "$CORPUS"
server.bind = "127.0.0.1"
server.port = ${PORT[lighttpd]}
server.pid-file = "$d/lighttpd.pid"
server.errorlog = "$d/error.log"
server.upload-dirs = ( "$d/tmp" )
server.max-fds = $FD_LIMIT
server.max-connections = $((FD_LIMIT / 2))
server.max-worker = 0
server.modules = ( "mod_dirlisting", "mod_staticfile" )
dir-listing.activate = "enable"
mimetype.assign = ( ".html" => "text/html", ".txt" => "text/plain",
                    ".bin" => "application/octet-stream" )
EOF
}

# ---------------------------------------------------------------- servers
port_busy() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

start_server() {  # name; sets SPID and MPID, returns 1 when it does not come up
  local s=$1 port=${PORT[$1]} pid
  if port_busy "$port"; then log "$s: port $port is in use by someone else"; return 1; fi
  local slog=$RAW/$s-server.log
  case $s in
    ours)
      if [[ ! -x $BUILD_DIR/wyr_host ]]; then log "ours: $BUILD_DIR/wyr_host is not built"; return 1; fi
      rm -rf "$UPLOAD_OURS"; mkdir -p "$UPLOAD_OURS"
      # No access log: the peers run without theirs. bench/option_cost.sh measures what it costs.
      taskset -c "$SERVER_CPU" "$BUILD_DIR/wyr_host" --quiet --port "$port" --upload-dir "$UPLOAD_OURS" \
        "$CORPUS" >>"$slog" 2>&1 &
      ;;
    nginx)
      write_nginx_conf
      taskset -c "$SERVER_CPU" nginx -p "$OUT/nginx/" -e "$OUT/nginx/error.log" \
        -c "$OUT/nginx/nginx.conf" >>"$slog" 2>&1 &
      ;;
    lighttpd)
      write_lighttpd_conf
      taskset -c "$SERVER_CPU" lighttpd -D -f "$OUT/lighttpd/lighttpd.conf" >>"$slog" 2>&1 &
      ;;
    webfsd)
      taskset -c "$SERVER_CPU" webfsd -F -4 -i 127.0.0.1 -p "$port" -n 127.0.0.1 -r "$CORPUS/" \
        -c "${BENCH_WEBFS_CONNS:-$((FD_LIMIT - 100))}" >>"$slog" 2>&1 &
      ;;
    python3)
      taskset -c "$SERVER_CPU" "$PY" -m http.server --bind 127.0.0.1 --directory "$CORPUS" \
        "$port" >>"$slog" 2>&1 &
      ;;
  esac
  pid=$!
  CHILDREN+=("$pid")
  SPID[$s]=$pid
  local i code
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then log "$s: exited at start (see $slog)"; return 1; fi
    code=$(curl -s -o /dev/null --max-time 1 -w '%{http_code}' "http://127.0.0.1:$port/file1k.bin" || true)
    [[ $code != 000 && -n $code ]] && break
    sleep 0.1
  done
  if ((i == 100)); then log "$s: does not answer on port $port"; return 1; fi
  MPID[$s]=$pid
  if [[ $s == nginx ]]; then
    local w
    w=$(ps -o pid= --ppid "$pid" | head -1 | tr -d ' ')
    [[ -n $w ]] && MPID[$s]=$w && CHILDREN+=("$w")
  fi
  log "$s: up on port $port (pid ${MPID[$s]})"
}

alive() { [[ -n ${MPID[$1]:-} ]] && kill -0 "${MPID[$1]}" 2>/dev/null; }

stop_server() {
  local pid=${SPID[$1]:-}
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'SPID[$1]' 'MPID[$1]'
}

ensure_up() {  # restarts a server that died; gives up after a few failures
  # Also waits for the server CPU to come to rest: the server measured before may still be
  # finishing requests its client gave up on (python3 builds listing pages for seconds).
  settle
  alive "$1" && return 0
  if [[ -n ${SPID[$1]:-} ]]; then
    log "$1: not running, restarting"
    stop_server "$1"
    FAILURES[$1]=$((${FAILURES[$1]:-0} + 1))
  fi
  ((${FAILURES[$1]:-0} < 4)) || return 1
  start_server "$1" && return 0
  FAILURES[$1]=$((${FAILURES[$1]:-0} + 1))
  stop_server "$1"
  return 1
}

fresh_start() {  # a new process with a little traffic behind it, for memory figures
  stop_server "$1"
  ensure_up "$1" || return 1
  client ab -n 200 -c 4 -q "http://127.0.0.1:${PORT[$1]}/file1k.bin" >/dev/null 2>&1 || true
}

# ---------------------------------------------------------------- measurements
# Each prints one value: a number, or a word that says why there is none. None fails. They
# run in command substitutions, so the caller (re)starts the server first, in this shell.

check_get() {  # url expected-size(0: any) [text the body must hold]: prints the size or a word
  local r code size body=$RAW/check.body
  r=$(client curl -s -o "$body" --max-time 60 -w '%{http_code} %{size_download}' "$1" || true)
  read -r code size <<<"${r:-000 0}"
  if [[ $code != 200 ]]; then echo "http-$code"; return; fi
  if (($2 && size != $2)); then echo "bad-size"; return; fi
  if [[ -n ${3:-} ]] && ! grep -qF "$3" "$body"; then echo "bad-page"; return; fi
  echo "$size"
}

listen_overflows() {
  awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i; h = 1 }
                    else { print $c; exit } }' /proc/net/netstat
}

run_ab() {  # tag url
  local out=$RAW/$1.ab
  solo timeout -k 5 $((DUR + 60)) ab -t "$DUR" -n 1000000 -c 64 -r -q "$2" >"$out" 2>&1 || true
  awk '/^Complete requests:/ {c = $3} /^Non-2xx responses:/ {b = $3}
       /^Requests per second:/ {r = $4}
       END { if (c == "" || c == 0 || r == "") print "n/a"; else if (b > c / 2) print "bad-status";
             else print r }' "$out"
}

run_wrk() {  # tag url connections [seconds [keep]]: with `keep`, wrk keeps its connections
  local out=$RAW/$1.wrk threads=$WRK_THREADS dur=${4:-$DUR} close=(-H 'Connection: close')
  ((threads > $3)) && threads=$3
  [[ ${5:-} == keep ]] && close=()
  client timeout -k 5 $((dur + 60)) wrk -t "$threads" -c "$3" -d "${dur}s" --timeout 10s \
    "${close[@]}" "$2" >"$out" 2>&1 || true
  awk '/requests in/ {c = $1} /Non-2xx or 3xx responses:/ {b = $5} /^Requests\/sec:/ {r = $2}
       END { if (c == "" || c == 0 || r == "") print "n/a"; else if (b > c / 2) print "bad-status";
             else print r }' "$out"
}

requests_done() {  # raw output file of ab or wrk
  awk '/^Complete requests:/ {print $3; exit} / requests in / {print $1; exit}' "$1" 2>/dev/null
}

# Tools: ab, wrk (Connection: close), wrkka (wrk keeping its connections, as it does unless told).
measure_file() {  # server tag(1k|100k) tool -> prints "rate cpu-seconds-per-10,000-requests"
  local s=$1 name=file$2.bin bytes
  [[ $2 == 1k ]] && bytes=1024 || bytes=102400
  local url=http://127.0.0.1:${PORT[$s]}/$name chk rate t0 t1 tag=r$ROUND-$s-$2
  chk=$(check_get "$url" "$bytes")
  [[ $chk =~ ^[0-9]+$ ]] || { echo "$chk $chk"; return; }
  t0=$(cpu_ticks "${MPID[$s]}")
  case $3 in
    ab) rate=$(run_ab "$tag" "$url") ;;
    wrk) rate=$(run_wrk "$tag" "$url" 64) ;;
    wrkka) tag=$tag-ka; rate=$(run_wrk "$tag" "$url" 64 "$DUR" keep) ;;
  esac
  t1=$(cpu_ticks "${MPID[$s]}")
  if [[ $rate =~ ^[0-9.]+$ ]]; then
    local raw=$RAW/$tag.$3
    [[ $3 == wrkka ]] && raw=$RAW/$tag.wrk
    echo "$rate $(cpu_per "$t0" "$t1" "$(requests_done "$raw")" 10000)"
  else
    echo "$rate $rate"
  fi
}

measure_big() {  # server parallel-downloads -> prints "MB/s cpu-seconds-per-GiB"
  local s=$1 n=$2
  local url=http://127.0.0.1:${PORT[$s]}/$BIG_NAME i pids=() t0 t1 c0 c1
  c0=$(cpu_ticks "${MPID[$s]}")
  t0=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    taskset -c "$(nth_client_cpu "$i")" curl -s -o /dev/null --max-time 600 -w '%{http_code} %{size_download}\n' "$url" \
      >"$RAW/r$ROUND-$s-big$n.$i" 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || true; done
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "${MPID[$s]}")
  local total=0 code size
  for ((i = 0; i < n; i++)); do
    read -r code size <"$RAW/r$ROUND-$s-big$n.$i" || true
    if [[ $code != 200 || $size != "$BIG_BYTES" ]]; then echo "failed failed"; return; fi
    total=$((total + size))
  done
  echo "$(awk -v b="$total" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f\n", b / (t1 - t0) / 1e6 }')" \
       "$(cpu_per "$c0" "$c1" "$total" $((1 << 30)))"
}

# A 1 KiB GET, one at a time, while `n` curls download the big file over and over at full
# speed, and on the idle server just before. Prints "busy-ms added-ms": the median, and how
# much more it is than the idle median.
measure_busy() {  # server downloads
  local s=$1 n=$2 out=$RAW/r$ROUND-$1-busy$2
  client timeout -k 5 300 "$PY" "$HERE/busy_clients.py" --port "${PORT[$s]}" --download "/$BIG_NAME" \
    --small /file1k.bin --downloads "$n" --samples "$BUSY_SAMPLES" >"$out" 2>&1 || true
  awk '/^RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                   printf "%s %.3f\n", v["busy_ms"], v["busy_ms"] - v["idle_ms"]; found = 1 }
       END { if (!found) print "n/a n/a" }' "$out"
}

# BROWSER_LOADS first loads of the BROWSER_ENTRIES-entry page in headless Chromium (the tests'
# playwright-core). Prints the medians "ms connections requests".
measure_browser() {  # server
  local s=$1 out=$RAW/r$ROUND-$1-browser
  if [[ ! -f $ROOT/tests/e2e/node_modules/playwright-core/index.mjs ]] || ! command -v node >/dev/null ||
     ! { command -v chromium || command -v chromium-browser; } >/dev/null; then
    echo "no-browser no-browser no-browser"; return
  fi
  client timeout -k 5 180 node "$HERE/browser_load.mjs" --loads "$BROWSER_LOADS" \
    "$s=http://127.0.0.1:${PORT[$s]}/dir$BROWSER_ENTRIES/" >"$out" 2>&1 || true
  awk 'function median(a, n,   i, j, t) {
         for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
         return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
       /^RESULT/ { n++; for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                   ms[n] = v["ms"] + 0; c[n] = v["connections"] + 0; r[n] = v["requests"] + 0 }
       END { if (!n) print "n/a n/a n/a"; else print median(ms, n), median(c, n), median(r, n) }' "$out"
}

# One curl of the archive of the ARCH_FILES files (ours). Prints "MB/s cpu-seconds-per-GiB".
measure_archive() {  # server
  local s=$1 url=http://127.0.0.1:${PORT[$1]}/arch$ARCH_FILES/.zip r code size t0 t1 c0 c1
  c0=$(cpu_ticks "${MPID[$s]}")
  t0=$(date +%s.%N)
  r=$(solo curl -s -o /dev/null --max-time 600 -w '%{http_code} %{size_download}' "$url" || true)
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "${MPID[$s]}")
  read -r code size <<<"${r:-000 0}"
  # The files and, around them, the archive's records.
  if [[ $code != 200 ]] || ((size <= ARCH_BYTES)); then echo "failed failed"; return; fi
  echo "$(awk -v b="$size" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f\n", b / (t1 - t0) / 1e6 }')" \
       "$(cpu_per "$c0" "$c1" "$size" $((1 << 30)))"
}

measure_listing() {  # server entries -> prints "rate size cpu-microseconds-per-entry"
  local s=$1 n=$2
  local url=http://127.0.0.1:${PORT[$s]}/dir$n/ size rate t0 t1
  # A real listing names the folder's last entry.
  size=$(check_get "$url" 0 "entry-$(printf %05d $((n - 1))).txt")
  [[ $size =~ ^[0-9]+$ ]] || { echo "$size $size $size"; return; }
  local dur=$DUR
  ((n >= 100000 && LIST_BIG_DUR > DUR)) && dur=$LIST_BIG_DUR
  t0=$(cpu_ticks "${MPID[$s]}")
  rate=$(run_wrk "r$ROUND-$s-list$n" "$url" "$LIST_CONNS" "$dur")
  t1=$(cpu_ticks "${MPID[$s]}")
  local cpu=$rate
  [[ $rate =~ ^[0-9.]+$ ]] && cpu=$(cpu_per "$t0" "$t1" "$(requests_done "$RAW/r$ROUND-$s-list$n.wrk")" 1e6 |
                                      awk -v n="$n" '{ if ($1 + 0 > 0) printf "%.4g\n", $1 / n; else print $1 }')
  echo "$rate $size $cpu"
}

# The crowd: CROWD_CLIENTS clients ask for the CROWD_ENTRIES-entry folder (or `count` clients
# for `path`) and read it at `rate` bytes/s each (0: never), then one 1 KiB GET is timed from
# its connect to its last byte; the server's RSS above what it held before, at its peak while
# they are held, per client. Prints "milliseconds KiB-per-client".
measure_crowd() {  # server rate [path count]
  local s=$1 rate=$2 path=${3:-/dir$CROWD_ENTRIES/} count=${4:-$CROWD_CLIENTS} hold
  local out=$RAW/r$ROUND-$1-crowd$2${3:+-archive}
  if ((rate > 0)); then hold=(--min-hold 5 --max-hold 5); else hold=(--min-hold 2 --max-hold 120); fi
  local probe_timeout=60
  [[ $MODE == quick ]] && probe_timeout=20
  client timeout -k 5 $((probe_timeout + 180)) "$PY" "$HERE/listing_clients.py" --port "${PORT[$s]}" \
    --pid "${MPID[$s]}" --path "$path" --count "$count" --read-rate "$rate" \
    --probe-timeout "$probe_timeout" "${hold[@]}" >"$out" 2>&1 || true
  alive "$s" || { echo "died died"; return; }
  awk '/^RESULT/ {
         for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
         kib = v["held"] > 0 ? sprintf("%.1f", (v["rss_peak_kib"] - v["rss_before_kib"]) / v["held"]) : "none"
         ms = v["probe_status"] == "200" ? v["probe_ms"] : v["probe_status"]
         print ms, kib; found = 1 }
       END { if (!found) print "n/a n/a" }' "$out"
}

measure_upload() {  # server
  local s=$1
  local out=$RAW/r$ROUND-$s-upload r code t
  rm -f "$UPLOAD_OURS/$BIG_NAME"
  # "Expect:" off: an HTTP/1.0 server sends no 100 Continue, and curl would wait a second.
  r=$(solo curl -s -o "$out" --max-time 900 -H 'Expect:' -w '%{http_code} %{time_total}' \
        -F "filetoupload=@$UPLOAD_SRC" "http://127.0.0.1:${PORT[$s]}/f2.htm" || true)
  read -r code t <<<"${r:-000 0}"
  case $s in
    ours)
      local stored
      stored=$(stat -c %s "$UPLOAD_OURS/$BIG_NAME" 2>/dev/null || echo 0)
      rm -f "$UPLOAD_OURS/$BIG_NAME"
      if [[ $code != 200 ]] || ! grep -q "File is uploaded successfully!" "$out"; then
        echo "failed"; return
      fi
      if [[ $stored != "$BIG_BYTES" ]]; then log "ours: stored upload has $stored bytes"; echo "bad-size"; return; fi
      ;;
    nginx) [[ $code == 204 ]] || { echo "failed"; return; } ;;
  esac
  awk -v b="$BIG_BYTES" -v t="$t" 'BEGIN { if (t > 0) printf "%.1f\n", b / t / 1e6; else print "n/a" }'
}

# Waits (at most 60 s) until the servers' CPU is nearly idle: a server that held the idle
# connections can go on working for a while after they close (python3's thousands of threads
# keep the CPU busy for over 20 s), and that would be charged to whoever runs next.
settle() {
  local cpu=cpu$SERVER_CPU b1 i1 b2 i2 waited=0 step=0.2 max=300
  [[ $MODE == quick ]] && step=0.1 max=600   # shorter looks keep the quick run short
  while ((waited < max)); do
    read -r b1 i1 < <(awk -v c="$cpu" '$1 == c {print $2 + $3 + $4 + $7 + $8, $5 + $6}' /proc/stat)
    sleep "$step"
    read -r b2 i2 < <(awk -v c="$cpu" '$1 == c {print $2 + $3 + $4 + $7 + $8, $5 + $6}' /proc/stat)
    # Busy for less than a tenth of the interval: settled.
    ((10 * (b2 - b1) <= (b2 - b1) + (i2 - i1))) && break
    waited=$((waited + 1))
  done
  ((waited * 10 < max / 3)) || log "waited $((waited * 60 / max)) s for CPU $SERVER_CPU to come to rest"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# User and system time of a process and all its threads, in clock ticks (after the ")" of its
# name, which may hold spaces, utime and stime are the 12th and 13th fields).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}' || echo 0; }
CLK_TCK=$(getconf CLK_TCK)
# Server CPU seconds between two tick counts, per `per` units of `done` (requests, bytes, ...).
cpu_per() {  # ticks0 ticks1 done per
  awk -v a="$1" -v b="$2" -v n="$3" -v per="$4" -v hz="$CLK_TCK" \
    'BEGIN { if (n > 0 && b >= a) printf "%.4g\n", (b - a) / hz / n * per; else print "n/a" }'
}
socket_count() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

measure_idle() {  # server -> prints "held kib-per-conn latency-ms"
  local s=$1
  local pid=${MPID[$s]} stop=$OUT/idle.stop out=$RAW/r$ROUND-$s-idle
  local rss0 socks0 cpid i
  rm -f "$stop"
  rss0=$(rss_kib "$pid"); socks0=$(socket_count "$pid")
  taskset -c "$CLIENT_CPUS" "$PY" "$HERE/idle_client.py" --port "${PORT[$s]}" --count "$IDLE_COUNT" \
    --stop-file "$stop" --connect-timeout "$IDLE_CONNECT_TIMEOUT" --max-hold 300 >"$out" 2>&1 &
  cpid=$!
  CHILDREN+=("$cpid")
  for ((i = 0; i < (IDLE_CONNECT_TIMEOUT + 15) * 10; i++)); do
    grep -q '^READY' "$out" && break
    kill -0 "$cpid" 2>/dev/null || break
    sleep 0.1
  done
  # Let the server accept what the kernel queued; stop once the count no longer grows.
  local held=0 last=-1 stable=0
  for ((i = 0; i < 120 && stable < 8; i++)); do
    alive "$s" || break
    held=$(($(socket_count "$pid") - socks0))
    if ((held == last)); then stable=$((stable + 1)); else stable=0; fi
    last=$held
    ((held >= IDLE_COUNT)) && break
    sleep 0.25
  done
  local result
  if ! alive "$s"; then
    result="died died died"
  else
    local rss1 lat=() t
    rss1=$(rss_kib "$pid")
    for i in 1 2 3 4 5; do
      t=$(client curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' \
            "http://127.0.0.1:${PORT[$s]}/file1k.bin" || true)
      if [[ $t == 200\ * ]]; then lat+=("${t#200 }"); fi
    done
    local lat_ms=timeout
    if ((${#lat[@]})); then
      lat_ms=$(printf '%s\n' "${lat[@]}" | sort -g | awk '{a[NR] = $1} END { printf "%.3f\n", a[int((NR + 1) / 2)] * 1000 }')
    fi
    local kib=none
    ((held > 0)) && kib=$(awk -v a="$rss0" -v b="$rss1" -v n="$held" 'BEGIN { printf "%.2f\n", (b - a) / n }')
    alive "$s" || { held=died; kib=died; lat_ms=died; }
    result="$held $kib $lat_ms"
    log "$s: idle $(head -1 "$out" 2>/dev/null), server holds $held, RSS $rss0 -> $rss1 KiB"
  fi
  touch "$stop"
  wait "$cpid" 2>/dev/null || true
  rm -f "$stop"
  echo "$result"
}

record() { printf '%s\t%s\t%s\t%s\n' "$ROUND" "$1" "$2" "$3" >>"$SAMPLES"; }

# ---------------------------------------------------------------- instructions per request
perf_counts_instructions() {
  command -v perf >/dev/null || return 1
  local r
  r=$(perf stat -x, -e instructions true 2>&1 >/dev/null | grep instructions || true)
  [[ $r =~ ^[0-9]+, ]]
}

measure_instructions() {  # ours only; prints "value tool"
  [[ -x $BUILD_DIR/wyr_host ]] || { echo "n/a -"; return; }
  local port=$INSTR_PORT url=http://127.0.0.1:$INSTR_PORT/file1k.bin n=$INSTR_REQUESTS
  local dir=$OUT/instr pid i code
  rm -rf "$dir"; mkdir -p "$dir/upload"
  if perf_counts_instructions; then
    taskset -c "$SERVER_CPU" "$BUILD_DIR/wyr_host" --quiet --port "$port" --upload-dir "$dir/upload" \
      "$CORPUS" >"$dir/server.log" 2>&1 &
  else
    command -v valgrind >/dev/null || { echo "n/a -"; return; }
    valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" \
      "$BUILD_DIR/wyr_host" --quiet --port "$port" --upload-dir "$dir/upload" "$CORPUS" \
      >"$dir/server.log" 2>&1 &
  fi
  pid=$!
  CHILDREN+=("$pid")
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    code=$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' "$url" || true)
    [[ $code == 200 ]] && break
    sleep 0.1
  done
  if [[ $code != 200 ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; echo "n/a -"; return; fi
  solo ab -n 50 -c 1 -q "$url" >/dev/null 2>&1 || true   # warm-up outside the count
  local result="n/a -"
  if perf_counts_instructions; then
    perf stat -x, -e instructions -p "$pid" -o "$dir/perf.txt" &
    local ppid=$!
    sleep 0.3
    solo ab -n "$n" -c 1 -q "$url" >"$dir/ab.txt" 2>&1 || true
    kill -INT "$ppid" 2>/dev/null || true
    wait "$ppid" 2>/dev/null || true
    local ins
    ins=$(awk -F, '/instructions/ {print $1}' "$dir/perf.txt")
    [[ $ins =~ ^[0-9]+$ ]] && result="$((ins / n)) perf"
  else
    callgrind_control -z "$pid" >/dev/null 2>&1 || true
    solo ab -n "$n" -c 1 -q "$url" >"$dir/ab.txt" 2>&1 || true
    callgrind_control -d "$pid" >/dev/null 2>&1 || true
    local f ir
    f=$(ls -t "$dir"/callgrind.out.* 2>/dev/null | head -1 || true)
    if [[ -n $f ]]; then
      ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
      [[ $ir =~ ^[0-9]+$ ]] && result="$((ir / n)) callgrind"
    fi
  fi
  local done_n
  done_n=$(awk '/^Complete requests:/ {print $3}' "$dir/ab.txt" 2>/dev/null || true)
  [[ ${done_n:-0} == "$n" ]] || result="n/a -"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$result"
}

# Parser micro benchmarks (Google Benchmark): every executable named *_bench in the build
# folder (or its bench/ folder) is run on the server CPU and its table attached.
run_micro() {
  local exe found=0
  for exe in "$BUILD_DIR"/*_bench "$BUILD_DIR"/bench/*_bench; do
    [[ -x $exe ]] || continue
    found=1
    local name
    name=$(basename "$exe")
    log "micro benchmark $name"
    local extra=()
    [[ $MODE == quick ]] && extra=(--benchmark_min_time=0.05)
    {
      echo
      echo "### $name"
      echo
      echo '```'
      taskset -c "$SERVER_CPU" timeout 600 "$exe" --benchmark_out="$OUT/$name.json" \
        --benchmark_out_format=json "${extra[@]}" 2>&1 || echo "($name failed)"
      echo '```'
    } >>"$MICRO"
  done
  ((found)) || echo "No micro benchmarks built (executables named *_bench in the build folder)." >>"$MICRO"
}

# ---------------------------------------------------------------- main
ensure_tools
setup_limits
setup_cpus
PY=$(python3 -c 'import sys; print(sys.executable)')
SAMPLES=$OUT/samples.tsv
META=$OUT/meta.tsv
MICRO=$OUT/micro.md
: >"$SAMPLES"; : >"$MICRO"
rm -f "$RAW"/*

# Other work on the machine moves every figure: its load is kept with them.
loadavg() { awk '{print $1, $2, $3}' /proc/loadavg; }
LOAD_START=$(loadavg)
log "load average at the start: $LOAD_START"
log "mode $MODE: $ROUNDS rounds of ${DUR}s runs, big file $BIG_LABEL, $IDLE_COUNT idle connections"
log "cores $NCPU; servers on CPU $SERVER_CPU, clients on CPUs $CLIENT_CPUS; open files limit $FD_LIMIT"
make_corpus

declare -A VERSION=()
for s in "${SERVERS[@]}"; do
  VERSION[$s]=$(version_of "$s" || echo '?')
  log "version: $s = ${VERSION[$s]}"
done
TOOLS="$(ab -V 2>&1 | head -1 | sed 's/This is //; s/,.*Version/ /'); $(wrk -v 2>&1 | head -1 | awk '{print $1, $2}'); $(curl --version | head -1 | awk '{print $1, $2}')"
log "tools: $TOOLS"

for s in "${SERVERS[@]}"; do start_server "$s" || true; done

for ((ROUND = 1; ROUND <= ROUNDS; ROUND++)); do
  order=("${SERVERS[@]}")
  if ((ROUND % 2 == 0)); then
    order=(); for ((i = ${#SERVERS[@]} - 1; i >= 0; i--)); do order+=("${SERVERS[i]}"); done
  fi
  log "round $ROUND of $ROUNDS: ${order[*]}"
  for s in "${order[@]}"; do ensure_up "$s" || true; done
  for w in 1k 100k; do
    for s in "${order[@]}"; do
      v=n/a; cpu=n/a
      ensure_up "$s" && read -r v cpu <<<"$(measure_file "$s" "$w" ab)"
      record "$s" "ab_$w" "$v"
      record "$s" "cpu_ab_$w" "$cpu"
    done
    for s in "${order[@]}"; do
      v=n/a; cpu=n/a
      if ensure_up "$s"; then
        o0=$(listen_overflows)
        read -r v cpu <<<"$(measure_file "$s" "$w" wrk)"
        [[ $w == 1k && $v =~ ^[0-9.]+$ ]] && record "$s" ovf_wrk_1k "$(($(listen_overflows) - o0))"
      fi
      record "$s" "wrk_$w" "$v"
      record "$s" "cpu_wrk_$w" "$cpu"
    done
    [[ $w == 1k ]] || continue
    # The same 1 KiB file to clients that keep their connections (wrk's default).
    for s in "${order[@]}"; do
      v=n/a; cpu=n/a
      ensure_up "$s" && read -r v cpu <<<"$(measure_file "$s" "$w" wrkka)"
      record "$s" "wrkka_$w" "$v"
      record "$s" "cpu_wrkka_$w" "$cpu"
    done
  done
  for s in "${order[@]}"; do
    [[ $BROWSER_SERVERS == *" $s "* ]] || continue
    ms=n/a; conns=n/a; reqs=n/a
    ensure_up "$s" && read -r ms conns reqs <<<"$(measure_browser "$s")"
    record "$s" browser_ms "$ms"
    record "$s" browser_conns "$conns"
    record "$s" browser_reqs "$reqs"
  done
  for n in "${LIST_SIZES[@]}"; do
    for s in "${order[@]}"; do
      rate=n/a; size=n/a; cpu=n/a
      ensure_up "$s" && read -r rate size cpu <<<"$(measure_listing "$s" "$n")"
      record "$s" "list_$n" "$rate"
      record "$s" "size_$n" "$size"
      record "$s" "cpu_list_$n" "$cpu"
    done
  done
  for n in 1 8; do
    for s in "${order[@]}"; do
      v=n/a; cpu=n/a
      ensure_up "$s" && read -r v cpu <<<"$(measure_big "$s" "$n")"
      record "$s" "big_$n" "$v"
      record "$s" "cpu_big_$n" "$cpu"
    done
  done
  for n in 1 4; do
    for s in "${order[@]}"; do
      ms=n/a; added=n/a
      ensure_up "$s" && read -r ms added <<<"$(measure_busy "$s" "$n")"
      record "$s" "busy_get_$n" "$ms"
      record "$s" "busy_added_$n" "$added"
    done
  done
  if [[ " ${order[*]} " == *" ours "* ]]; then
    v=n/a; cpu=n/a
    ensure_up ours && read -r v cpu <<<"$(measure_archive ours)"
    record ours arch_1 "$v"
    record ours cpu_arch_1 "$cpu"
    ms=n/a; kib=n/a
    fresh_start ours && read -r ms kib <<<"$(measure_crowd ours "$CROWD_RATE" "/arch$ARCH_FILES/.zip" "$ARCH_CROWD")"
    record ours arch_crowd_ms "$ms"
    record ours arch_crowd_kib "$kib"
    stop_server ours
  fi
  for rate in 0 "$CROWD_RATE"; do
    for s in "${order[@]}"; do
      [[ $CROWD_SERVERS == *" $s "* ]] || continue
      ms=n/a; kib=n/a
      fresh_start "$s" && read -r ms kib <<<"$(measure_crowd "$s" "$rate")"
      tag=still; ((rate > 0)) && tag=slow
      record "$s" "crowd_${tag}_ms" "$ms"
      record "$s" "crowd_${tag}_kib" "$kib"
      # Its clean-up (nginx may still be making pages) is not charged to the next.
      stop_server "$s"
    done
  done
  for s in "${order[@]}"; do
    [[ $s == ours || $s == nginx ]] || continue
    if ensure_up "$s"; then record "$s" upload "$(measure_upload "$s")"
    else record "$s" upload n/a; fi
  done
  for s in "${order[@]}"; do
    held=n/a; kib=n/a; idle_lat=n/a
    fresh_start "$s" && read -r held kib idle_lat <<<"$(measure_idle "$s")"
    record "$s" idle_held "$held"
    record "$s" idle_kib "$kib"
    record "$s" idle_lat "$idle_lat"
    # A peer that cannot hold them may die (webfsd): expected, so no count against restarts.
    if [[ -n ${SPID[$s]:-} ]] && ! alive "$s"; then log "$s: died holding idle connections"; fi
    # Stopped either way, so that its clean-up does not run into the next measurement (which
    # waits for the CPU to rest); the next round starts it afresh.
    stop_server "$s"
  done
done

for s in "${SERVERS[@]}"; do stop_server "$s"; done

INSTR_TOOL=callgrind
if [[ " ${SERVERS[*]} " == *" ours "* ]]; then
  log "instructions per request (ours, $INSTR_REQUESTS requests)"
  read -r ins INSTR_TOOL <<<"$(measure_instructions)"
  [[ $INSTR_TOOL == - ]] && { perf_counts_instructions && INSTR_TOOL=perf || INSTR_TOOL=callgrind; }
  ROUND=1 record ours instr "$ins"
fi
run_micro
OPTION_COST=$OUT/option-cost/results.md
rm -f "$OPTION_COST"
if [[ " ${SERVERS[*]} " == *" ours "* ]]; then
  log "what the access log and --auth cost (ours: --quiet, into a file, into a pipe, --auth)"
  # More and shorter rounds than above: the cost is a few percent, the drift between rounds
  # about as much.
  if [[ $MODE == full ]]; then log_rounds=10 log_dur=3; else log_rounds=3 log_dur=1; fi
  BUILD="$BUILD_DIR" BENCH_ROUNDS="$log_rounds" BENCH_DURATION="$log_dur" BENCH_PORT_BASE="$PORT_BASE" \
    BENCH_SERVER_CPU="$SERVER_CPU" bash "$HERE/option_cost.sh" >>"$LOG" 2>&1 || log "option_cost.sh failed"
fi

TLS_CELLS=$OUT/tls.md
rm -f "$TLS_CELLS"
if [[ " ${SERVERS[*]} " == *" ours "* && " ${SERVERS[*]} " == *" nginx "* ]]; then
  log "HTTPS beside nginx"
  QUICK="$QUICK" BUILD="$BUILD_DIR" BENCH_ROUNDS="$ROUNDS" BENCH_DURATION="$DUR" BENCH_PORT_BASE="$PORT_BASE" \
    BENCH_SERVER_CPU="$SERVER_CPU" BENCH_CLIENT_CPUS="$CLIENT_CPUS" bash "$HERE/tls.sh" >>"$LOG" 2>&1 ||
    log "tls.sh failed"
fi

{
  printf 'mode\t%s\n' "$MODE"
  printf 'big_label\t%s\n' "$BIG_LABEL"
  printf 'idle_count\t%s\n' "$(printf "%'d" "$IDLE_COUNT" 2>/dev/null || echo "$IDLE_COUNT")"
  printf 'list_conns\t%s\n' "$LIST_CONNS"
  printf 'crowd_clients\t%s\n' "$CROWD_CLIENTS"
  printf 'crowd_entries\t%s\n' "$(printf "%'d" "$CROWD_ENTRIES" 2>/dev/null || echo "$CROWD_ENTRIES")"
  printf 'crowd_rate\t%s\n' "$((CROWD_RATE / 1024)) KiB/s"
  printf 'busy_samples\t%s\n' "$BUSY_SAMPLES"
  printf 'browser_entries\t%s\n' "$BROWSER_ENTRIES"
  printf 'browser_loads\t%s\n' "$BROWSER_LOADS"
  printf 'arch_files\t%s\n' "$ARCH_FILES"
  printf 'arch_crowd\t%s\n' "$ARCH_CROWD"
  if [[ $INSTR_TOOL == perf ]]; then printf 'instr_tool\tperf stat, user and kernel\n'
  else printf 'instr_tool\tcallgrind, user space only\n'; fi
} >"$META"

TABLE=$("$PY" "$HERE/report.py" "$SAMPLES" "$META")
{
  echo "# Benchmark results ($MODE mode)"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); $ROUNDS rounds, ${DUR} s per ab/wrk run, server order reversed every other round"
  echo "- machine: $NCPU cores ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), Linux $(uname -r)"
  echo "- machine load (1, 5, 15 min load average): $LOAD_START at the start, $(loadavg) at the end"
  echo "- pinning: every server on CPU $SERVER_CPU, clients on CPUs $CLIENT_CPUS (ab and a single curl on CPU $CLIENT_FIRST, the i-th of several curls on CPU $CLIENT_FIRST+i); open files limit $FD_LIMIT"
  for s in "${SERVERS[@]}"; do echo "- $s: ${VERSION[$s]}"; done
  echo "- tools: $TOOLS"
  echo
  echo "Cells: median over the rounds ± half the min-max spread relative to the median."
  echo "Ratios compare medians; for rows marked lower-is-better a ratio below 1 favours ours."
  echo "MB = 10^6 bytes. webfsd caches listing pages, so its listing figures are cache hits; the listing rows leave it out of \"best peer\"."
  echo
  echo "$TABLE"
  echo
  if [[ -f $OPTION_COST ]]; then
    cat "$OPTION_COST"
    echo
  fi
  if [[ -f $TLS_CELLS ]]; then
    cat "$TLS_CELLS"
    echo
  fi
  echo "## Micro benchmarks"
  cat "$MICRO"
} >"$OUT/results.md"
cat "$OUT/results.md"
