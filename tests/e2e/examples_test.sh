#!/usr/bin/env bash
# The embedding examples: each of plain_host and poll_host is started on a free loopback
# port, serves a listing page, a file and an icon of the listing to curl, then is stopped
# with a signal (SIGINT and SIGTERM both) and must exit with status 0 soon after. They
# install no debug-output sink, so nothing but their own lines may appear on their output:
# the module writes no log. The programs are the build's, or those named (the install test
# passes the ones it built against an installed wyr).
#
#   WYR_BUILD_DIR=build bash tests/e2e/examples_test.sh [PROGRAM...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serving.sh"

if [ $# -gt 0 ]; then
  programs=("$@")
else
  build=$(cd "${WYR_BUILD_DIR:-build}" && pwd)
  programs=("$build/plain_host" "$build/poll_host")
fi
icon="$here/../../host/icons/File.gif"
work=$(mktemp -d "${TMPDIR:-/tmp}/wyr-examples-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/shared/a folder"
printf 'embedded\n' > "$work/shared/a folder/hello.txt"

passed=0
failed=0
# Runs in a subshell of its own (and under `if`, where set -e does not hold: each step says
# how it fails), which kills the program it leaves running.
run_example() {  # run_example PROGRAM SIGNAL
  local program=$1 signal=$2 port code out="$work/out"
  port=$(free_port)
  start_serving "$port" "$out" "$program" "$port" "$work/shared" || return 1
  code=$(curl -s -o "$work/page" -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/")
  [ "$code" = 200 ] || { echo "root page answered $code"; return 1; }
  grep -q 'href="/a%20folder/"' "$work/page" || { echo "listing lacks the folder:"; cat "$work/page"; return 1; }
  [ "$(curl -s --max-time 5 "http://127.0.0.1:$port/a%20folder/hello.txt")" = embedded ] || { echo "file content differs"; return 1; }
  curl -s --max-time 5 -o "$work/icon" "http://127.0.0.1:$port/WyrSvrAdmin/File.gif"
  cmp -s "$work/icon" "$icon" || { echo "the listing's icon is not served"; return 1; }

  stop_serving "$signal" || { cat "$out"; return 1; }
  if grep -v -e '^serving ' -e '^stopped by signal ' "$out"; then
    echo "$program printed more than its own lines (above)"; return 1
  fi
}

for program in "${programs[@]}"; do
  for signal in INT TERM; do
    if out=$(trap kill_serving EXIT; run_example "$program" "$signal" 2>&1); then
      passed=$((passed + 1)); echo "ok - $program serves a page and exits 0 on SIG$signal"
    else
      failed=$((failed + 1)); echo "FAIL - $program serves a page and exits 0 on SIG$signal"
      printf '%s\n' "$out" | sed 's/^/    /'
    fi
  done
done

echo "examples: $passed passed, $failed failed"
[ "$failed" = 0 ]
