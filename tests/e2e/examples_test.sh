#!/usr/bin/env bash
# The embedding examples: each of plain_host and poll_host is started on a free loopback
# port, serves a listing page and a file to curl, then is stopped with a signal (SIGINT and
# SIGTERM both) and must exit with status 0 soon after. They install no debug-output sink,
# so nothing but their own lines may appear on their output: the module writes no log.
#
#   WYR_BUILD_DIR=build bash tests/e2e/examples_test.sh
set -euo pipefail

build=$(cd "${WYR_BUILD_DIR:-${1:-build}}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wyr-examples-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/shared/a folder"
printf 'embedded\n' > "$work/shared/a folder/hello.txt"

passed=0
failed=0
run_example() {  # run_example PROGRAM SIGNAL
  local program=$1 signal=$2 port code status
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$build/$program" "$port" "$work/shared" > "$work/$program.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/" && break
    kill -0 "$pid" 2>/dev/null || { echo "$program exited early:"; cat "$work/$program.out"; return 1; }
    sleep 0.05
  done
  code=$(curl -s -o "$work/page" -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/")
  [ "$code" = 200 ] || { echo "root page answered $code"; return 1; }
  grep -q 'href="/a%20folder/"' "$work/page" || { echo "listing lacks the folder:"; cat "$work/page"; return 1; }
  [ "$(curl -s --max-time 5 "http://127.0.0.1:$port/a%20folder/hello.txt")" = embedded ] || { echo "file content differs"; return 1; }

  kill -"$signal" "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then echo "$program still runs 5 s after SIG$signal"; return 1; fi
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" = 0 ] || { echo "$program exited with $status after SIG$signal"; cat "$work/$program.out"; return 1; }
  if grep -v -e '^serving ' -e '^stopped by signal ' "$work/$program.out"; then
    echo "$program printed more than its own lines (above)"; return 1
  fi
}

for program in plain_host poll_host; do
  for signal in INT TERM; do
    if out=$(run_example "$program" "$signal" 2>&1); then
      passed=$((passed + 1)); echo "ok - $program serves a page and exits 0 on SIG$signal"
    else
      failed=$((failed + 1)); echo "FAIL - $program serves a page and exits 0 on SIG$signal"
      printf '%s\n' "$out" | sed 's/^/    /'
      if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; pid=; fi
    fi
  done
done

echo "examples: $passed passed, $failed failed"
[ "$failed" = 0 ]
