#!/bin/sh
# Mail intake over IPv6 beside IPv4: one Velmor listening on 127.0.0.1 and
# ::1 takes the same number of messages from Postfix's smtp-source over each
# in turn, round after round; prints the median messages per second of each
# and their ratio (about 1: the address family costs nothing).
#
#   bench/smtp6.sh [velmor]   COUNT=2000 SIZE=4096 SESSIONS=10 ROUNDS=3 by default
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

COUNT=$(sized COUNT 2000 40)
SIZE=${SIZE:-4096}
SESSIONS=$(sized SESSIONS 10 2)
ROUNDS=$(sized ROUNDS 3 1)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ! -x /usr/sbin/smtp-source ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  quiet_install postfix
fi
SOURCE=/usr/sbin/smtp-source
use_velmor "${1:-}"

bench_work smtp6

# A port free on both loopback addresses.
VPORT=$(python3 -c '
import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
    try:
        socket.socket(socket.AF_INET6).bind(("::1", port))
    except OSError:
        continue
    print(port); break')
VROOT="$WORK/velmor"
"$VELMOR_BIN" --root "$VROOT" --init >/dev/null
# Only the SMTP listener: benchmarks and tests run side by side, and a port
# another one took between our choosing it and the suite binding it would
# keep the suite from starting.
listeners_off "$VROOT"
cat >>"$VROOT/config/master" <<EOT
%smtp.sock.enabled: yes
%smtp.sock.port: $VPORT
%smtp.sock.max: $((SESSIONS + 10))
%mail.debatch.time: 0
EOT
"$VELMOR_BIN" --root "$VROOT" --bind 127.0.0.1 --bind ::1 >"$WORK/velmor.out" 2>&1 &
VPID=$!
PIDS=$VPID
WAIT_HOSTS="127.0.0.1 ::1" wait_port "$VPORT" "$VPID" "$WORK/velmor.out"

# smtp-source against one address; prints messages per second once the
# queue holds every message, then empties the queue.
measure() {
  start=$(date +%s.%N)
  "$SOURCE" "$1" -s "$SESSIONS" -m "$COUNT" -l "$SIZE" -f bench@client.example -t rcpt@remote.example \
    -M client.example "$2" >/dev/null
  end=$(date +%s.%N)
  queued=$(find "$VROOT/mail/in" -type f -name '[0-9]*' | wc -l)
  [ "$queued" -eq "$COUNT" ] || { echo "velmor queued $queued messages over $2, not $COUNT" >&2; exit 1; }
  find "$VROOT/mail/in" -type f -name '[0-9]*' -delete
  "$VELMORCTL_BIN" --root "$VROOT" mailrescan >/dev/null
  python3 -c "import sys; print('%.1f' % ($COUNT / (float(sys.argv[2]) - float(sys.argv[1]))))" "$start" "$end"
}

FOUR= SIX=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  FOUR="$FOUR $(measure -4 "127.0.0.1:$VPORT")"
  SIX="$SIX $(measure -6 "[::1]:$VPORT")"
done
# shellcheck disable=SC2086
four=$(median $FOUR)
# shellcheck disable=SC2086
six=$(median $SIX)
echo "smtp-source: $COUNT messages of $SIZE bytes over $SESSIONS sessions, median of $ROUNDS rounds"
echo "127.0.0.1: $four messages/s (rounds:$FOUR)"
echo "::1:       $six messages/s (rounds:$SIX)"
python3 -c "import sys; f, s = map(float, sys.argv[1:]); print('ratios smtp6: rate_ipv6/ipv4=%.4g' % (s / f))" "$four" "$six"
