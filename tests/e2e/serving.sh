# Sourced by the end-to-end scripts that start a server program of their own and stop it.
# They need curl and python3.

# A free loopback port at the time of asking.
free_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/free_port.py"; }

# build_host_without FOLDER LOGS CMAKE_OPTION...: configures the source tree into FOLDER with
# the options (a library switched off) and builds wyr_host and its two libraries there, the
# logs in the folder LOGS; shows the log and fails when either step fails. $CXX: the compiler.
build_host_without() {
  local folder=$1 logs=$2 source_dir
  shift 2
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  cmake -S "$source_dir" -B "$folder" -G Ninja "$@" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="${CXX:-c++}" -DCMAKE_MESSAGE_LOG_LEVEL=WARNING > "$logs/configure.log" 2>&1 ||
    { cat "$logs/configure.log"; echo "FAIL - configure"; return 1; }
  cmake --build "$folder" --target wyr_host > "$logs/build.log" 2>&1 ||
    { cat "$logs/build.log"; echo "FAIL - build"; return 1; }
}

# start_serving PORT OUTPUT COMMAND...: starts COMMAND in the background with its output in
# OUTPUT, its pid in $pid, and waits until it answers on PORT. Fails when it exits first or
# has not answered within 15 s (the sanitizer build starts slowly).
start_serving() {
  local port=$1 out=$2
  shift 2
  "$@" > "$out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$1 exited early:"; cat "$out"; pid=; return 1; }
    sleep 0.05
  done
  echo "$1 does not answer on port $port"
  return 1
}

# stop_serving SIGNAL: sends SIGNAL to $pid and fails unless it exits with status 0 within 15 s.
stop_serving() {
  local status=0
  kill -"$1" "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then echo "still running 15 s after SIG$1"; return 1; fi
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || { echo "exited with $status after SIG$1"; return 1; }
}

# Kills what start_serving left running; for an EXIT trap.
kill_serving() {
  if [ -n "${pid:-}" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=; fi
}
