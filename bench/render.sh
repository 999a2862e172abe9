#!/bin/sh
# The page language's own speed: pages per second for a plain page, a form
# page and a listing of ROWS rows, each parsed and rendered per page as a
# request does (the web server's bench compares a whole .shtml request with
# another server's).
#
#   bench/render.sh     PAGES=20000 ROWS=100 ROUNDS=3
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
cd "$HERE"
PAGES=$(sized PAGES 20000 50)
ROWS=${ROWS:-100}
ROUNDS=$(sized ROUNDS 3 1)
RENDER_BENCH=$(bench_program render_bench)
"$RENDER_BENCH" "$PAGES" "$ROWS" "$ROUNDS"
