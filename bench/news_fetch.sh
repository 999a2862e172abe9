#!/bin/sh
# News fetch benchmark: 10,000 articles of one group in a private INN
# (Debian's inn2), fetched into an incoming queue by the suite's fetch
# client and by suck (an rnews batch) from the same upstream. Prints
# articles per second for both and the ratio.
#   bench/news_fetch.sh [velmor]   (an optimised build by default)
# NEWS_FETCH_BENCH_ARTICLES and BENCH_ROUNDS change the size and the rounds.
set -e
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
use_velmor "${1:-}"
cd "$HERE"
[ -x /usr/lib/news/bin/innd ] || quiet_install inn2
command -v suck >/dev/null 2>&1 || quiet_install suck
exec python3 bench/news_fetch_bench.py
