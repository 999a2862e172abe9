#!/bin/sh
# The group commit: each file's own data synced (all of a batch at once)
# against syncfs of the whole file system, both followed by the renames and
# one sync of the folder; alone, and beside a neighbour that leaves unsynced
# data on the same disk before every batch. Runs in TMPDIR (or /tmp): the
# disk the queues would use.
#
#   bench/commit.sh     FILES=2000 SIZE=4096 BATCH=10 TENANT_MB=16 ROUNDS=3
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
cd "$HERE"
FILES=$(sized FILES 2000 40)
SIZE=${SIZE:-4096}
BATCH=${BATCH:-10}
TENANT_MB=$(sized TENANT_MB 16 1)
ROUNDS=$(sized ROUNDS 3 1)

COMMIT_BENCH=$(bench_program commit_bench)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-commit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
"$COMMIT_BENCH" "$work" "$FILES" "$SIZE" "$BATCH" "$TENANT_MB" "$ROUNDS"
