#!/bin/sh
# Builds an optimised Velmor, makes the default installation in ./demo (once)
# and runs the suite on it, listening on 127.0.0.1 only. Ctrl-C stops it.
#
#   ./demo.sh               ports as demo/config/master has them; one that
#                           another program holds is moved to a free one
#   ./demo.sh --ports BASE  each service on BASE plus its usual port
#                           (--ports 10000: SMTP 10025, POP3 10110, ...)
# Only what building and running need is installed (./test.sh installs the
# test clients and peers). VELMOR_DEMO_BIN=DIR runs the velmor and velmorctl
# built in DIR instead of building; VELMOR_DEMO_ROOT=DIR uses another folder
# than ./demo.
set -eu
cd "$(dirname "$0")"
base=""
case "${1:-}" in
  --ports) base=${2:?"--ports needs a number, such as 10000"} ;;
  "") ;;
  *) echo "usage: ./demo.sh [--ports BASE]" >&2; exit 2 ;;
esac
. ./scripts/deps.sh
velmor_install_deps

if [ -n "${VELMOR_DEMO_BIN:-}" ]; then
  bin=$(cd "$VELMOR_DEMO_BIN" && pwd)
else
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF >/dev/null
  ninja -C build-release -j"${VELMOR_JOBS:-$(nproc)}"
  bin="$PWD/build-release"
fi
root="${VELMOR_DEMO_ROOT:-$PWD/demo}"
if [ ! -f "$root/config/master" ]; then
  # Prints the demo user's random password, which it also keeps (private)
  # in demo/demo-login; `velmor --root demo --passwd demo` keeps that current.
  "$bin/velmor" --root "$root" --init
fi

# The ports of the services switched on: with --ports, BASE plus each one's
# usual port; otherwise a port another program holds moves to the next free
# one. Either way the master file keeps what was chosen.
python3 - "$root/config/master" "$base" <<'PY'
import re, socket, sys
master, base = sys.argv[1], sys.argv[2]
USUAL = {'smtp': 25, 'pop': 110, 'imap': 143, 'nntp': 119, 'web': 80, 'smtps': 465, 'submission': 587,
         'pops': 995, 'imaps': 993, 'webs': 443, 'proxy.http': 8080,
         'proxy.telnet': 23}
with open(master) as f:
    text = f.read()
keys = dict(re.findall(r'(?m)^%([\w.]+)\s*:[ \t]*(.*?)\s*$', text))
def free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(('127.0.0.1', port))
            return True
        except OSError:
            return False
chosen = set()
for service in [k[:-len('.sock.port')] for k in keys if k.endswith('.sock.port')]:
    if keys.get(service + '.sock.enabled', 'no').lower() not in ('yes', 'true', 'on', '1', ''):
        continue
    port = int(keys[service + '.sock.port'])
    if base:
        port = int(base) + USUAL.get(service, 1000 + len(chosen))
    elif not free(port):
        taken = port
        while not free(port) or port in chosen:
            port += 1
        print('Port %d (%%%s.sock.port) is taken by another program: the demo moves %s to %d'
              % (taken, service, service, port))
    chosen.add(port)
    text = re.sub(r'(?m)^%%%s\.sock\.port\s*:.*$' % re.escape(service), '%%%s.sock.port: %d' % (service, port), text)
with open(master, 'w') as f:
    f.write(text)
PY

mkdir -p "$root/logs"
console="$root/logs/console"
"$bin/velmor" --root "$root" --bind 127.0.0.1 >"$console" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null' INT TERM

# Up once its pid file names this process and its control channel answers;
# a suite that ended has said why on its console.
up=no
for _ in $(seq 150); do
  kill -0 $pid 2>/dev/null || break
  if [ "$(cat "$root/run/velmor.pid" 2>/dev/null)" = "$pid" ] &&
     "$bin/velmorctl" --root "$root" test >/dev/null 2>&1; then
    up=yes
    break
  fi
  sleep 0.1
done
if [ "$up" = no ]; then
  cat "$console"
  echo "The suite did not start; its output is above (and in $root/logs/console)."
  kill -TERM $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  exit 1
fi

# Each service the suite says it listens on, checked: the listening socket
# on that port must be one of this process's own descriptors.
if ! python3 - "$console" "$pid" <<'PY'
import os, re, sys
console, pid = sys.argv[1], sys.argv[2]
ours = set()
for fd in os.listdir('/proc/%s/fd' % pid):
    try:
        m = re.match(r'socket:\[(\d+)\]$', os.readlink('/proc/%s/fd/%s' % (pid, fd)))
    except OSError:
        continue
    if m:
        ours.add(m.group(1))
listening = {}  # port -> inodes of the TCP sockets listening on it
for table in ('/proc/net/tcp', '/proc/net/tcp6'):
    try:
        f = open(table)
    except OSError:
        continue
    with f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == '0A':
                listening.setdefault(int(fields[1].split(':')[1], 16), set()).add(fields[9])
with open(console) as f:
    lines = [line.rstrip('\n') for line in f]
bad = 0
print('\nVelmor is running (process %s). Listening:' % pid)
for line in lines:
    m = re.match(r'Listening for (.+?) on (.+):(\d+)$', line)
    if not m:
        continue
    port = int(m.group(3))
    held = bool(listening.get(port, set()) & ours)
    bad += not held
    print('  %-12s %s:%d%s' % (m.group(1), m.group(2), port, '' if held else '  NOT held by the suite!'))
for line in lines:
    if line.startswith(('Cannot listen', 'Not listening', 'Replaced the pid file')):
        print('  ' + line)
sys.exit(1 if bad else 0)
PY
then
  echo "Another program holds a port the suite named; stopping it."
  kill -TERM $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  exit 1
fi

[ -s "$root/demo-login" ] && cat "$root/demo-login"
web_port=$(sed -n 's/^%web\.sock\.port:[ \t]*\([0-9][0-9]*\).*/\1/p' "$root/config/master")
[ -n "$web_port" ] && echo "The home page: http://127.0.0.1:$web_port/ (lynx, curl or a browser)"
cat <<EOF
Logs are in $root/logs (main, mail, errors; the console in console).
Try: $bin/velmorctl --root $root status      (velmorctl help lists the rest)
Ctrl-C stops the suite.
EOF
wait $pid || true
wait $pid 2>/dev/null || true
