#!/usr/bin/env bash
# A build configured without the crypt library (-DWYR_CRYPT=OFF, as on a machine without
# libcrypt-dev): wyr_host builds and serves, and --auth and --hash-password say they are not
# built in, exit with status 1 and start nothing. Only the host and its two libraries are
# built, into a folder of the build's own.
#
#   WYR_BUILD_DIR=build [CXX=c++] bash tests/e2e/without_crypt_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serving.sh"
build=$(cd "${WYR_BUILD_DIR:-build}" && pwd)
plain=$build/without-crypt
work=$(mktemp -d "${TMPDIR:-/tmp}/wyr-without-crypt-XXXXXX")
trap 'kill_serving; rm -rf "$work"' EXIT

fail() { echo "FAIL - $*"; exit 1; }

build_host_without "$plain" "$work" -DWYR_CRYPT=OFF || exit 1
if nm -D "$plain/libwyr_api.so" | grep -q ' U crypt'; then fail "libwyr_api.so still uses the crypt library"; fi
echo "ok - configured with WYR_CRYPT=OFF, wyr_host builds without the crypt library"

mkdir -p "$work/share"
printf 'hello\n' > "$work/share/a.txt"
printf 'ann:$6$XZ3OWKbXdGB2M4lY$YN7v.CCgaGcoAycHUt8Dcl4vGwfN1I8VmYkHpm3DpkEXjP/mJ7W/TM80YDSnYZsbN3Gx06eTJ/Ii5Rv7OihI1.\n' > "$work/users"
# expect_refusal MESSAGE ARGUMENT...: status 1, the message alone on standard error.
expect_refusal() {
  local message=$1 status=0
  shift
  "$plain/wyr_host" "$@" < /dev/null > "$work/out" 2> "$work/err" || status=$?
  [ "$status" = 1 ] || fail "wyr_host $* exited with $status"
  [ "$(cat "$work/err")" = "wyr_host: $message" ] || fail "wyr_host $* said: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "wyr_host $* printed: $(cat "$work/out")"
}
expect_refusal "--auth is not built in: this wyr_host was built without libcrypt; install libcrypt-dev and build again, or start without --auth" \
  --auth "$work/users" -p "$(free_port)" "$work/share"
echo "ok - --auth says it is not built in and starts nothing"
echo 'open sesame' > "$work/password"
status=0
"$plain/wyr_host" --hash-password ann < "$work/password" > "$work/out" 2> "$work/err" || status=$?
[ "$status" = 1 ] && [ ! -s "$work/out" ] &&
  [ "$(cat "$work/err")" = "wyr_host: --hash-password is not built in: this wyr_host was built without libcrypt; install libcrypt-dev and build again" ] ||
  fail "--hash-password: status $status, said: $(cat "$work/err")"
echo "ok - --hash-password says it is not built in and prints nothing"

port=$(free_port)
start_serving "$port" "$work/serve.log" "$plain/wyr_host" -q -p "$port" "$work/share"
[ "$(curl -s "http://127.0.0.1:$port/a.txt")" = hello ] || fail "serves nothing without --auth"
stop_serving TERM
echo "ok - without --auth it serves as any build does"
