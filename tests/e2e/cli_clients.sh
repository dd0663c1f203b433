#!/usr/bin/env bash
# Command-line clients against the built wyr_host on a free loopback port: curl and wget
# download byte-exact (a 200 MiB file among them), curl -C -, wget -c and aria2c -c resume a
# cut-off download byte-exact, curl and wget fetch two URLs over one connection, curl -z gets 304 for an unchanged file,
# curl -F uploads byte-exact and replaces a file of the same name, names holding ";" stay
# apart, python3 requests uploads with a text field first, curl -f and requests see a refused
# upload fail, python3's http.client reads a listing page and follows its links, rclone, lftp
# and wget -r mirror a folder tree with awkward names exactly ("\" in a name among them, which
# curl and wget also fetch from its link), w3m and lynx show a listing's names and nothing of
# its style, and the root page's form and nothing of its script, and make run shares a folder
# with uploads on and ends plainly; over HTTPS with a certificate made at start, curl and wget
# trust exactly the one whose fingerprint the host printed and download, fetch a range and
# upload byte-exact, and a plain request on that port is told to use https://.
#
#   WYR_BUILD_DIR=build bash tests/e2e/cli_clients.sh
set -euo pipefail

build=$(cd "${WYR_BUILD_DIR:-${1:-build}}" && pwd)
host="$build/wyr_host"
[ -x "$host" ] || { echo "no $host: build first"; exit 1; }
for tool in curl wget aria2c python3 sha256sum rclone lftp w3m lynx openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (.ci/run installs it)"; exit 1; }
done

free_port=$(cd "$(dirname "$0")" && pwd)/free_port.py
work=$(mktemp -d "${TMPDIR:-/tmp}/wyr-cli-XXXXXX")
host_pid=
tls_pid=
cleanup() {
  for pid in $host_pid $tls_pid; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
step() {  # step NAME COMMAND...: runs the command, prints the outcome
  local name=$1; shift
  local out
  if out=$("$@" 2>&1); then
    passed=$((passed + 1)); echo "ok - $name"
  else
    failed=$((failed + 1)); echo "FAIL - $name"; printf '%s\n' "$out" | sed 's/^/    /'
  fi
}
sha() { sha256sum | cut -d' ' -f1; }

# ---- fixture: a 200 MiB file, sparse with random blocks and an odd length, a small file
# in a folder with a space, an upload folder
shared="$work/shared"
mkdir -p "$shared/sub dir" "$shared/uploads"
big="$shared/big.bin"
truncate -s $((200 * 1024 * 1024 + 7)) "$big"
for mib in 0 37 99 150 199; do
  head -c 1048576 /dev/urandom | dd of="$big" bs=1M seek=$mib conv=notrunc status=none
done
big_sha=$(sha < "$big")
printf 'small file\r\nwith CRLF and a NUL \0 inside\n' > "$shared/sub dir/small file.txt"
# A tree to mirror: nested folders, names with spaces, "#", "%", ";" and letters beyond
# ASCII, and hidden entries that no mirror may hold.
tree="$shared/tree"
mkdir -p "$tree/sub dir/deeper #2" "$tree/café ünï" "$tree/100% ; done" "$tree/.git"
echo one > "$tree/a b.txt"
echo hash > "$tree/x#y.txt"
echo percent > "$tree/100%.txt"
echo semicolon > "$tree/semi;colon.txt"
echo greek > "$tree/Ελληνικά.txt"
echo japanese > "$tree/café ünï/日本語 ファイル.txt"
echo deep > "$tree/sub dir/deeper #2/deep file.txt"
echo both > "$tree/100% ; done/x;y 50%.txt"
echo backslash > "$tree/back\\slash.txt"  # "\" is a byte of a name here
echo inner backslash > "$tree/sub dir/a\\..\\b.txt"
head -c 300000 /dev/urandom > "$tree/sub dir/random.bin"
echo hidden > "$tree/.hidden.txt"
echo hidden > "$tree/.git/config"
echo hidden > "$tree/sub dir/.also hidden"
visible="$work/visible"  # what a mirror must hold
cp -a "$tree" "$visible"
find "$visible" -name '.*' -prune -exec rm -rf {} +

port=$(python3 "$free_port")
base="http://127.0.0.1:$port"
"$host" --port "$port" --upload-dir uploads "$shared" > "$work/host.out" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "$base/" && break
  kill -0 "$host_pid" 2>/dev/null || { cat "$work/host.out"; exit 1; }
  sleep 0.05
done

curl_big() { [ "$(curl -sS --fail "$base/big.bin" | sha)" = "$big_sha" ]; }
wget_big() { [ "$(wget -q -O - "$base/big.bin" | sha)" = "$big_sha" ]; }
wget_small() {
  wget -q -O "$work/small" "$base/sub%20dir/small%20file.txt"
  cmp "$work/small" "$shared/sub dir/small file.txt"
}
curl_small() { cmp <(curl -sS --fail "$base/sub%20dir/small%20file.txt") "$shared/sub dir/small file.txt"; }
step "curl downloads the 200 MiB file byte-exact (sha256)" curl_big
step "wget downloads the 200 MiB file byte-exact (sha256)" wget_big
step "curl downloads a file in a folder with a space byte-exact" curl_small
step "wget downloads a file in a folder with a space byte-exact" wget_small

# Two URLs in one command go over one connection, each answered byte-exact.
two_urls_curl() {
  curl -sS --fail -v -o "$work/two-1" -o "$work/two-2" "$base/sub%20dir/small%20file.txt" "$base/tree/a%20b.txt" \
    2> "$work/two-curl.log"
  grep -q 'Re-using existing connection' "$work/two-curl.log" || { echo "a new connection:"; cat "$work/two-curl.log"; return 1; }
  cmp "$work/two-1" "$shared/sub dir/small file.txt" && cmp "$work/two-2" "$tree/a b.txt"
}
two_urls_wget() {
  rm -rf "$work/two-wget"
  wget -d -P "$work/two-wget" "$base/sub%20dir/small%20file.txt" "$base/tree/a%20b.txt" 2> "$work/two-wget.log"
  grep -q 'Reusing existing connection' "$work/two-wget.log" || { echo "a new connection:"; tail -30 "$work/two-wget.log"; return 1; }
  cmp "$work/two-wget/small file.txt" "$shared/sub dir/small file.txt" && cmp "$work/two-wget/a b.txt" "$tree/a b.txt"
}
step "curl fetching two URLs reuses its connection" two_urls_curl
step "wget fetching two URLs reuses its connection" two_urls_wget

not_modified() {
  local code
  code=$(curl -s -o "$work/304body" -w '%{http_code}' -z "$big" "$base/big.bin")
  [ "$code" = 304 ] || { echo "answered $code"; return 1; }
  [ ! -s "$work/304body" ] || { echo "304 came with a body"; return 1; }
}
modified_since_older() {
  touch -d '@1000000000' "$work/older"   # 2001: the file changed after this
  local code
  code=$(curl -s -o "$work/200body" -w '%{http_code}' -z "$work/older" "$base/sub%20dir/small%20file.txt")
  [ "$code" = 200 ] || { echo "answered $code"; return 1; }
  cmp "$work/200body" "$shared/sub dir/small file.txt"
}
# A download cut off at an odd offset by the client, as a dropped connection leaves it, then
# resumed: each client must ask for the rest only (206) and end up with the file byte-exact.
cut_off() {  # cut_off FILE: the first 150 MiB + 3 bytes of big.bin, fetched and then dropped
  curl -sS "$base/big.bin" 2>/dev/null | head -c $((150 * 1024 * 1024 + 3)) > "$1" || true
  [ "$(stat -c %s "$1")" = $((150 * 1024 * 1024 + 3)) ] || { echo "the cut-off copy holds $(stat -c %s "$1") bytes"; return 1; }
}
resumed() {  # resumed FILE LOG: byte-exact, and the log shows a partial answer
  [ "$(sha < "$1")" = "$big_sha" ] || { echo "the resumed file differs"; return 1; }
  grep -q 'HTTP/1.0 206 Partial Content' "$2" || { echo "no 206 in:"; cat "$2"; return 1; }
}
resume_curl() {
  cut_off "$work/resume-curl"
  curl -sS --fail -C - -v -o "$work/resume-curl" "$base/big.bin" 2> "$work/resume-curl.log"
  resumed "$work/resume-curl" "$work/resume-curl.log"
}
resume_wget() {
  cut_off "$work/resume-wget"
  wget -nv -c -S -O "$work/resume-wget" "$base/big.bin" 2> "$work/resume-wget.log"
  resumed "$work/resume-wget" "$work/resume-wget.log"
}
resume_aria2c() {
  mkdir -p "$work/aria2c"
  cut_off "$work/aria2c/big.bin"
  aria2c -c -q --file-allocation=none --log="$work/aria2c.log" --log-level=info -d "$work/aria2c" -o big.bin \
    "$base/big.bin"
  resumed "$work/aria2c/big.bin" "$work/aria2c.log"
}
step "curl -C - resumes a cut-off download of the 200 MiB file byte-exact" resume_curl
step "wget -c resumes a cut-off download of the 200 MiB file byte-exact" resume_wget
step "aria2c -c resumes a cut-off download of the 200 MiB file byte-exact" resume_aria2c

step "curl -z on an unchanged file gets 304 and no body" not_modified
step "curl -z with an older date gets 200 and the file" modified_since_older

upload() {  # upload SOURCE NAME
  local answer
  answer=$(curl -sS -F "filetoupload=@$1;filename=$2" "$base/f2.htm")
  grep -q 'File is uploaded successfully!' <<<"$answer" || { echo "answer: $answer"; return 1; }
  cmp "$1" "$shared/uploads/$2"
}
upload_new() {
  head -c $((5 * 1024 * 1024 + 3)) /dev/urandom > "$work/first.bin"
  upload "$work/first.bin" "up load.bin"
}
upload_replace() {
  head -c 70000 /dev/urandom > "$work/second.bin"
  upload "$work/second.bin" "up load.bin"
  local names
  names=$(ls -A "$shared/uploads")
  [ "$names" = "up load.bin" ] || { echo "upload folder holds: $names"; return 1; }
}
step "curl -F uploads 5 MiB of random bytes byte-exact" upload_new
step "curl -F with the same name replaces the stored file, leaving nothing else" upload_replace

upload_semicolon_names() {  # names that differ only after a ";" are two files
  local name
  for name in "report; draft.txt" "report; final.txt"; do
    printf '%s\n' "$name" > "$work/report"
    curl -sS -F "filetoupload=@$work/report;filename=\"$name\"" "$base/f2.htm" | grep 'File is uploaded successfully!' > /dev/null
    cmp "$work/report" "$shared/uploads/$name"
  done
}
step "curl -F with names holding \";\" stores each under its whole name" upload_semicolon_names

requests_text_field_first() {  # requests sends data= before files=
  python3 - "$base" "$shared/uploads" <<'EOF'
import os, sys
import requests

base, uploads = sys.argv[1], sys.argv[2]
name, content = "naïve ☕ 日本.bin", os.urandom(100000)
answer = requests.post(base + "/f2.htm", data={"note": "a text field"}, files={"filetoupload": (name, content)},
                       timeout=10)
assert "File is uploaded successfully!" in answer.text, answer.text
with open(os.path.join(uploads, name), "rb") as f:
    assert f.read() == content, "stored bytes differ"
EOF
}
step "python3 requests with a text field before the file stores it under its name" requests_text_field_first

refused_upload_fails() {  # scripts see a refused upload as the failure it is
  local status=0
  curl -sS -f -o /dev/null -F "filetoupload=@$work/second.bin;filename=.profile" "$base/f2.htm" 2>/dev/null || status=$?
  [ "$status" = 22 ] || { echo "curl -f ended with status $status"; return 1; }
  [ ! -e "$shared/uploads/.profile" ] || { echo "the refused name was stored"; return 1; }
  python3 - "$base" <<'EOF'
import sys
import requests

answer = requests.post(sys.argv[1] + "/f2.htm", timeout=10,
                       files=[("filetoupload", ("kept.txt", b"kept")), ("filetoupload", (".env", b"SECRET=1"))])
try:
    answer.raise_for_status()
except requests.HTTPError:
    assert answer.status_code == 400, answer.status_code
    assert "<li>Stored as kept.txt</li>" in answer.text and "<li>Not stored: .env: name refused</li>" in answer.text, answer.text
else:
    raise AssertionError("raise_for_status took a refused upload for a success")
EOF
  cmp <(printf kept) "$shared/uploads/kept.txt" && [ ! -e "$shared/uploads/.env" ]
}
step "curl -f and requests' raise_for_status see a refused upload fail; the file beside it is stored" refused_upload_fails

mirror_rclone() {
  : > "$work/rclone.conf"  # no remotes of its own: the remote is given on the command line
  rclone copy --config "$work/rclone.conf" --http-url "$base/tree/" :http: "$work/rclone"
  diff -r "$visible" "$work/rclone"
}
# Named as "rclone copy :http:Documents" names it, without the folder's "/": the redirect
# tells rclone it is a folder, not a file.
mirror_rclone_without_slash() {
  : > "$work/rclone.conf"
  rclone copy --config "$work/rclone.conf" --http-url "$base/" :http:tree "$work/rclone-named"
  diff -r "$visible" "$work/rclone-named"
}
mirror_lftp() {
  lftp -c "set cmd:interactive false; open $base/tree/; mirror . '$work/lftp'"
  diff -r "$visible" "$work/lftp"
}
# Started from the folder's link as the root page gives it; -np keeps wget below it. wget
# saves each listing page as index.html.
mirror_wget() {
  local link
  link=$(curl -sS "$base/" | grep -o 'href="/tree[^"]*"' | cut -d'"' -f2)
  [ "$link" = /tree/ ] || { echo "the root page links the tree as: $link"; return 1; }
  wget -q -r -np -nH --cut-dirs=1 -e robots=off --restrict-file-names=nocontrol -P "$work/wget" "$base$link"
  find "$work/wget" -name index.html -delete
  diff -r "$visible" "$work/wget"
}
# The link of a name with "\" as the listing gives it, followed as it stands.
backslash_link() {
  local link
  link=$(curl -sS "$base/tree/" | grep -o 'href="/tree/back[^"]*"' | cut -d'"' -f2)
  [ "$link" = '/tree/back%5Cslash.txt' ] || { echo "the listing links it as: $link"; return 1; }
  echo "$base$link"
}
backslash_curl() {
  local url
  url=$(backslash_link) || { echo "$url"; return 1; }
  cmp <(curl -sS --fail "$url") "$tree/back\\slash.txt"
}
backslash_wget() {
  local url
  url=$(backslash_link) || { echo "$url"; return 1; }
  wget -q -O "$work/backslash" "$url"
  cmp "$work/backslash" "$tree/back\\slash.txt"
}
step "curl fetches a name holding \"\\\" from its link" backslash_curl
step "wget fetches a name holding \"\\\" from its link" backslash_wget

step "rclone's http backend mirrors the tree exactly, hidden entries left out" mirror_rclone
step "rclone copies a folder named without its \"/\" as the folder" mirror_rclone_without_slash
step "lftp mirror copies the tree exactly, hidden entries left out" mirror_lftp
step "wget -r -np from a folder link mirrors that folder exactly and nothing above it" mirror_wget

text_browsers() {  # a rendered page, not its source
  local browser out name
  for browser in "w3m -dump -O UTF-8" "lynx -dump -nolist -display_charset=utf-8"; do
    out=$($browser "$base/tree/")
    for name in "sub dir" "café ünï" "100% ; done" "a b.txt" "x#y.txt" "100%.txt" "semi;colon.txt" "Ελληνικά.txt"; do
      grep -qF " $name" <<<"$out" || { echo "$browser shows no $name:"; echo "$out"; return 1; }
    done
    if grep -qE '<a |\.hidden|\.git|@media|\{|viewport|<title' <<<"$out"; then echo "$browser shows:"; echo "$out"; return 1; fi
  done
}
step "w3m -dump and lynx -dump show the listing's names" text_browsers

text_browsers_root_form() {  # the form as it always was; nothing of its script or style
  local browser out
  for browser in "w3m -dump -O UTF-8" "lynx -dump -nolist -display_charset=utf-8"; do
    out=$($browser "$base/")
    grep -qF "File to upload:" <<<"$out" && grep -qF "UploadNow" <<<"$out" ||
      { echo "$browser shows no upload form:"; echo "$out"; return 1; }
    if grep -qE 'function|wyr-|XMLHttpRequest|[{}]' <<<"$out"; then echo "$browser shows:"; echo "$out"; return 1; fi
  done
}
step "w3m -dump and lynx -dump show the root page's upload form and nothing of its script" text_browsers_root_form

listing_links() {
  python3 - "$port" "$shared" <<'EOF'
import http.client, sys, urllib.parse
from html.parser import HTMLParser

port, shared = int(sys.argv[1]), sys.argv[2]

class Links(HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs = []
    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.append(dict(attrs).get("href"))

def get(path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp, body

resp, body = get("/")
assert resp.status == 200, resp.status
assert resp.version == 10, f"HTTP version {resp.version}"
links = Links()
links.feed(body.decode("latin-1"))
expected = {"/big.bin", "/sub%20dir/", "/uploads/"}
assert expected <= set(links.hrefs), f"links {links.hrefs}"

resp, body = get("/sub%20dir/")
links = Links()
links.feed(body.decode("latin-1"))
files = [h for h in links.hrefs if h.endswith(".txt")]
assert files == ["/sub%20dir/small%20file.txt"], f"links {links.hrefs}"
resp, body = get(files[0])
with open(shared + urllib.parse.unquote(files[0]), "rb") as f:
    assert body == f.read(), "followed link gave other bytes"
EOF
}
step "python3 http.client reads the listing and follows its links" listing_links

# ---- HTTPS with a certificate made at start: the certificate served is the one whose
# fingerprint the host printed, and curl and wget that trust exactly it (and check the name
# they were given against it) download byte-exact, a range and an upload go through, and a
# plain http:// request on the port is told where to go
tls_port=$(python3 "$free_port")
tls_base="https://127.0.0.1:$tls_port"
mkdir -p "$shared/tls-in"
"$host" --port "$tls_port" --tls-self-signed --upload-dir tls-in "$shared" > "$work/tls-host.out" 2>&1 &
tls_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$tls_port/" && break
  kill -0 "$tls_pid" 2>/dev/null || break
  sleep 0.05
done
if ! kill -0 "$tls_pid" 2>/dev/null && grep -q 'HTTPS is not built in' "$work/tls-host.out"; then
  echo "skip - HTTPS: this wyr_host was built without OpenSSL"
  tls_pid=
elif ! kill -0 "$tls_pid" 2>/dev/null; then
  cat "$work/tls-host.out"
  exit 1
else
  served="$work/served.pem"
  openssl s_client -connect "127.0.0.1:$tls_port" < /dev/null 2> /dev/null | openssl x509 -outform PEM > "$served"
  printed_fingerprint() {
    local printed served_print
    printed=$(grep -A1 'go on only where they show this SHA-256 fingerprint:' "$work/tls-host.out" | tail -n 1 | tr -d ' ')
    served_print=$(openssl x509 -in "$served" -noout -fingerprint -sha256 | sed 's/.*=//')
    [ -n "$printed" ] && [ "$printed" = "$served_print" ] || { echo "printed '$printed', served '$served_print'"; return 1; }
    grep -q "^Serving $shared at https://" "$work/tls-host.out" || { cat "$work/tls-host.out"; return 1; }
  }
  tls_curl_big() { [ "$(curl -sS --fail --cacert "$served" "$tls_base/big.bin" | sha)" = "$big_sha" ]; }
  tls_wget_big() { [ "$(wget -q --ca-certificate="$served" -O - "$tls_base/big.bin" | sha)" = "$big_sha" ]; }
  tls_by_name() {
    local page  # read whole first: grep -q leaving early would fail curl's write
    page=$(curl -sS --fail --cacert "$served" "https://localhost:$tls_port/") &&
      grep -q 'small file.txt\|sub%20dir/' <<<"$page" || { echo "no listing by the name localhost"; return 1; }
  }
  tls_unknown_certificate() {
    local status=0
    curl -sS -o /dev/null "$tls_base/" 2> /dev/null || status=$?
    [ "$status" = 60 ] || { echo "curl ended with $status, not 60 (certificate not trusted)"; return 1; }
  }
  tls_range() {
    cmp <(curl -sS --fail --cacert "$served" -r 1000000-1999999 "$tls_base/big.bin") \
        <(tail -c +1000001 "$big" | head -c 1000000)
  }
  tls_upload() {
    head -c 3000000 /dev/urandom > "$work/tls-up.bin"
    curl -sS --fail --cacert "$served" -F "filetoupload=@$work/tls-up.bin" "$tls_base/f2.htm" |
      grep 'File is uploaded successfully!' > /dev/null || { echo "the upload failed"; return 1; }
    cmp "$work/tls-up.bin" "$shared/tls-in/tls-up.bin"
  }
  tls_plain_request() {
    local answer
    answer=$(curl -sS -i "http://127.0.0.1:$tls_port/sub%20dir/")
    grep -q '^HTTP/1.0 400 Bad Request' <<<"$answer" &&
      grep -qF "<a href=\"https://127.0.0.1:$tls_port/sub dir/\">" <<<"$answer" || { echo "$answer"; return 1; }
  }
  step "HTTPS: the certificate served has the fingerprint printed at start" printed_fingerprint
  step "HTTPS: curl trusting that certificate downloads the 200 MiB file byte-exact" tls_curl_big
  step "HTTPS: wget trusting that certificate downloads the 200 MiB file byte-exact" tls_wget_big
  step "HTTPS: the certificate holds the name localhost" tls_by_name
  step "HTTPS: curl that does not trust it refuses the certificate" tls_unknown_certificate
  step "HTTPS: curl -r gets the range byte-exact" tls_range
  step "HTTPS: curl -F uploads byte-exact" tls_upload
  step "HTTPS: a plain http:// request on the port gets a 400 page with its https:// address" tls_plain_request
  kill -TERM "$tls_pid"
  wait "$tls_pid" || true
  tls_pid=
fi

# ---- make run as a newcomer types it, in the source folder for this build (a folder whose name
# holds a space, a quote and a "$"): uploads on with
# UPLOADS=, stopped with Ctrl-C (SIGINT to its process group, as a terminal sends it); a folder
# it cannot share ends with the host's message alone, nothing of make's after it.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# make_run [COMMAND...]: runs make run with make_args through COMMAND; it takes the place of
# the (sub)shell it is called in, so that $! of `make_run ... &` is make's own.
make_run() { cd "$source_dir" && exec env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS "$@" make run BUILD="$build" "${make_args[@]}"; }
make_run_uploads() {  # (a step runs without set -e: each check returns on its own)
  local folder="$work/make run's \$HOME" out="$work/make-run.out" run_port make_pid status=0
  mkdir -p "$folder"
  run_port=$(python3 "$free_port")
  make_args=(FOLDER="$folder" UPLOADS=incoming ARGS="-p $run_port")
  make_run setsid > "$out" 2>&1 &
  make_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$run_port/" && break
    kill -0 "$make_pid" 2>/dev/null || { cat "$out"; return 1; }
    sleep 0.05
  done
  head -c 100000 /dev/urandom > "$work/via-make.bin"
  curl -sS -F "filetoupload=@$work/via-make.bin" "http://127.0.0.1:$run_port/f2.htm" |
    grep -q 'File is uploaded successfully!' || { echo "the upload failed"; return 1; }
  cmp "$work/via-make.bin" "$folder/incoming/via-make.bin" || return 1
  kill -INT -- "-$make_pid"
  wait "$make_pid" || status=$?
  [ "$status" = 130 ] || { echo "make ended with status $status after SIGINT:"; cat "$out"; return 1; }
  [[ $(head -n 1 "$out") =~ ^Serving\ "$folder"\ at\ http://[^/]+:$run_port/$ ]] &&
    grep -qxF "  uploads are written to $folder/incoming" "$out" &&
    grep -qxF "Press Ctrl-C to stop." "$out" &&
    [ "$(tail -n 1 "$out")" = "Server stopped (SIGINT)" ] &&
    ! grep -q '^make' "$out" || { echo "make run printed:"; cat "$out"; return 1; }
}
make_run_missing_folder() {
  local out status=0
  make_args=(FOLDER='~/missing')
  out=$(make_run HOME="$work" 2>&1) || status=$?
  [ "$status" != 0 ] || { echo "make run ended with status 0"; return 1; }
  [ "$out" = "wyr_host: cannot share $work/missing: there is no such folder; check the name, or share another folder" ] ||
    { echo "make run printed:"; echo "$out"; return 1; }
}
step "make run UPLOADS=incoming shares FOLDER with uploads into FOLDER/incoming; Ctrl-C stops it" make_run_uploads
step "make run with a folder that is missing ends with the host's message alone" make_run_missing_folder

echo "cli: $passed passed, $failed failed"
[ "$failed" = 0 ]
