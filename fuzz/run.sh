#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a bounded time each.
#   fuzz/run.sh BUILD_FOLDER [SECONDS]
# Each target first replays its seeds and regression inputs (fuzz/corpus/<target>/), then
# mutates them for SECONDS seconds (default 60). New inputs go to BUILD_FOLDER/corpus/<target>/,
# which later runs start from; a failing input is written to BUILD_FOLDER/crashes/ and the run
# fails. Keep such an input as a regression case by copying it into fuzz/corpus/<target>/.
# A target that passes is one line; one that fails shows the end of its log. The count of
# targets run is left in BUILD_FOLDER/passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: fuzz/run.sh BUILD_FOLDER [SECONDS]}"
seconds="${2:-60}"

failed=()
passed=0
for binary in "$build"/fuzz_*; do
  [ -x "$binary" ] || continue
  name="$(basename "$binary")"
  seeds="fuzz/corpus/$name"
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/crashes"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # -rss_limit_mb / -malloc_limit_mb: an input that makes memory grow without bound fails.
  if ! "$binary" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -malloc_limit_mb=256 -max_len=12000 -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" \
      > "$build/$name.log" 2>&1; then
    failed+=("$name")
    echo "== $name failed; the end of its log ($build/$name.log):"
    tail -n 40 "$build/$name.log"
  else
    passed=$((passed + 1))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log")
    new=$(sed -n 's/^stat::new_units_added: *//p' "$build/$name.log")
    echo "$name: ${seconds} s, ${runs:-?} inputs run, ${new:-?} new ones kept"
  fi
done
echo "$passed" > "$build/passed"
if [ "$passed" = 0 ] && [ ${#failed[@]} = 0 ]; then
  echo "no fuzz targets in $build"
  exit 1
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $build/crashes/)"
  exit 1
fi
