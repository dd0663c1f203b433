#!/usr/bin/env bash
# Runs the ctest suite of a build folder with short output: a test that fails is shown in full
# as ctest gives it (its result line and its output), a skipped one by its result line, and
# the rest in one line at the end. The count that passed is left in BUILD_FOLDER/Testing/passed.
#   tests/run.sh BUILD_FOLDER [JOBS]
set -uo pipefail
build="${1:?usage: tests/run.sh BUILD_FOLDER [JOBS]}"
jobs="${2:-$(nproc)}"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" 2>&1 | awk -v build="$build" '
  /^Internal ctest changing into directory: / || /^Test project / { next }
  /^ +Start +[0-9]+: / { next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/ { next }
  # From the summary on, ctest repeats what was shown; it is kept for a failed run only.
  /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ { summary = $0; after = 1; blanks = 0; next }
  after { rest = rest $0 "\n"; if ($0 ~ /Total Test time \(real\)/) { time = $0; sub(/.*= */, "", time) } ; next }
  # A blank line is held until something follows it; the one before the summary goes.
  /^$/ { blanks++; next }
  { for (; blanks > 0; blanks--) print ""; print }
  END {
    if (summary == "") exit
    n = split(summary, words, " ")
    failed = words[4]; total = words[n]
    if (failed == 0 && rest !~ /Errors while running CTest/) {
      skipped = gsub(/\(Skipped\)/, "", rest)
      line = build ": " (total - skipped) " tests passed"
      if (skipped > 0) line = line ", " skipped " skipped (above)"
      print line " in " time
      print total - skipped > (build "/Testing/passed")
    } else {
      print summary
      printf "%s", rest
    }
  }'
status=("${PIPESTATUS[@]}")
[ "${status[0]}" = 0 ] && [ "${status[1]}" = 0 ]
