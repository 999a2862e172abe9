#!/bin/sh
# The web applications' heavy pages: a group's threads from a 50,000-article
# overview beside writing its XOVER lines, and the administration's list of
# 10,000 users rendered as a page (bench/webapps_bench.cpp).
#
#   bench/webapps.sh     ARTICLES=50000 USERS=10000 ROUNDS=3
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
cd "$HERE"
ARTICLES=$(sized ARTICLES 50000 500)
USERS=$(sized USERS 10000 100)
ROUNDS=$(sized ROUNDS 3 1)
WEBAPPS_BENCH=$(bench_program webapps_bench)
"$WEBAPPS_BENCH" "$ARTICLES" "$USERS" "$ROUNDS"
