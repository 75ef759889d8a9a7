#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs each libFuzzer target of build/fuzz for SECONDS, JOBS of them side by side, from the seeds
# in fuzz/corpus/NAME; what a target finds goes to build/fuzz/corpus/NAME, a crashing input to
# build/fuzz/crash-NAME-*. Each target's log is build/fuzz/NAME.log; a failing target's tail is
# shown and the run fails once every target has ended.
# Usage: run-fuzzers.sh SECONDS JOBS TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=$1
jobs=$2
shift 2

run_one() {
  local t=$1 seconds=$2
  mkdir -p "build/fuzz/corpus/$t"
  if ! "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/crash-$t-" \
      "build/fuzz/corpus/$t" "fuzz/corpus/$t" 2>"build/fuzz/$t.log"; then
    echo "== fuzz_$t FAILED"
    tail -40 "build/fuzz/$t.log"
    return 1
  fi
  echo "== fuzz_$t ran $seconds s: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' \
    "build/fuzz/$t.log" | tr -s ' \n' ' ')"
}
export -f run_one

printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
