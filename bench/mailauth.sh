#!/bin/sh
# What checking mail from outside costs SMTP intake: Postfix's smtp-source
# hands the same DKIM-signed 4 KB message (an RSA 2048 and an Ed25519
# signature, made by Debian's python3-dkim) COUNT times over SESSIONS
# parallel sessions to two suites, one with the checks off
# (smtp.auth.policy: none) and one checking every message (keys looked up
# from a name server of this bench, both signatures verified, the
# Authentication-Results field written). Beside them, Debian's
# opendkim-testmsg verifies the same message (a process per message, its
# resolver pointed at the same name server in a mount namespace of its own)
# when it is installed. Prints the medians and the ratio.
#
#   bench/mailauth.sh [velmor]   COUNT=2000 SESSIONS=10 ROUNDS=3 by default
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

COUNT=$(sized COUNT 2000 40)
SESSIONS=$(sized SESSIONS 10 2)
ROUNDS=$(sized ROUNDS 3 1)
VERIFIES=$(sized VERIFIES 200 5)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if [ ! -x /usr/sbin/smtp-source ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  quiet_install postfix
fi
[ -x /usr/bin/dkimsign ] || quiet_install python3-dkim
[ -x /usr/sbin/opendkim-testmsg ] || quiet_install opendkim-tools || true
use_velmor "${1:-}"

bench_work mailauth

# ---- the signed message and the name server publishing its keys --------------------
NS=127.53.$(($$ % 250 + 1)).250
/usr/bin/python3 - "$WORK" <<'PY'
import base64, json, subprocess, sys, dkim
from nacl.signing import SigningKey
work = sys.argv[1]
pem = subprocess.run(['openssl', 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'],
                     capture_output=True, check=True).stdout
der = subprocess.run(['openssl', 'pkey', '-pubout', '-outform', 'DER'], input=pem, capture_output=True,
                     check=True).stdout
ed = SigningKey.generate()
line = 'The quick brown fox jumps over the lazy dog, again and again and again.\r\n'
message = ('From: Bench <bench@signed.test>\r\nTo: demo@site.example\r\nSubject: intake with checks\r\n'
           'Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench@signed.test>\r\n\r\n' + line * 56).encode()
for selector, key, alg in ((b'ed1', base64.b64encode(bytes(ed)), b'ed25519-sha256'), (b'rsa1', pem, b'rsa-sha256')):
    message = dkim.sign(message, selector, b'signed.test', key, signature_algorithm=alg,
                        include_headers=[b'from', b'to', b'subject', b'date', b'message-id']) + message
with open(work + '/message.crlf', 'wb') as f:
    f.write(message)
with open(work + '/message', 'wb') as f:  # smtp-source adds the CR LF
    f.write(message.replace(b'\r\n', b'\n'))
json.dump({'rsa1._domainkey.signed.test': 'v=DKIM1; k=rsa; p=' + base64.b64encode(der).decode(),
           'ed1._domainkey.signed.test': 'v=DKIM1; k=ed25519; p=' + base64.b64encode(bytes(ed.verify_key)).decode()},
          open(work + '/records.json', 'w'))
PY
python3 - "$NS" "$WORK/records.json" "$HERE/tests" <<'PY' &
import json, sys, threading
sys.path.insert(0, sys.argv[3])
from dns_server import NameServer, response, rr
records = json.load(open(sys.argv[2]))
def answer(q):
    text = records.get(q.name.lower())
    if q.type != 16 or text is None:
        return [(response(q, rcode=3), None)]
    return [(response(q, [rr(q.name, 16, text, ttl=300)]), None)]
NameServer(sys.argv[1], answer)
threading.Event().wait()
PY
PIDS="$PIDS $!"

# ---- two suites: checks off and on ------------------------------------------------
start_suite() {  # $1 name, $2 policy; prints the port
  port=$(free_port)
  root="$WORK/$1"
  "$VELMOR_BIN" --root "$root" --init --no-demo >/dev/null
  listeners_off "$root"
  cat >>"$root/config/master" <<EOT
%smtp.sock.enabled: yes
%smtp.sock.port: $port
%smtp.sock.max: $((SESSIONS + 10))
%mail.debatch.time: 0
%mail.domains: site.example
%smtp.allow: 192.0.2.1
%smtp.auth.policy: $2
%dns.servers: $NS
%server.name: bench.test
EOT
  "$VELMOR_BIN" --root "$root" --bind 127.0.0.1 >"$WORK/$1.out" 2>&1 &
  PIDS="$PIDS $!"
  wait_port "$port"
  echo "$port"
}
# Debatch is off: every message stays in the incoming queue, where it is counted.
measure() {  # $1 port, $2 root; prints messages per second
  start=$(date +%s.%N)
  /usr/sbin/smtp-source -s "$SESSIONS" -m "$COUNT" -F "$WORK/message" -f bench@signed.test \
    -t postmaster@site.example -M client.example "127.0.0.1:$1" >/dev/null
  end=$(date +%s.%N)
  queued=$(find "$2/mail/in" -type f -name '[0-9]*' | wc -l)
  [ "$queued" -eq "$COUNT" ] || { echo "velmor queued $queued messages, not $COUNT" >&2; exit 1; }
  python3 -c "import sys; print('%.1f' % ($COUNT / (float(sys.argv[2]) - float(sys.argv[1]))))" "$start" "$end"
}
OFF=$(start_suite off none)
ON=$(start_suite on header)
# The link comes up, and one message is checked end to end, before anything is timed.
deadline=$(($(date +%s) + 30))
while :; do
  /usr/sbin/smtp-source -m 1 -F "$WORK/message" -f bench@signed.test -t postmaster@site.example \
    "127.0.0.1:$ON" >/dev/null
  file=$(find "$WORK/on/mail/in" -type f -name '[0-9]*' | head -1)
  if grep -q "dkim=pass header.d=signed.test header.s=rsa1" "$file" &&
     grep -q "dkim=pass header.d=signed.test header.s=ed1" "$file"; then
    break
  fi
  [ "$(date +%s)" -lt "$deadline" ] || { echo "the checks never passed: $(head -c 600 "$file")" >&2; exit 1; }
  rm -f "$WORK"/on/mail/in/[0-9]*
  "$VELMORCTL_BIN" --root "$WORK/on" mailrescan >/dev/null
done

clear_queue() {
  find "$WORK/$1/mail/in" -type f -name '[0-9]*' -delete
  "$VELMORCTL_BIN" --root "$WORK/$1" mailrescan >/dev/null
}
OFF_RATES= ON_RATES= ODK_RATES=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  clear_queue off
  clear_queue on
  OFF_RATES="$OFF_RATES $(measure "$OFF" "$WORK/off")"
  ON_RATES="$ON_RATES $(measure "$ON" "$WORK/on")"
  if [ -x /usr/sbin/opendkim-testmsg ] && command -v unshare >/dev/null; then
    printf 'nameserver %s\n' "$NS" >"$WORK/resolv.conf"
    ODK_RATES="$ODK_RATES $(unshare -rm sh -c '
      mount --bind "$1/resolv.conf" /etc/resolv.conf || exit 1
      start=$(date +%s.%N)
      i=0
      while [ "$i" -lt "$2" ]; do
        /usr/sbin/opendkim-testmsg <"$1/message.crlf" || exit 1
        i=$((i + 1))
      done
      end=$(date +%s.%N)
      python3 -c "import sys; print(\"%.1f\" % (int(sys.argv[3]) / (float(sys.argv[2]) - float(sys.argv[1]))))" "$start" "$end" "$2"
    ' sh "$WORK" "$VERIFIES" || echo 0)"
  fi
done
# shellcheck disable=SC2086
off=$(median $OFF_RATES)
# shellcheck disable=SC2086
on=$(median $ON_RATES)
echo "smtp-source: $COUNT signed messages of $(wc -c <"$WORK/message.crlf") bytes over $SESSIONS sessions, median of $ROUNDS rounds"
echo "checks off: $off messages/s (rounds:$OFF_RATES)"
echo "checks on:  $on messages/s (rounds:$ON_RATES; two signatures verified each)"
odk=0
if [ -n "$ODK_RATES" ]; then
  # shellcheck disable=SC2086
  odk=$(median $ODK_RATES)
  echo "opendkim-testmsg: $odk messages/s verified (rounds:$ODK_RATES; a process each, no SMTP, nothing stored)"
fi
python3 -c "import sys; on, off, odk = map(float, sys.argv[1:]); print('ratios mailauth: rate_on/off=%.4g rate_on/opendkim=%.4g' % (on / off, on / odk if odk else 0))" \
  "$on" "$off" "$odk"
