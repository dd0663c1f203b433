#!/usr/bin/env bash
# What `cmake --install` gives an embedder, used as one would: the build is installed into a
# temporary prefix, which must hold exactly the two libraries (with their SONAMEs), the five
# public headers (each compiling on its own with nothing but -I<prefix>/include), wyr_host,
# its icons, wyr.pc and the CMake package. The smallest example, which the embedding guide
# shows whole (as it does poll_host), is built out of the tree against the prefix both ways
# (pkg-config, and examples/CMakeLists.txt through find_package(wyr)) and put through the
# examples test; the installed wyr_host serves a file and its icons from the prefix's own
# libraries; and an icon beside a program comes before the installed one.
#
#   WYR_BUILD_DIR=build WYR_VERSION=0.13.0 [CXX=c++] [WYR_SANITIZE_FLAGS=...] bash tests/e2e/install_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/serving.sh"
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${WYR_BUILD_DIR:-build}" && pwd)
version=${WYR_VERSION:?the version the build carries}
soversion=${version%.*}
cxx=${CXX:-c++}
# In the sanitizer build the libraries need the sanitizer runtime in the program too.
sanitize=${WYR_SANITIZE_FLAGS:-}
for tool in pkg-config readelf curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (.ci/deps installs it)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wyr-install-XXXXXX")
trap 'kill_serving; rm -rf "$work"' EXIT
prefix="$work/prefix"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

fail() { echo "FAIL - $*"; exit 1; }

# ---- the install and what it holds
cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
(cd "$prefix" && find . ! -type d | sed 's|^\./||; s|wyrTargets-[a-z]*\.cmake|wyrTargets-<config>.cmake|' | sort) > "$work/files"
cat > "$work/expected" <<EOF
bin/wyr_host
include/wyr/debug_output.h
include/wyr/message_loop.h
include/wyr/wyr_access.h
include/wyr/wyr_api.h
include/wyr/wyr_limits.h
include/wyr/wyr_tls.h
lib/cmake/wyr/wyrConfig.cmake
lib/cmake/wyr/wyrConfigVersion.cmake
lib/cmake/wyr/wyrTargets-<config>.cmake
lib/cmake/wyr/wyrTargets.cmake
lib/libwyr_api.so
lib/libwyr_api.so.$soversion
lib/libwyr_api.so.$version
lib/libwyr_platform.so
lib/libwyr_platform.so.$soversion
lib/libwyr_platform.so.$version
lib/pkgconfig/wyr.pc
share/wyr/WyrSvrAdmin/Blank.gif
share/wyr/WyrSvrAdmin/File.gif
share/wyr/WyrSvrAdmin/Folder.gif
share/wyr/WyrSvrAdmin/Prev.gif
EOF
diff -u "$work/expected" "$work/files" || fail "the prefix holds other files than these (diff above)"
echo "ok - the prefix holds the libraries, the five headers, wyr_host, its icons, wyr.pc and the CMake package"

dynamic() { readelf -d "$1" | sed -n "s/.*($2) *[^[]*\[\(.*\)\]$/\1/p"; }
for library in wyr_api wyr_platform; do
  [ "$(readlink "$prefix/lib/lib$library.so")" = "lib$library.so.$soversion" ] || fail "lib$library.so is no link to its SONAME"
  [ "$(readlink "$prefix/lib/lib$library.so.$soversion")" = "lib$library.so.$version" ] || fail "lib$library.so.$soversion is no link to the file"
  [ "$(dynamic "$prefix/lib/lib$library.so.$version" SONAME)" = "lib$library.so.$soversion" ] || fail "lib$library has no SONAME lib$library.so.$soversion"
done
[ "$(dynamic "$prefix/bin/wyr_host" RUNPATH)" = '$ORIGIN/../lib' ] || fail "wyr_host's RUNPATH is $(dynamic "$prefix/bin/wyr_host" RUNPATH)"
[ "$(dynamic "$prefix/lib/libwyr_api.so.$version" RUNPATH)" = '$ORIGIN' ] || fail "libwyr_api's RUNPATH is $(dynamic "$prefix/lib/libwyr_api.so.$version" RUNPATH)"
echo "ok - the libraries carry SONAME lib*.so.$soversion, wyr_host finds them through \$ORIGIN/../lib"

for header in wyr_api wyr_limits wyr_access message_loop debug_output; do
  echo "#include <wyr/$header.h>" | "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
    -I"$prefix/include" -x c++ - || fail "<wyr/$header.h> does not compile on its own"
done
echo "ok - each installed header compiles on its own with -I<prefix>/include"

# ---- the smallest example, built out of the tree both ways: the program the guide shows
for example in plain_host.cpp poll_host.cpp; do
  awk -v marker="<!-- examples/$example -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$source_dir/docs/embedding.md" > "$work/guide-$example"
  diff -u "$source_dir/examples/$example" "$work/guide-$example" ||
    fail "docs/embedding.md shows another $example than examples/$example (diff above)"
done
echo "ok - docs/embedding.md shows examples/plain_host.cpp and poll_host.cpp as they are"

mkdir -p "$work/pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086  # pkg-config's flags are words, as on a command line
"$cxx" -std=c++20 $sanitize "$source_dir/examples/plain_host.cpp" $(pkg-config --cflags --libs wyr) \
  -Wl,-rpath,"$(pkg-config --variable=libdir wyr)" -o "$work/pkg-config/plain_host" || fail "pkg-config build"
unset PKG_CONFIG_PATH
echo "ok - plain_host builds with pkg-config --cflags --libs wyr"

cmake -S "$source_dir/examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" > "$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" --target plain_host >> "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(wyr) build"; }
echo "ok - plain_host builds with examples/CMakeLists.txt through find_package(wyr)"

# Neither lies beside icons: the module finds the installed ones.
bash "$here/examples_test.sh" "$work/pkg-config/plain_host" "$work/cmake/plain_host" | sed 's/^/    /'

# ---- the installed host, from the prefix's libraries
mkdir -p "$work/shared"
printf 'installed\n' > "$work/shared/a.txt"
port=$(free_port)
start_serving "$port" "$work/host.out" "$prefix/bin/wyr_host" --quiet --port "$port" "$work/shared" || fail "installed wyr_host"
grep -q " $prefix/lib/libwyr_api.so.$version\$" "/proc/$pid/maps" || fail "wyr_host did not load the installed libwyr_api"
[ "$(curl -s --max-time 5 "http://127.0.0.1:$port/a.txt")" = installed ] || fail "the installed host does not serve a.txt"
for icon in Blank File Folder Prev; do
  curl -s --max-time 5 -o "$work/icon" "http://127.0.0.1:$port/WyrSvrAdmin/$icon.gif"
  cmp -s "$work/icon" "$source_dir/host/icons/$icon.gif" || fail "the installed host does not serve $icon.gif"
done
code=$(curl -s --path-as-is -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/WyrSvrAdmin/../../lib/pkgconfig/wyr.pc")
[ "$code" = 400 ] || fail "a path out of the installed icons' folder answered $code, not 400"
stop_serving TERM || { cat "$work/host.out"; fail "installed wyr_host on SIGTERM"; }
echo "ok - the installed wyr_host serves a file and the icons from $prefix/share/wyr/WyrSvrAdmin, nothing beside them"

# ---- an icons folder beside the program comes first
mkdir -p "$work/cmake/WyrSvrAdmin"
printf 'beside\n' > "$work/cmake/WyrSvrAdmin/File.gif"
port=$(free_port)
start_serving "$port" "$work/example.out" "$work/cmake/plain_host" "$port" "$work/shared" || fail "plain_host"
[ "$(curl -s --max-time 5 "http://127.0.0.1:$port/WyrSvrAdmin/File.gif")" = beside ] || fail "the icon beside the program was not taken"
stop_serving TERM || fail "plain_host on SIGTERM"
echo "ok - icons beside the program come before the installed ones"
