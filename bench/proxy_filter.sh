#!/bin/sh
# What the proxy's filters cost: the link scanner of cache requests in MB
# of HTML per second, and ab -X requests per second (misses of a 1 KB page
# before one nginx origin, and hits of a kept one) through two Velmors side
# by side, one whose group has a block list of 10,000 words (none of them in
# the URLs asked for, so every request is tested against all) and one
# without lists. Prints the rates and the cost as a ratio (filtered / plain).
#
#   bench/proxy_filter.sh [velmor]   REQUESTS=5000 CONCURRENCY=20 ROUNDS=3 SCAN_MB=50
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

REQUESTS=$(sized REQUESTS 5000 20)
CONCURRENCY=$(sized CONCURRENCY 20 2)
ROUNDS=$(sized ROUNDS 3 1)
SCAN_MB=$(sized SCAN_MB 50 1)
WORDS=$(sized WORDS 10000 100)

missing=
command -v ab >/dev/null 2>&1 || missing="$missing apache2-utils"
[ -x /usr/sbin/nginx ] || missing="$missing nginx-light"
# shellcheck disable=SC2086
[ -z "$missing" ] || quiet_install $missing
LINKS_BENCH=$(bench_program links_bench)
use_velmor "${1:-}"

bench_work filter

NPORT=$(free_port)
mkdir -p "$WORK/nginx/www"
head -c 1024 /dev/urandom >"$WORK/nginx/www/1k"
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

# A suite: $1 its name, $2 "filter" for the block list, $3 the variable for its port.
start_velmor() {
  root="$WORK/$1"
  port=$(free_port)
  "$VELMOR_BIN" --root "$root" --init --no-demo >/dev/null
  cat >>"$root/config/master" <<EOT
%proxy.http.sock.enabled: yes
%proxy.http.sock.port: $port
%proxy.http.sock.max: $((CONCURRENCY * 4 + 20))
EOT
  # Two suites side by side: only the proxy listens.
  for key in smtp imap pop proxy.ftp proxy.telnet web nntp smtps submission pops imaps webs; do
    echo "%$key.sock.enabled: no" >>"$root/config/master"
  done
  if [ "$2" = filter ]; then
    python3 -c "import sys; print('\n'.join('blocked-word-%05d.example' % i for i in range(int(sys.argv[1]))))" \
      "$WORDS" >"$root/block"
    sed -i "s|^#0\$|#0\n%proxy.url_block.file: $root/block|" "$root/config/groups"
  fi
  "$VELMOR_BIN" --root "$root" --bind 127.0.0.1 >"$WORK/$1.out" 2>&1 &
  PIDS="$PIDS $!"
  eval "$3=$port"
}
start_velmor plain none PLAIN
start_velmor filtered filter FILTERED
for port in $NPORT $PLAIN $FILTERED; do wait_port "$port"; done
# The list really is in force: a URL holding a word is refused.
code=$(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$FILTERED" "http://127.0.0.1:$NPORT/blocked-word-00001.example")
[ "$code" = 403 ] || { echo "the block list is not in force ($code)" >&2; exit 1; }

rate() {
  out=$(ab -q -X "127.0.0.1:$1" -n "$REQUESTS" -c "$CONCURRENCY" "http://127.0.0.1:$NPORT/$2" 2>&1)
  failed=$(echo "$out" | awk '/^Failed requests:/ { print $3 }')
  [ "${failed:-1}" = 0 ] || { echo "ab through port $1 failed: $out" >&2; exit 1; }
  echo "$out" | awk '/^Requests per second:/ { print $4 }'
}
hits() {
  curl -s -o /dev/null -x "127.0.0.1:$1" "http://127.0.0.1:$NPORT/kept/1k"
  curl -s -o /dev/null -x "127.0.0.1:$1" "http://127.0.0.1:$NPORT/kept/1k"
  rate "$1" kept/1k
}

PM= FM= PH= FH=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  PM="$PM $(rate "$PLAIN" '1k?miss')"; FM="$FM $(rate "$FILTERED" '1k?miss')"
  PH="$PH $(hits "$PLAIN")"; FH="$FH $(hits "$FILTERED")"
done
# shellcheck disable=SC2086
{ pm=$(median $PM); fm=$(median $FM); ph=$(median $PH); fh=$(median $FH); }
scan=$("$LINKS_BENCH" "$SCAN_MB" "$ROUNDS" | awk -F= '/^ratios/ { print $2 }')
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $REQUESTS requests, $CONCURRENCY at once; $WORDS words; $ROUNDS rounds"
printf '%-24s %12s %12s\n' "" "no lists" "block list"
printf '%-24s %12s %12s\n' "miss 1 KB (req/s)" "$pm" "$fm"
printf '%-24s %12s %12s\n' "hit 1 KB (req/s)" "$ph" "$fh"
echo "link scan: $scan MB/s"
echo "ratios proxy_filter: miss_filtered_plain=$(ratio "$fm" "$pm") hit_filtered_plain=$(ratio "$fh" "$ph") scan_mb_s=$scan"
