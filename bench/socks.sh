#!/bin/sh
# The SOCKS proxy beside microsocks (Debian's package, on its own loopback
# port): the throughput of one SOCKS 5 CONNECT carrying TUNNEL_MB from a
# source behind it, and SOCKS 5 connections per second (greeting, CONNECT
# to a server that closes at once, the reply, the close; CONCURRENCY
# clients at once, CONNECTIONS in all). Each round measures both one after
# the other; prints the medians and the ratios (Velmor / microsocks).
#
#   bench/socks.sh [velmor]   TUNNEL_MB=1024 CONNECTIONS=5000 CONCURRENCY=20 ROUNDS=3 by default
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

TUNNEL_MB=$(sized TUNNEL_MB 1024 1)
CONNECTIONS=$(sized CONNECTIONS 5000 20)
CONCURRENCY=$(sized CONCURRENCY 20 2)
ROUNDS=$(sized ROUNDS 3 1)

[ -x /usr/bin/microsocks ] || quiet_install microsocks
use_velmor "${1:-}"

bench_work socks

# ---- the far side: a source of TUNNEL_MB, and a server that closes at once ----------
SPORT=$(free_port)
CPORT=$(free_port)
python3 - "$SPORT" "$CPORT" "$TUNNEL_MB" >/dev/null 2>&1 <<'PY' &
import socket, sys, threading
source, closer, mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
block = b'\0' * (1 << 20)
def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', port))
    s.listen(512)
    return s
def send(c):
    with c:
        for _ in range(mb):
            c.sendall(block)
def sources(s):
    while True:
        threading.Thread(target=send, args=(s.accept()[0],), daemon=True).start()
threading.Thread(target=sources, args=(listen(source),), daemon=True).start()
s = listen(closer)
while True:
    s.accept()[0].close()
PY
PIDS="$PIDS $!"

# ---- Velmor ---------------------------------------------------------------------
VPORT=$(free_port)
VROOT="$WORK/velmor"
"$VELMOR_BIN" --root "$VROOT" --init --no-demo >/dev/null
listeners_off "$VROOT"
cat >>"$VROOT/config/master" <<EOT
%proxy.socks.tcp.enabled: yes
%proxy.socks.sock.port: $VPORT
%proxy.socks.sock.max: $((CONCURRENCY * 4 + 20))
EOT
"$VELMOR_BIN" --root "$VROOT" --bind 127.0.0.1 >"$WORK/velmor.out" 2>&1 &
PIDS="$PIDS $!"

# ---- microsocks ---------------------------------------------------------------------
MPORT=$(free_port)
/usr/bin/microsocks -i 127.0.0.1 -p "$MPORT" >"$WORK/microsocks.out" 2>&1 &
PIDS="$PIDS $!"

for port in $SPORT $CPORT $VPORT $MPORT; do wait_port "$port"; done

# The client: "tunnel PORT" prints the MB per second of one SOCKS 5 CONNECT
# carrying TUNNEL_MB through the proxy on PORT; "connections PORT" the SOCKS
# 5 connections per second.
cat >"$WORK/client.py" <<'PY'
import socket, struct, sys, threading, time
mode, proxy = sys.argv[1], int(sys.argv[2])
source, closer, mb, total, at_once = (int(a) for a in sys.argv[3:8])

def exactly(s, n):
    got = b''
    while len(got) < n:
        more = s.recv(n - len(got))
        if not more:
            break
        got += more
    return got

def connect(s, port):
    """Greeting, then CONNECT to 127.0.0.1:port (one after the other: not
    every server takes the request right behind the greeting)."""
    s.sendall(b'\x05\x01\x00')
    got = exactly(s, 2)
    s.sendall(b'\x05\x01\x00\x01' + socket.inet_aton('127.0.0.1') + struct.pack('>H', port))
    got += exactly(s, 10)
    return got[:4] == b'\x05\x00\x05\x00'

if mode == 'tunnel':
    s = socket.create_connection(('127.0.0.1', proxy))
    start = time.monotonic()
    if not connect(s, source):
        sys.exit('CONNECT refused')
    got = 0
    while True:
        more = s.recv(1 << 20)
        if not more:
            break
        got += len(more)
    if got != mb << 20:
        sys.exit('the tunnel carried %d bytes, not %d' % (got, mb << 20))
    print('%.1f' % (mb / (time.monotonic() - start)))
else:
    failed = []
    def client(n):
        for _ in range(n):
            with socket.create_connection(('127.0.0.1', proxy)) as s:
                if not connect(s, closer):
                    failed.append(1)
    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(total // at_once,)) for _ in range(at_once)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        sys.exit('%d connections failed' % len(failed))
    print('%.0f' % (total // at_once * at_once / (time.monotonic() - start)))
PY
measure() { python3 "$WORK/client.py" "$1" "$2" "$SPORT" "$CPORT" "$TUNNEL_MB" "$CONNECTIONS" "$CONCURRENCY"; }

VT= MT= VC= MC=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  VT="$VT $(measure tunnel "$VPORT")"; MT="$MT $(measure tunnel "$MPORT")"
  VC="$VC $(measure connections "$VPORT")"; MC="$MC $(measure connections "$MPORT")"
done
# shellcheck disable=SC2086
{
  vt=$(median $VT); mt=$(median $MT); vc=$(median $VC); mc=$(median $MC)
}
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); tunnel $TUNNEL_MB MB; $CONNECTIONS connections, $CONCURRENCY at once; $ROUNDS rounds"
printf '%-26s %12s %12s\n' "" velmor microsocks
printf '%-26s %12s %12s\n' "CONNECT (MB/s)" "$vt" "$mt"
printf '%-26s %12s %12s\n' "connections per second" "$vc" "$mc"
echo "ratios socks: connect_microsocks=$(ratio "$vt" "$mt") connections_microsocks=$(ratio "$vc" "$mc")"
