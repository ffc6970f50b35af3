#!/bin/sh
# Runs libFuzzer targets for a bounded time each, from their corpora in fuzz/corpus/.
# Usage: fuzz/run.sh <build-dir> <seconds-per-target> [target...]
# The build directory is one configured with -DQB_FUZZ=ON and built with the target "fuzzers".
# New inputs go to <build-dir>/fuzz/work/<target>/ (the repository's corpus stays as it is);
# a crash, leak or timeout stops that target, keeps its input in <build-dir>/fuzz/findings/
# and fails the run, with the reproducer printed. Each target's figures (executions, cov:
# and ft:) are printed as libFuzzer's last status line. A single input running longer than
# QB_FUZZ_TIMEOUT seconds (default 30) counts as a hang; raise it on a machine shared so
# heavily that a niced fuzzer can wait that long for a core.
# The calendar target's store is held in memory; QB_FUZZ_DISK=1 in the environment puts it on
# disk instead (about half as fast, closer to a real run).
set -eu
build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
[ "$#" -gt 0 ] || set -- calendar_request_line ical_item cache_row request_values \
  audio_command_line sim_state_file
findings="$build/fuzz/findings"
mkdir -p "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
for target in "$@"; do
  program="$build/fuzz/fuzz_$target"
  work="$build/fuzz/work/$target"
  log="$build/fuzz/$target.log"
  mkdir -p "$work"
  # The audio helper's own diagnostic lines are left out of the log: one per command.
  { status=0
    "$program" -max_total_time="$seconds" -timeout="${QB_FUZZ_TIMEOUT:-30}" -rss_limit_mb=2560 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$findings/$target-" \
      "$work" "$here/corpus/$target" 2>&1 || status=$?
    echo "$status" >"$log.status"
  } | grep -a -v '^\[audio-tap\] ' >"$log" || true
  status=$(cat "$log.status")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  echo "$target: ${last:-no status line}"
  grep -E '^stat::number_of_executed_units' "$log" || true
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "--- $target failed (status $status); the end of its log:"
    tail -n 60 "$log"
    for input in "$findings/$target"-*; do
      [ -e "$input" ] || continue
      echo "--- reproducer $input (replay: $program $input):"
      od -A d -c "$input" | head -n 40
    done
  fi
done
exit "$failed"
