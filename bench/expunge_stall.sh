#!/bin/sh
# What a large mailbox costs everyone else: the worst SMTP greeting while a
# POP3 session's QUIT rewrites a mailbox of 20,000 and of 50,000 messages
# of 4 KB (one message deleted, so all the others are copied), and while
# the first open of such a mailbox builds its overview.
#   bench/expunge_stall.sh [path to a velmor built without sanitizers]
# BENCH_SIZES and BENCH_ROUNDS change the sizes and the rounds.
set -e
cd "$(dirname "$0")/.."
. bench/quiet_install.sh
use_velmor "$1"
exec python3 bench/expunge_stall_bench.py
