#!/bin/sh
# Web mail's speed on the suite itself: the message list of a 10,000-message
# folder (its first page, after a login), a 1 MB message, and sends per
# second through the send page into the queue; the list beside the same
# folder read by IMAP (SELECT + FETCH 1:* ENVELOPE).
#   bench/webmail.sh [velmor]   (an optimised build by default)
# WEBMAIL_BENCH_MESSAGES and WEBMAIL_BENCH_ROUNDS change the size and rounds.
set -e
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
use_velmor "${1:-}"
cd "$HERE"
exec python3 bench/webmail_bench.py
