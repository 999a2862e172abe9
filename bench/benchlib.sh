# Sourced by the benchmarks that start servers of their own: a scratch
# folder cleared at the end with every server started, a free loopback port
# to give one, and a wait until it accepts connections.

# Makes $WORK, a scratch folder for bench $1, and empties $PIDS: at the end,
# however the bench ends, every process whose pid the bench added to $PIDS
# is stopped and the folder removed.
bench_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmor-$1-bench.XXXXXX")
  PIDS=
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# A TCP port free on loopback now (the caller starts its server on it soon).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Switches off every listener of the installation at $1: another suite on
# this machine (a test, a bench beside this one) may hold the default ports,
# and a suite that cannot take one of its ports does not start. The bench
# then switches on the one it measures, on a port of its own.
listeners_off() {
  sed -i 's/^\(%[a-z.]*\.sock\.enabled:\).*/\1 no/' "$1/config/master"
}

# Starts a Squid on loopback port $1 that stores nothing, with its files in
# the folder $2; $! is its process.
start_squid() {
  mkdir -p "$2"
  cat >"$2/squid.conf" <<EOT
http_port 127.0.0.1:$1
pid_filename $2/pid
cache_log $2/cache.log
access_log none
cache_store_log none
cache deny all
cache_mem 8 MB
coredump_dir $2
acl local src 127.0.0.0/8
http_access allow local
http_access deny all
shutdown_lifetime 1 second
EOT
  /usr/sbin/squid -N -f "$2/squid.conf" >"$2/out" 2>&1 &
}

# Waits until a server accepts on loopback port $1, on each address of
# $WAIT_HOSTS (127.0.0.1 by default). Fails after 30 seconds, or at once when
# the server's process $2 (if given) has ended; the end of its output file $3
# (if given) then says why.
wait_port() {
  python3 - "$1" "${2:-}" "${WAIT_HOSTS:-127.0.0.1}" <<'PY' && return 0
import socket, sys, time
port, pid, hosts = int(sys.argv[1]), sys.argv[2], sys.argv[3].split()
def alive():
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
deadline = time.time() + 30
while time.time() < deadline:
    if pid and not alive():
        sys.exit("the server for port %d ended before it took connections" % port)
    try:
        for host in hosts:
            socket.create_connection((host, port), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit("server on port %d did not come up" % port)
PY
  [ -z "${3:-}" ] || { echo "its output ends:"; tail -n 20 "$3"; } >&2
  return 1
}
