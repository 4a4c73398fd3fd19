#!/usr/bin/env bash
# Builds the app and runs it with the sample bundle on a fresh home. The sample edition is
# served by nginx on a free loopback port (rate-limited, so progress shows); its base URL
# goes into the home's Documents/edition-server.json, from which the bundle downloads the
# edition. nginx is stopped by its pid when the run ends. Extra arguments go to the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh normal

edition="$PWD/build/bin/sample-edition"
work="$(mktemp -d "${TMPDIR:-/tmp}/nuvarel-run-XXXXXX")"
nginx_pid=""
collector_pid=""
cleanup() {
    if [ -n "$collector_pid" ]; then
        kill "$collector_pid" 2>/dev/null || true
        wait "$collector_pid" 2>/dev/null || true
    fi
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work/nginx"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$work/nginx/temp" "$work/home/Documents"
cat > "$work/nginx/nginx.conf" <<EOF
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $edition;
        limit_rate 256k;
    }
}
EOF
/usr/sbin/nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
        break
    fi
    sleep 0.1
done

printf '{"baseUrl": "http://127.0.0.1:%s"}\n' "$port" > "$work/home/Documents/edition-server.json"
echo "run.sh: edition served at http://127.0.0.1:$port, home $work/home" >&2

# --- Audience collector: scripts/collector.py on a free loopback port, its hits printed at
# the end of the run, one line each.
python3 scripts/collector.py --port-file "$work/collector.port" --log "$work/collector.log" &
collector_pid=$!
for _ in $(seq 50); do
    [ -s "$work/collector.port" ] && break
    sleep 0.1
done
collector="http://127.0.0.1:$(cat "$work/collector.port")"
echo "run.sh: audience collector at $collector" >&2
touch "$work/collector.log"
status=0
build/bin/nuvarel --home "$work/home" --collector "$collector" "$@" || status=$?
cat "$work/collector.log"
exit "$status"
# --- end of the audience collector
