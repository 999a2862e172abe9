#!/bin/sh
# The HTTP proxy beside Squid and tinyproxy (Debian's packages, each in a
# private folder on its own loopback port), all before one nginx origin:
# ab -X requests per second for misses (nothing stored by anyone: a query
# without an expiry, which Velmor does not keep, through a Squid that keeps
# nothing) and for hits (objects with an hour's max-age, Velmor's cache
# beside a Squid keeping them in memory) of a 1 KB and a 100 KB object, and
# the throughput of a CONNECT tunnel carrying 256 MB from a source behind
# it. Each round measures them one after the other; prints the medians and
# the ratios (Velmor / the other).
#
#   bench/proxy.sh [velmor]   REQUESTS=5000 CONCURRENCY=20 TUNNEL_MB=256 ROUNDS=3 by default
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

REQUESTS=$(sized REQUESTS 5000 20)
CONCURRENCY=$(sized CONCURRENCY 20 2)
TUNNEL_MB=$(sized TUNNEL_MB 256 1)
ROUNDS=$(sized ROUNDS 3 1)

missing=
command -v ab >/dev/null 2>&1 || missing="$missing apache2-utils"
[ -x /usr/sbin/nginx ] || missing="$missing nginx-light"
[ -x /usr/sbin/squid ] || missing="$missing squid"
[ -x /usr/bin/tinyproxy ] || missing="$missing tinyproxy"
# shellcheck disable=SC2086
[ -z "$missing" ] || quiet_install $missing
use_velmor "${1:-}"

bench_work proxy
chmod 777 "$WORK"  # squid and tinyproxy run as their own users


# ---- the origin: nginx, and a source of TUNNEL_MB for the tunnels ---------------
NPORT=$(free_port)
mkdir -p "$WORK/nginx/www"
head -c 1024 /dev/urandom >"$WORK/nginx/www/1k"
head -c 102400 /dev/urandom >"$WORK/nginx/www/100k"
cat >"$WORK/nginx/nginx.conf" <<EOT
daemon off; worker_processes 1; pid $WORK/nginx/pid; error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$NPORT; root $WORK/nginx/www;
    location /kept/ { alias $WORK/nginx/www/; expires 1h; } } }
EOT
/usr/sbin/nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS="$PIDS $!"
SPORT=$(free_port)
python3 - "$SPORT" "$TUNNEL_MB" >/dev/null 2>&1 <<'PY' &
import socket, sys, threading
port, mb = int(sys.argv[1]), int(sys.argv[2])
block = b'\0' * (1 << 20)
def serve(c):
    with c:
        for _ in range(mb):
            c.sendall(block)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(16)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
PY
PIDS="$PIDS $!"

# ---- Velmor ---------------------------------------------------------------------
VPORT=$(free_port)
VROOT="$WORK/velmor"
"$VELMOR_BIN" --root "$VROOT" --init --no-demo >/dev/null
listeners_off "$VROOT"
cat >>"$VROOT/config/master" <<EOT
%proxy.http.sock.enabled: yes
%proxy.http.sock.port: $VPORT
%proxy.http.sock.max: $((CONCURRENCY * 4 + 20))
%proxy.telnet.sock.enabled: no
%smtp.sock.enabled: no
EOT
"$VELMOR_BIN" --root "$VROOT" --bind 127.0.0.1 >"$WORK/velmor.out" 2>&1 &
PIDS="$PIDS $!"

# ---- Squid, memory only, storing nothing ----------------------------------------
QPORT=$(free_port)
start_squid "$QPORT" "$WORK/squid"
PIDS="$PIDS $!"
# ... and one keeping answers in memory, for the hits.
QHPORT=$(free_port)
mkdir -p "$WORK/squid-hits"
sed -e "s|$WORK/squid/|$WORK/squid-hits/|; s|^http_port .*|http_port 127.0.0.1:$QHPORT|; /^cache deny all/d" \
    -e "s|^cache_mem .*|cache_mem 64 MB\nmaximum_object_size_in_memory 512 KB|" "$WORK/squid/squid.conf" >"$WORK/squid-hits/squid.conf"
/usr/sbin/squid -N -f "$WORK/squid-hits/squid.conf" >"$WORK/squid-hits/out" 2>&1 &
PIDS="$PIDS $!"

# ---- tinyproxy --------------------------------------------------------------------
TPORT=$(free_port)
cat >"$WORK/tinyproxy.conf" <<EOT
Port $TPORT
Listen 127.0.0.1
Timeout 60
MaxClients $((CONCURRENCY * 4 + 20))
Allow 127.0.0.1
LogLevel Critical
LogFile "$WORK/tinyproxy.log"
PidFile "$WORK/tinyproxy.pid"
EOT
/usr/bin/tinyproxy -d -c "$WORK/tinyproxy.conf" >"$WORK/tinyproxy.out" 2>&1 &
PIDS="$PIDS $!"

for port in $NPORT $SPORT $VPORT $QPORT $QHPORT $TPORT; do wait_port "$port"; done

# Requests per second of ab through the proxy on port $1 for object $2.
rate() {
  out=$(ab -q -X "127.0.0.1:$1" -n "$REQUESTS" -c "$CONCURRENCY" "http://127.0.0.1:$NPORT/$2" 2>&1)
  failed=$(echo "$out" | awk '/^Failed requests:/ { print $3 }')
  [ "${failed:-1}" = 0 ] || { echo "ab through port $1 failed: $out" >&2; exit 1; }
  echo "$out" | awk '/^Requests per second:/ { print $4 }'
}
misses() { rate "$1" "$2?miss"; }
# The same for an object the proxy keeps, fetched twice first (stored, then
# seen answered), so every request ab makes is a hit.
hits() {
  curl -s -o /dev/null -x "127.0.0.1:$1" "http://127.0.0.1:$NPORT/kept/$2"
  curl -s -o /dev/null -x "127.0.0.1:$1" "http://127.0.0.1:$NPORT/kept/$2"
  rate "$1" "kept/$2"
}
# MB per second of a CONNECT tunnel through the proxy on port $1.
tunnel() {
  python3 - "$1" "$SPORT" "$TUNNEL_MB" <<'PY'
import socket, sys, time
proxy, port, mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(('127.0.0.1', proxy))
start = time.monotonic()
s.sendall(b'CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n' % (port, port))
buf = b''
while b'\r\n\r\n' not in buf:
    more = s.recv(65536)
    if not more:
        sys.exit('no answer to CONNECT')
    buf += more
head, rest = buf.split(b'\r\n\r\n', 1)
if b' 200 ' not in head.split(b'\r\n')[0] + b' ':
    sys.exit('CONNECT refused: %r' % head)
got = len(rest)
while True:
    more = s.recv(1 << 20)
    if not more:
        break
    got += len(more)
if got != mb << 20:
    sys.exit('tunnel carried %d bytes, not %d' % (got, mb << 20))
print('%.1f' % (mb / (time.monotonic() - start)))
PY
}

V1= Q1= T1= V100= Q100= T100= VT= QT= TT= VH1= QH1= VH100= QH100=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  V1="$V1 $(misses "$VPORT" 1k)"; Q1="$Q1 $(misses "$QPORT" 1k)"; T1="$T1 $(misses "$TPORT" 1k)"
  V100="$V100 $(misses "$VPORT" 100k)"; Q100="$Q100 $(misses "$QPORT" 100k)"; T100="$T100 $(misses "$TPORT" 100k)"
  VH1="$VH1 $(hits "$VPORT" 1k)"; QH1="$QH1 $(hits "$QHPORT" 1k)"
  VH100="$VH100 $(hits "$VPORT" 100k)"; QH100="$QH100 $(hits "$QHPORT" 100k)"
  VT="$VT $(tunnel "$VPORT")"; QT="$QT $(tunnel "$QPORT")"; TT="$TT $(tunnel "$TPORT")"
done
# shellcheck disable=SC2086
{
  v1=$(median $V1); q1=$(median $Q1); t1=$(median $T1)
  v100=$(median $V100); q100=$(median $Q100); t100=$(median $T100)
  vt=$(median $VT); qt=$(median $QT); tt=$(median $TT)
  vh1=$(median $VH1); qh1=$(median $QH1); vh100=$(median $VH100); qh100=$(median $QH100)
}
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $REQUESTS requests, $CONCURRENCY at once; tunnel $TUNNEL_MB MB; $ROUNDS rounds"
printf '%-22s %12s %12s %12s\n' "" velmor squid tinyproxy
printf '%-22s %12s %12s %12s\n' "miss 1 KB (req/s)" "$v1" "$q1" "$t1"
printf '%-22s %12s %12s %12s\n' "miss 100 KB (req/s)" "$v100" "$q100" "$t100"
printf '%-22s %12s %12s %12s\n' "hit 1 KB (req/s)" "$vh1" "$qh1" "-"
printf '%-22s %12s %12s %12s\n' "hit 100 KB (req/s)" "$vh100" "$qh100" "-"
printf '%-22s %12s %12s %12s\n' "CONNECT (MB/s)" "$vt" "$qt" "$tt"
echo "ratios proxy: miss1k_squid=$(ratio "$v1" "$q1") miss1k_tinyproxy=$(ratio "$v1" "$t1")" \
  "miss100k_squid=$(ratio "$v100" "$q100") miss100k_tinyproxy=$(ratio "$v100" "$t100")" \
  "hit1k_squid=$(ratio "$vh1" "$qh1") hit100k_squid=$(ratio "$vh100" "$qh100")" \
  "connect_squid=$(ratio "$vt" "$qt") connect_tinyproxy=$(ratio "$vt" "$tt")"
