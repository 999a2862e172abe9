#!/bin/sh
# Name lookups per second: unbound (Debian) answers COUNT names from a static
# local zone on a loopback address of its own (no recursion). The suite's
# resolver (dns/ and the dispatcher, cache empty) resolves them all with
# OUTSTANDING lookups in flight (each asks A and AAAA, as every outward
# connection's does); dnsperf sends the same questions, A and AAAA of each
# name, to the same unbound with the same number outstanding. Prints
# lookups per second for each (dnsperf's: queries per second halved), their
# ratio, and the suite's cached lookups per second.
#
#   bench/dns.sh             COUNT=20000 OUTSTANDING=100 ADDRESS=127.54.0.1
#   (ROUNDS=3: medians of three rounds)
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
cd "$HERE"
COUNT=$(sized COUNT 20000 200)
OUTSTANDING=${OUTSTANDING:-100}
ADDRESS=${ADDRESS:-127.54.0.1}

# The package must not start a system resolver (on 127.0.0.1:53, and through
# resolvconf into the machine's own resolv.conf): quiet_install keeps it
# from starting; only ours below runs.
command -v unbound >/dev/null 2>&1 && command -v dnsperf >/dev/null 2>&1 || quiet_install unbound dnsperf

DNS_BENCH=$(bench_program dns_bench)

work=$(mktemp -d /tmp/velmor-dns-bench.XXXXXX)
unbound_pid=
cleanup() {
  [ -n "$unbound_pid" ] && kill "$unbound_pid" 2>/dev/null && wait "$unbound_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The zone and the query file: nNNNNN.bench. -> 10.x.y.z
python3 - "$COUNT" "$work" <<'PY'
import sys
count, work = int(sys.argv[1]), sys.argv[2]
with open(work + '/zone.conf', 'w') as zone, open(work + '/names', 'w') as names, \
        open(work + '/questions', 'w') as questions:
    zone.write('server:\n  local-zone: "bench." static\n')
    for i in range(count):
        name = 'n%06d.bench' % i
        zone.write('  local-data: "%s. 3600 IN A 10.%d.%d.%d"\n' % (name, i >> 16 & 255, i >> 8 & 255, i & 255))
        names.write('%s A\n' % name)
        questions.write('%s A\n%s AAAA\n' % (name, name))
PY
cat > "$work/unbound.conf" <<CONF
server:
  interface: $ADDRESS
  port: 53
  do-ip6: no
  do-tcp: no
  access-control: 127.0.0.0/8 allow
  num-threads: 1
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  so-reuseport: no
include: "$work/zone.conf"
remote-control:
  control-enable: no
CONF
unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
unbound_pid=$!
tries=0
until dig @"$ADDRESS" +short +time=1 +tries=1 n000000.bench A 2>/dev/null | grep -q '^10\.'; do
  tries=$((tries + 1))
  [ $tries -lt 50 ] || { echo "unbound did not start" >&2; exit 1; }
  sleep 0.2
done

# Each round: the suite's resolver from an empty cache (a fresh process),
# then dnsperf over the same names; medians of the rounds.
ROUNDS=$(sized ROUNDS 3 1)
COLD= CACHED= QPS=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  ours=$("$DNS_BENCH" "$ADDRESS" "$work/names" "$OUTSTANDING") || { echo "$ours"; exit 1; }
  echo "suite, round $round: $ours" | tr '\n' ' '; echo
  theirs=$(dnsperf -s "$ADDRESS" -p 53 -d "$work/questions" -q "$OUTSTANDING" -n 1 -t 5 2>&1) || { echo "$theirs"; exit 1; }
  COLD="$COLD $(echo "$ours" | sed -n 's/^cold: .* \([0-9.]*\) lookups\/s$/\1/p')"
  CACHED="$CACHED $(echo "$ours" | sed -n 's/^cached: .* \([0-9.]*\) lookups\/s$/\1/p')"
  QPS="$QPS $(echo "$theirs" | sed -n 's/^ *Queries per second: *\([0-9.]*\).*/\1/p')"
done
# shellcheck disable=SC2086
cold=$(median $COLD)
# shellcheck disable=SC2086
cached=$(median $CACHED)
# shellcheck disable=SC2086
qps=$(median $QPS)
echo "$COUNT names, $OUTSTANDING outstanding, medians of $ROUNDS rounds"
echo "suite cold lookups/s:   $cold (rounds:$COLD)"
qps=$(python3 -c "import sys; print(float(sys.argv[1]) / 2)" "$qps")
echo "dnsperf lookups/s:      $qps (A and AAAA; queries/s halved, rounds:$QPS)"
echo "suite cached lookups/s: $cached"
python3 -c "import sys; print('ratios dns: rate_velmor/dnsperf=%.4g' % (float(sys.argv[1]) / float(sys.argv[2])))" "$cold" "$qps"
