#!/bin/sh
# ftp:// through the HTTP proxy beside Squid (Debian's package, storing
# nothing, in a private folder on its own loopback port), both fetching one
# file of FILE_MB from the same pyftpdlib (Debian's python3-pyftpdlib) with
# a user's login, so neither keeps a copy: curl's MB per second through
# each, medians of ROUNDS, and the ratio (Velmor / Squid).
#
#   bench/proxy_ftp.sh [velmor]   FILE_MB=256 ROUNDS=3 by default
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

FILE_MB=$(sized FILE_MB 256 1)
ROUNDS=$(sized ROUNDS 3 1)

missing=
[ -x /usr/sbin/squid ] || missing="$missing squid"
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || missing="$missing python3-pyftpdlib"
# shellcheck disable=SC2086
[ -z "$missing" ] || quiet_install $missing
use_velmor "${1:-}"

bench_work proxy-ftp
chmod 777 "$WORK"  # squid runs as its own user

# ---- the FTP server -----------------------------------------------------------------
FPORT=$(free_port)
mkdir -p "$WORK/ftp"
head -c $((FILE_MB << 20)) /dev/urandom >"$WORK/ftp/file.bin"
/usr/bin/python3 - "$WORK/ftp" "$FPORT" >"$WORK/ftpd.out" 2>&1 <<'PY' &
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.disable(logging.CRITICAL)
authorizer = DummyAuthorizer()
authorizer.add_user('bench', 'bench-pw', sys.argv[1], perm='elr')
FTPHandler.authorizer = authorizer
FTPServer(('127.0.0.1', int(sys.argv[2])), FTPHandler).serve_forever()
PY
PIDS="$PIDS $!"

# ---- Velmor ---------------------------------------------------------------------------
VPORT=$(free_port)
VROOT="$WORK/velmor"
"$VELMOR_BIN" --root "$VROOT" --init --no-demo >/dev/null
listeners_off "$VROOT"
cat >>"$VROOT/config/master" <<EOT
%proxy.http.sock.enabled: yes
%proxy.http.sock.port: $VPORT
%proxy.telnet.sock.enabled: no
%smtp.sock.enabled: no
EOT
"$VELMOR_BIN" --root "$VROOT" --bind 127.0.0.1 >"$WORK/velmor.out" 2>&1 &
PIDS="$PIDS $!"

# ---- Squid, storing nothing ---------------------------------------------------------------
QPORT=$(free_port)
start_squid "$QPORT" "$WORK/squid"
PIDS="$PIDS $!"

for port in $VPORT $QPORT; do wait_port "$port"; done
wait_port "$FPORT"

URL="ftp://bench:bench-pw@127.0.0.1:$FPORT/file.bin"
# MB per second of the file through the proxy on port $1 (checked whole).
fetch() {
  out=$(curl -s -S -x "127.0.0.1:$1" -o "$WORK/got" -w '%{size_download} %{speed_download}' "$URL")
  size=${out% *}
  [ "$size" = $((FILE_MB << 20)) ] || { echo "through port $1: $size bytes, not $((FILE_MB << 20))" >&2; exit 1; }
  cmp -s "$WORK/got" "$WORK/ftp/file.bin" || { echo "through port $1: the file differs" >&2; exit 1; }
  python3 -c "import sys; print('%.1f' % (float(sys.argv[1]) / 1048576))" "${out#* }"
}

V= Q=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  V="$V $(fetch "$VPORT")"; Q="$Q $(fetch "$QPORT")"
done
# shellcheck disable=SC2086
{ v=$(median $V); q=$(median $Q); }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $FILE_MB MB file; $ROUNDS rounds"
printf '%-22s %12s %12s\n' "" velmor squid
printf '%-22s %12s %12s\n' "ftp:// fetch (MB/s)" "$v" "$q"
echo "ratios proxy_ftp: ftp_squid=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$v" "$q")"
