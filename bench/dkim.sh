#!/bin/sh
# What DKIM signing costs the outgoing queue: messages per second signed
# with RSA (2048 bits) and with Ed25519, for a 4 KB and a 1 MB message, and
# the relaxed body hash's MB per second (bench/dkim_bench.cpp).
#
#   bench/dkim.sh     MESSAGES=2000 ROUNDS=3
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
cd "$HERE"
MESSAGES=$(sized MESSAGES 2000 20)
ROUNDS=$(sized ROUNDS 3 1)
DKIM_BENCH=$(bench_program dkim_bench)
"$DKIM_BENCH" "$MESSAGES" "$ROUNDS"
