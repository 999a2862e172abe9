#!/bin/sh
# News benchmark: one IHAVE feeder sends the same 10,000 articles to Velmor
# and to a private INN (innd and nnrpd, Debian's inn2, in a scratch folder
# on another loopback port); then XOVER of the whole group and ARTICLE of
# every article by 8 clients, on each.
#   bench/news.sh [velmor]   (an optimised build by default)
# NEWS_BENCH_ARTICLES and NEWS_BENCH_ROUNDS change the size and the rounds.
set -e
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
use_velmor "${1:-}"
cd "$HERE"
[ -x /usr/lib/news/bin/innd ] || quiet_install inn2
exec python3 bench/news_bench.py
