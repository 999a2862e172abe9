#!/bin/sh
# Mail intake throughput: Postfix's smtp-source hands the same number of
# messages, of the same size, over the same number of parallel sessions, to
# Velmor, to a private Postfix instance, and to Postfix's smtp-sink (the
# protocol alone, nothing stored: the ceiling), each on its own loopback
# port. Velmor and Postfix queue every message durably (synced to disk)
# before they acknowledge it; Postfix then delivers to its discard
# transport, Velmor leaves the queue for its debatch. Each round measures
# the three one after the other; prints the median messages per second of
# each and the ratios.
#
#   bench/smtp.sh [velmor]   COUNT=2000 SIZE=4096 SESSIONS=10 ROUNDS=3 by default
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

# ---- tools: Postfix (smtp-source, smtp-sink and the comparison server) ---------
if [ ! -x /usr/sbin/smtp-source ] || [ ! -x /usr/sbin/smtp-sink ] || [ ! -x /usr/sbin/postfix ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  quiet_install postfix
fi
SOURCE=/usr/sbin/smtp-source
use_velmor "${1:-}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmor-smtp-bench.XXXXXX")
VPID= SPID=
PF_CONF="$WORK/postfix/etc"
cleanup() {
  for pid in $VPID $SPID; do kill "$pid" 2>/dev/null || true; done
  [ ! -f "$PF_CONF/main.cf" ] || $SUDO postfix -c "$PF_CONF" stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  $SUDO rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Runs smtp-source against a port; prints messages per second.
measure() {
  start=$(date +%s.%N)
  "$SOURCE" -s "$SESSIONS" -m "$COUNT" -l "$SIZE" -f bench@client.example -t rcpt@remote.example \
    -M client.example "127.0.0.1:$1" >/dev/null
  end=$(date +%s.%N)
  python3 -c "import sys; print('%.1f' % ($COUNT / (float(sys.argv[2]) - float(sys.argv[1]))))" "$start" "$end"
}

# ---- Velmor ------------------------------------------------------------------------
VPORT=$(free_port)
VROOT="$WORK/velmor"
"$VELMOR_BIN" --root "$VROOT" --init >/dev/null
listeners_off "$VROOT"
cat >>"$VROOT/config/master" <<EOT
%smtp.sock.enabled: yes
%smtp.sock.port: $VPORT
%smtp.sock.max: $((SESSIONS + 10))
%mail.debatch.time: 0
EOT
"$VELMOR_BIN" --root "$VROOT" --bind 127.0.0.1 >"$WORK/velmor.out" 2>&1 &
VPID=$!
wait_port "$VPORT" "$VPID" "$WORK/velmor.out"

# ---- Postfix, a private instance ---------------------------------------------------
PPORT=$(free_port)
PF="$WORK/postfix"
mkdir -p "$PF_CONF" "$PF/queue" "$PF/data"
chmod 755 "$WORK" "$PF"  # Postfix's own processes run as its user
$SUDO chown postfix "$PF/data"
cat >"$PF_CONF/main.cf" <<EOT
compatibility_level = 3.6
queue_directory = $PF/queue
data_directory = $PF/data
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.localdomain
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relay_domains =
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = permit_mynetworks, reject
default_transport = discard
local_transport = discard
relay_transport = discard
maillog_file = $PF/maillog
maillog_file_prefixes = $PF
default_process_limit = $((SESSIONS + 20))
smtpd_client_connection_rate_limit = 0
EOT
# Debian's service table, with smtpd on our port and no chroot.
awk -v port="$PPORT" '
  /^smtp[ \t]+inet/ { print "127.0.0.1:" port " inet n - n - - smtpd"; next }
  /^#/ || NF == 0 { print; next }
  NF >= 8 && $2 ~ /^(unix|inet|fifo|pass|unix-dgram)$/ { $5 = "n" }
  { print }' /etc/postfix/master.cf >"$PF_CONF/master.cf"
$SUDO postfix -c "$PF_CONF" set-permissions >/dev/null 2>&1 || true
# In the smoke run's crowd this has failed with nothing said: say what Postfix
# said, and go on when its master is up all the same.
if ! out=$($SUDO postfix -c "$PF_CONF" start 2>&1) && ! $SUDO postfix -c "$PF_CONF" status >/dev/null 2>&1; then
  echo "postfix did not start: $out" >&2
  tail -n 20 "$PF/maillog" >&2 2>/dev/null || true
  exit 1
fi
wait_port "$PPORT"

# ---- smtp-sink: the protocol with no disk ------------------------------------------
KPORT=$(free_port)
$SUDO /usr/sbin/smtp-sink -u nobody "127.0.0.1:$KPORT" 256 &
SPID=$!
wait_port "$KPORT"

VRATES= PRATES= KRATES=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  VRATES="$VRATES $(measure "$VPORT")"
  queued=$(find "$VROOT/mail/in" -type f -name '[0-9]*' | wc -l)
  [ "$queued" -eq "$COUNT" ] || { echo "velmor queued $queued messages, not $COUNT" >&2; exit 1; }
  find "$VROOT/mail/in" -type f -name '[0-9]*' -delete
  "$VELMORCTL_BIN" --root "$VROOT" mailrescan >/dev/null
  PRATES="$PRATES $(measure "$PPORT")"
  KRATES="$KRATES $(measure "$KPORT")"
done
# shellcheck disable=SC2086
velmor=$(median $VRATES)
# shellcheck disable=SC2086
postfix=$(median $PRATES)
# shellcheck disable=SC2086
sink=$(median $KRATES)

echo "smtp-source: $COUNT messages of $SIZE bytes over $SESSIONS sessions, median of $ROUNDS rounds"
echo "velmor:    $velmor messages/s (rounds:$VRATES)"
echo "postfix:   $postfix messages/s (rounds:$PRATES)"
echo "smtp-sink: $sink messages/s (rounds:$KRATES; stores nothing: the ceiling)"
python3 -c "import sys; v, p, k = map(float, sys.argv[1:]); print('ratios smtp: rate_velmor/postfix=%.4g rate_velmor/sink=%.4g' % (v / p, v / k))" \
  "$velmor" "$postfix" "$sink"
