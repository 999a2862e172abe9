#!/bin/sh
# The web server beside nginx (Debian's nginx-light, one worker, in a private
# folder on its own loopback port), both serving one folder: requests per
# second for a 1 KB and a 100 KB file with wrk (keep-alive, CONNECTIONS at
# once for DURATION) and with ab (a connection per request, REQUESTS of
# them), and for a small .shtml page (a few variables and an included part)
# against the same page through nginx's server-side includes. Each round
# measures them one after the other; prints the medians and the ratios
# (Velmor / nginx).
#
#   bench/web.sh [velmor]   DURATION=5 CONNECTIONS=20 REQUESTS=20000 ROUNDS=3 by default
set -eu
HERE=$(cd "$(dirname "$0")/.." && pwd)
. "$HERE/bench/quiet_install.sh"
. "$HERE/bench/benchlib.sh"

DURATION=$(sized DURATION 5 1)
CONNECTIONS=$(sized CONNECTIONS 20 2)
REQUESTS=$(sized REQUESTS 20000 20)
ROUNDS=$(sized ROUNDS 3 1)

missing=
command -v ab >/dev/null 2>&1 || missing="$missing apache2-utils"
command -v wrk >/dev/null 2>&1 || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || missing="$missing nginx-light"
# shellcheck disable=SC2086
[ -z "$missing" ] || quiet_install $missing
use_velmor "${1:-}"

bench_work web
chmod 755 "$WORK"  # nginx's worker runs as its own user when started by root

# ---- the pages: the same files for both, a page of each server's own language --
WWW="$WORK/www"
mkdir -p "$WWW"
head -c 1024 /dev/urandom >"$WWW/1k.bin"
head -c 102400 /dev/urandom >"$WWW/100k.bin"
printf 'keep_alive on\n' >"$WWW/auth"
filler=$(awk 'BEGIN { for (i = 1; i <= 12; i++) printf "<p>Paragraph %d of the page, plain text the server copies as it is.</p>\n", i }')
printf '<div class="menu"><a href="/">Home</a> <a href="/news/">News</a> <a href="/mail/">Mail</a></div>\n' >"$WWW/menu.html"
# The same page twice: the query's name, the page's path and the server's
# version, and the menu included from a file of its own.
page() {
  cat <<EOT
<html><head><title>Bench page</title></head><body>
<h1>Page $2</h1>
<p>Hello, $1.</p>
$3
$filler
<p>Served by $4.</p>
</body></html>
EOT
}
page '<velmor-variable var="query name">' '<velmor-variable var="socket url">' \
  '<velmor-macro function="inline" value="menu.html">' '<velmor-variable var="version">' >"$WWW/velmor.shtml"
page '<!--#echo var="arg_name" -->' '<!--#echo var="uri" -->' \
  '<!--#include virtual="/menu.html" -->' '<!--#echo var="nginx_version" -->' >"$WWW/nginx.shtml"

# ---- nginx, one worker ----------------------------------------------------------
NPORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOT
daemon off; worker_processes 1; pid $WORK/nginx/pid; error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000; client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx; types { text/html html shtml; } default_type application/octet-stream;
  server { listen 127.0.0.1:$NPORT; root $WWW; location ~ \.shtml\$ { ssi on; } } }
EOT
/usr/sbin/nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS="$PIDS $!"

# ---- Velmor, the web server alone -----------------------------------------------
VPORT=$(free_port)
VROOT="$WORK/velmor"
"$VELMOR_BIN" --root "$VROOT" --init --no-demo >/dev/null
listeners_off "$VROOT"
cat >>"$VROOT/config/master" <<EOT
%web.sock.enabled: yes
%web.sock.port: $VPORT
%web.sock.max: $((CONNECTIONS * 4 + 20))
%web.dir: $WWW
EOT
"$VELMOR_BIN" --root "$VROOT" --bind 127.0.0.1 >"$WORK/velmor.out" 2>&1 &
PIDS="$PIDS $!"

for port in $NPORT $VPORT; do wait_port "$port"; done

# Both answer alike before anything is measured: the files byte for byte, and
# each page whole, with its include and the query's name.
for port in $NPORT $VPORT; do
  for file in 1k.bin 100k.bin; do
    curl -sf --max-time 20 "http://127.0.0.1:$port/$file" | cmp -s - "$WWW/$file" ||
      { echo "port $port did not serve $file as it is" >&2; exit 1; }
  done
done
for server in velmor:$VPORT nginx:$NPORT; do
  out=$(curl -sf --max-time 20 "http://127.0.0.1:${server#*:}/${server%:*}.shtml?name=bench")
  case $out in
    *"Hello, bench."*'href="/news/"'*"Paragraph 12"*) ;;
    *) echo "${server%:*} rendered its page wrong: $out" >&2; exit 1 ;;
  esac
done

# Requests per second of wrk (keep-alive) on port $1 for path $2.
kept() {
  out=$(wrk -t1 -c "$CONNECTIONS" -d "${DURATION}s" "http://127.0.0.1:$1/$2" 2>&1)
  case $out in
    *"Non-2xx"*|*"Socket errors"*) echo "wrk on port $1 for $2 saw errors: $out" >&2; exit 1 ;;
  esac
  echo "$out" | awk '/^Requests\/sec:/ { print $2 }'
}
# Requests per second of ab (a new connection per request).
fresh() {
  out=$(ab -q -n "$REQUESTS" -c "$CONNECTIONS" "http://127.0.0.1:$1/$2" 2>&1)
  failed=$(echo "$out" | awk '/^Failed requests:/ { print $3 }')
  case $out in *"Non-2xx"*) failed=non-2xx ;; esac
  [ "${failed:-1}" = 0 ] || { echo "ab on port $1 for $2 failed: $out" >&2; exit 1; }
  echo "$out" | awk '/^Requests per second:/ { print $4 }'
}

VK1= NK1= VK100= NK100= VF1= NF1= VF100= NF100= VP= NP= VPF= NPF=
round=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  VK1="$VK1 $(kept "$VPORT" 1k.bin)"; NK1="$NK1 $(kept "$NPORT" 1k.bin)"
  VK100="$VK100 $(kept "$VPORT" 100k.bin)"; NK100="$NK100 $(kept "$NPORT" 100k.bin)"
  VF1="$VF1 $(fresh "$VPORT" 1k.bin)"; NF1="$NF1 $(fresh "$NPORT" 1k.bin)"
  VF100="$VF100 $(fresh "$VPORT" 100k.bin)"; NF100="$NF100 $(fresh "$NPORT" 100k.bin)"
  VP="$VP $(kept "$VPORT" 'velmor.shtml?name=bench')"; NP="$NP $(kept "$NPORT" 'nginx.shtml?name=bench')"
  VPF="$VPF $(fresh "$VPORT" 'velmor.shtml?name=bench')"; NPF="$NPF $(fresh "$NPORT" 'nginx.shtml?name=bench')"
done
# shellcheck disable=SC2086
{
  vk1=$(median $VK1); nk1=$(median $NK1); vk100=$(median $VK100); nk100=$(median $NK100)
  vf1=$(median $VF1); nf1=$(median $NF1); vf100=$(median $VF100); nf100=$(median $NF100)
  vp=$(median $VP); np=$(median $NP); vpf=$(median $VPF); npf=$(median $NPF)
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); wrk ${DURATION}s, ab $REQUESTS requests; $CONNECTIONS at once; $ROUNDS rounds"
printf '%-30s %12s %12s %8s\n' "(requests/s)" velmor nginx ratio
printf '%-30s %12s %12s %8s\n' "1 KB, keep-alive (wrk)" "$vk1" "$nk1" "$(ratio "$vk1" "$nk1")"
printf '%-30s %12s %12s %8s\n' "100 KB, keep-alive (wrk)" "$vk100" "$nk100" "$(ratio "$vk100" "$nk100")"
printf '%-30s %12s %12s %8s\n' "1 KB, new connections (ab)" "$vf1" "$nf1" "$(ratio "$vf1" "$nf1")"
printf '%-30s %12s %12s %8s\n' "100 KB, new connections (ab)" "$vf100" "$nf100" "$(ratio "$vf100" "$nf100")"
printf '%-30s %12s %12s %8s\n' ".shtml page, keep-alive (wrk)" "$vp" "$np" "$(ratio "$vp" "$np")"
printf '%-30s %12s %12s %8s\n' ".shtml page, new conn. (ab)" "$vpf" "$npf" "$(ratio "$vpf" "$npf")"
echo "ratios web: keepalive1k=$(ratio "$vk1" "$nk1") keepalive100k=$(ratio "$vk100" "$nk100")" \
  "new1k=$(ratio "$vf1" "$nf1") new100k=$(ratio "$vf100" "$nf100")" \
  "shtml_keepalive=$(ratio "$vp" "$np") shtml_new=$(ratio "$vpf" "$npf")"
