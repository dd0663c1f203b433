#!/usr/bin/env bash
# A build configured without OpenSSL (-DWYR_TLS=OFF, as on a machine without libssl-dev):
# wyr_host builds and serves plain HTTP, its help marks the HTTPS options, and
# --tls-self-signed and --tls-cert say HTTPS is not built in, exit with status 1 and start
# nothing. Only the host and its two libraries are built, into a folder of the build's own.
#
#   WYR_BUILD_DIR=build [CXX=c++] bash tests/e2e/without_tls_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serving.sh"
build=$(cd "${WYR_BUILD_DIR:-build}" && pwd)
plain=$build/without-tls
work=$(mktemp -d "${TMPDIR:-/tmp}/wyr-without-tls-XXXXXX")
trap 'kill_serving; rm -rf "$work"' EXIT

fail() { echo "FAIL - $*"; exit 1; }

build_host_without "$plain" "$work" -DWYR_TLS=OFF || exit 1
for library in "$plain/libwyr_platform.so" "$plain/libwyr_api.so"; do
  if readelf -d "$library" | grep -q 'NEEDED.*lib\(ssl\|crypto\)\.so'; then fail "$library still needs OpenSSL"; fi
done
echo "ok - configured with WYR_TLS=OFF, wyr_host builds without OpenSSL"

# Each of the three, its help wrapped over lines.
marked=$("$plain/wyr_host" --help | awk '/^  [- ][- ]/ && !/^      [^-]/ { tls = /^      --tls-/ } tls && /\(not built into this wyr_host\)/ { n++ } END { print n + 0 }')
[ "$marked" = 3 ] || fail "the help marks $marked HTTPS options: $("$plain/wyr_host" --help)"
echo "ok - the help marks the HTTPS options not built in"

mkdir -p "$work/share"
printf 'hello\n' > "$work/share/a.txt"
printf 'not read\n' > "$work/cert.pem"
printf 'not read\n' > "$work/key.pem"
# expect_refusal ARGUMENT...: status 1, the message alone on standard error.
expect_refusal() {
  local status=0
  "$plain/wyr_host" "$@" < /dev/null > "$work/out" 2> "$work/err" || status=$?
  [ "$status" = 1 ] || fail "wyr_host $* exited with $status"
  [ "$(cat "$work/err")" = "wyr_host: HTTPS is not built in: this wyr_host was built without OpenSSL; install libssl-dev and build again, or start without --tls-cert, --tls-key and --tls-self-signed" ] ||
    fail "wyr_host $* said: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "wyr_host $* printed: $(cat "$work/out")"
}
expect_refusal --tls-self-signed -p "$(free_port)" "$work/share"
expect_refusal --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" -p "$(free_port)" "$work/share"
echo "ok - --tls-self-signed and --tls-cert say HTTPS is not built in and start nothing"

port=$(free_port)
start_serving "$port" "$work/serve.log" "$plain/wyr_host" -q -p "$port" "$work/share"
[ "$(curl -s "http://127.0.0.1:$port/a.txt")" = hello ] || fail "serves nothing without TLS"
stop_serving TERM
echo "ok - without the TLS options it serves as any build does"
