#!/usr/bin/env bash
# Two builds of wyr_host side by side, for a change's before and after: one download of the big
# file (MB/s) and a 1 KiB GET while 1 and 4 curls download it at full speed (bench/busy_clients.py),
# the two servers alternating round by round on the same CPU, the clients on others. Prints
# each figure's median per build and the ratio after/before.
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
# BENCH_SERVER_CPU (default 1), BENCH_CLIENT_CPUS (default 2-(cores-1)), BENCH_PORT_BASE
# (default 18300; ports +21 and +22), BENCH_BIG_MIB (default 1024).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
before=${1:?usage: compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
after=${2:?usage: compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]}
rounds=${3:-8}
server_cpu=${BENCH_SERVER_CPU:-1}
client_cpus=${BENCH_CLIENT_CPUS:-2-$(($(nproc) - 1))}
first_client=${client_cpus%%-*}
base=${BENCH_PORT_BASE:-18300}
corpus=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$corpus"
}
trap cleanup EXIT
head -c $((${BENCH_BIG_MIB:-1024} << 20)) /dev/urandom >"$corpus/big.bin"
head -c 1024 /dev/urandom >"$corpus/file1k.bin"
cat "$corpus/big.bin" >/dev/null

declare -A port=([before]=$((base + 21)) [after]=$((base + 22)))
declare -A build=([before]=$before [after]=$after)
for b in before after; do
  taskset -c "$server_cpu" "${build[$b]}/wyr_host" --quiet --port "${port[$b]}" "$corpus" >/dev/null 2>&1 &
  pids+=($!)
done
sleep 1

samples=$(mktemp)
for ((r = 1; r <= rounds; r++)); do
  order=(before after)
  ((r % 2 == 0)) && order=(after before)
  for b in "${order[@]}"; do
    mbps=$(taskset -c "$first_client" curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:${port[$b]}/big.bin")
    echo "$b download_mbps $(awk -v v="$mbps" 'BEGIN { printf "%.0f", v / 1e6 }')" >>"$samples"
    for n in 1 4; do
      taskset -c "$client_cpus" python3 "$HERE/busy_clients.py" --port "${port[$b]}" --download /big.bin \
        --small /file1k.bin --downloads "$n" --samples 100 |
        awk -v b="$b" -v n="$n" '/^RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                                             printf "%s added_ms_%d %.3f\n", b, n, v["busy_ms"] - v["idle_ms"] }' >>"$samples"
    done
  done
done
python3 - "$samples" "$rounds" <<'EOF'
import collections, statistics, sys
values = collections.defaultdict(list)
for line in open(sys.argv[1]):
    build, figure, value = line.split()
    values[(figure, build)].append(float(value))
print(f"{sys.argv[2]} rounds, medians (min-max):")
for figure in ("download_mbps", "added_ms_1", "added_ms_4"):
    cells = []
    for build in ("before", "after"):
        v = values[(figure, build)]
        text = "{:.0f}" if figure.endswith("mbps") else "{:.3f}"
        cells.append(f"{build} " + text.format(statistics.median(v)) +
                     " (" + text.format(min(v)) + "-" + text.format(max(v)) + ")")
    ratio = statistics.median(values[(figure, "after")]) / statistics.median(values[(figure, "before")])
    print(f"  {figure}: " + ", ".join(cells) + f", after/before {ratio:.2f}")
EOF
rm -f "$samples"
