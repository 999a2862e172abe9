#!/bin/sh
# Runs one libFuzzer target for a fixed time on a scratch corpus, starting
# from its seeds when it has any: run_fuzzer.sh BINARY SECONDS CORPUS [SEEDS]
# SECONDS is a number, or @FILE holding one (the build's share of the fuzzing
# budget). VELMOR_FUZZ_SECONDS in the environment overrides it (./test.sh quick).
# The fuzzer's progress lines are kept out of the test's output: a failing
# target's report (the stack, the input in base64) is then its last lines,
# where a report cut short at its head still shows it.
set -eu
binary=$1 seconds=$2 corpus=$3 seeds=${4:-}
case "$seconds" in @*) seconds=$(cat "${seconds#@}") ;; esac
seconds=${VELMOR_FUZZ_SECONDS:-$seconds}
mkdir -p "$corpus"
set -- -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$corpus"
[ -n "$seeds" ] && [ -d "$seeds" ] && set -- "$@" "$seeds"
log="$corpus.log"
status=0
"$binary" "$@" >"$log" 2>&1 || status=$?
grep -a -v -e '^#[0-9]' -e '^	NEW_FUNC' -e '# Uses: [0-9]*$' "$log" | tail -n 120
exit "$status"
