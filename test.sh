#!/bin/sh
# Builds Velmor with clang, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test: the unit tests, the end-to-end tests against real clients,
# and the libFuzzer targets, sharing eight minutes of one core (four on two).
# ccache keeps rebuilds short.
#
#   ./test.sh          the full run
#   ./test.sh quick    the same tests, each fuzz target for 2 seconds only
#                      (VELMOR_QUICK=1 ./test.sh does the same)
# VELMOR_JOBS sets how many compilers and tests run at once (default: one a core).
set -eu
cd "$(dirname "$0")"
mode=${1:-full}
[ -z "${VELMOR_QUICK:-}" ] || mode=quick
case "$mode" in
  full) ;;
  quick) VELMOR_FUZZ_SECONDS=2; export VELMOR_FUZZ_SECONDS ;;  # read by scripts/run_fuzzer.sh
  *) echo "usage: ./test.sh [quick]" >&2; exit 2 ;;
esac
. ./scripts/deps.sh
velmor_install_deps test

jobs="${VELMOR_JOBS:-$(nproc)}"
CXX=clang++ cmake -S . -B build -G Ninja -DVELMOR_SANITIZE=ON -DVELMOR_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build -j"$jobs"
cd build
status=0
ctest --output-on-failure -j"$jobs" --output-junit ctest-results.xml || status=$?
# One line per area (unit tests of a folder, end-to-end tests of a file, the
# fuzz targets), so the end of the output says what failed.
python3 ../scripts/test_summary.py ctest-results.xml || true
exit "$status"
