#!/bin/sh
# Every benchmark in its smoke mode (BENCH_SMOKE=1: tiny sizes, one round),
# on the build the test command made (VELMOR_BIN, VELMORCTL_BIN and
# BENCH_BUILD, which ctest's bench_smoke sets). A benchmark passes when it
# ends well and its last line carries its ratios ("ratios <bench>: ...");
# prints one line per benchmark and fails when any did not.
#
#   bench/smoke.sh [bench ...]     all of them by default
set -u
HERE=$(cd "$(dirname "$0")/.." && pwd)
export BENCH_SMOKE=1
: "${VELMOR_BIN:?VELMOR_BIN names the velmor to run}"
export VELMOR_BIN VELMORCTL_BIN="${VELMORCTL_BIN:-$(dirname "$VELMOR_BIN")/velmorctl}"
export BENCH_BUILD="${BENCH_BUILD:-$(dirname "$VELMOR_BIN")}"

ALL="smtp smtp6 smtp_client pop3 imap tls pop_client imap_idle delivery expunge_stall dns commit filecache render webapps dkim mailauth control_idle news_fetch news web proxy proxy_ftp proxy_filter socks webmail fuzz"
work=$(mktemp -d /tmp/velmor-bench-smoke.XXXXXX)
trap 'rm -rf "$work"' EXIT
# All at once (they wait on their peers far more than they compute), each
# into a log of its own; then one line each, in order. The proxy bench starts
# six servers on ports picked free beforehand; in the crowd one of them did
# not come up in time (its port taken meanwhile, or too slow): it runs after,
# and so does the FTP one, which starts a Squid too.
LATE="proxy proxy_ftp proxy_filter"
start_bench() {
  bench=$1
  case $bench in
    control_idle) command="python3 $HERE/bench/control_idle.py" ;;
    *) command="sh $HERE/bench/$bench.sh" ;;
  esac
  (
    start=$(date +%s)
    $command >"$work/$bench.log" 2>&1
    echo "$? $(($(date +%s) - start))" >"$work/$bench.end"
  ) &
}
for bench in ${*:-$ALL}; do
  case " $LATE " in *" $bench "*) ;; *) start_bench "$bench" ;; esac
done
wait
for bench in ${*:-$ALL}; do
  case " $LATE " in *" $bench "*) start_bench "$bench" ;; esac
done
wait
failed=0
for bench in ${*:-$ALL}; do
  read -r status took <"$work/$bench.end"
  last=$(tail -n 1 "$work/$bench.log")
  case $last in
    "ratios $bench: "*) [ "$status" -eq 0 ] && ok=1 || ok= ;;
    *) ok= ;;
  esac
  if [ -n "$ok" ]; then
    printf 'ok      %-13s %3ds  %s\n' "$bench" "$took" "$last"
  else
    failed=$((failed + 1))
    printf 'FAILED  %-13s %3ds  (exit %d); its output:\n' "$bench" "$took" "$status"
    sed 's/^/    /' "$work/$bench.log" | tail -n 40
  fi
done
[ "$failed" -eq 0 ]
