# Sourced by the benchmarks: installs Debian packages without letting them
# start the system's own services (a policy-rc.d that refuses, removed
# afterwards when it was ours), and settles which velmor is measured.
#
# BENCH_SMOKE=1 is every benchmark's smoke mode: tiny sizes, one round, a few
# seconds, nothing installed; the test command runs it (bench/smoke.sh) so a
# benchmark that no longer builds or runs fails the tests. Each benchmark's
# last line is "ratios <bench>: name=value ...".
HERE=${HERE:-$(cd "$(dirname "$0")/.." && pwd)}
BENCH_SMOKE=${BENCH_SMOKE:-0}

quiet_install() {
  if [ "$BENCH_SMOKE" = 1 ]; then
    echo "smoke mode installs nothing; missing: $*" >&2
    exit 1
  fi
  made_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  [ -z "$made_policy" ] || rm -f /usr/sbin/policy-rc.d
}

# The velmor the benchmark runs, exported as VELMOR_BIN and VELMORCTL_BIN:
# the one named on the command line (velmorctl beside it), else VELMOR_BIN
# when set, else an optimised build (Release, no sanitizers) made in
# build-bench. Never the tests' sanitizer build.
use_velmor() {
  if [ -n "${1:-}" ]; then
    VELMOR_BIN=$1
    VELMORCTL_BIN="$(dirname "$1")/velmorctl"
  elif [ -z "${VELMOR_BIN:-}" ]; then
    build=${BUILD:-$HERE/build-bench}
    cmake -S "$HERE" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
    ninja -C "$build" -j2 velmor velmorctl >/dev/null
    VELMOR_BIN="$build/velmor"
    VELMORCTL_BIN="$build/velmorctl"
  fi
  VELMORCTL_BIN=${VELMORCTL_BIN:-$(dirname "$VELMOR_BIN")/velmorctl}
  export VELMOR_BIN VELMORCTL_BIN
}

# The path of bench program NAME (bench/NAME.cpp): from the build named by
# BENCH_BUILD (the test command's own), else an optimised build made in
# build-bench with any further cmake OPTIONS.
bench_program() {
  name=$1
  shift
  if [ -n "${BENCH_BUILD:-}" ]; then
    program="$BENCH_BUILD/bench/$name"
  else
    cmake -S "$HERE" -B "$HERE/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF "$@" >/dev/null
    ninja -C "$HERE/build-bench" -j"${VELMOR_JOBS:-2}" "$name" >/dev/null
    program="$HERE/build-bench/bench/$name"
  fi
  [ -x "$program" ] || { echo "no $program" >&2; exit 1; }
  echo "$program"
}

# Dovecot with its server for PROTOCOL (pop3 or imap), installed when missing.
need_dovecot() {
  if ! command -v dovecot >/dev/null 2>&1 || [ ! -x "/usr/lib/dovecot/$1" ]; then
    quiet_install "dovecot-${1}d"
  fi
}

# A size: the environment's value of NAME, else NORMAL, or SMOKE in smoke mode.
sized() {
  eval "value=\${$1:-}"
  if [ -n "$value" ]; then echo "$value"; elif [ "$BENCH_SMOKE" = 1 ]; then echo "$3"; else echo "$2"; fi
}

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
