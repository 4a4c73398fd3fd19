#!/usr/bin/env bash
# Builds the app and runs it with the sample bundle on a fresh home. The sample edition is
# served by nginx on a free loopback port (rate-limited, so progress shows); its base URL
# goes into the home's Documents/edition-server.json, from which the bundle downloads the
# edition. The same nginx serves build/bin/qo-bundle (the engagement bundle archive) over
# HTTPS with a certificate of a CA made here, and a plain-HTTP /qo-stream where the bundle
# reports the calls it receives in debug mode; both logs are printed at the end. nginx is
# stopped by its pid when the run ends. scripts/collector.py stands in for the audience
# collector (--collector); its line per hit is printed at the end. Extra arguments go to the app.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only what the session needs: the app (with its bundle, the sample edition and its other
# resources) and the engagement bundle; scripts/test.sh builds the tests and benchmarks.
bash scripts/build.sh normal nuvarel qo_resources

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

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
port="$(free_port)"
qo_port="$(free_port)"
mkdir -p "$work/nginx/temp" "$work/home/Documents" "$work/tls"

# A CA and a certificate for 127.0.0.1 signed by it; the app trusts the CA (--ca-file).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=nuvarel run CA" \
    -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/tls/server.key" -out "$work/tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/tls/san.ext"
openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/tls/san.ext" -out "$work/tls/server.pem" 2>/dev/null
qo_md5="$(md5sum build/bin/qo-bundle/production/sdk.zip | cut -d' ' -f1)"
cat > "$work/nginx/nginx.conf" <<EOF
master_process off;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    access_log $work/nginx/access.log;
    log_format qo_stream '\$request_uri';
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $edition;
        limit_rate 256k;
        location = /qo-stream {
            access_log $work/nginx/qo-stream.log qo_stream;
            return 204;
        }
    }
    server {
        listen 127.0.0.1:$qo_port ssl;
        ssl_certificate $work/tls/server.pem;
        ssl_certificate_key $work/tls/server.key;
        root $PWD/build/bin/qo-bundle;
        access_log $work/nginx/qo-bundle.log;
        add_header x-amz-meta-s3cmd-attrs "md5:$qo_md5" always;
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
# The bundle learns where to stream its debug reports as the build tells it the edition.
{ printf 'const QO_DEBUG_STREAM = "http://127.0.0.1:%s/qo-stream";\n' "$port"; cat build/bin/main.jsbundle; } > "$work/main.jsbundle"
echo "run.sh: edition served at http://127.0.0.1:$port, engagement bundle at https://127.0.0.1:$qo_port, home $work/home" >&2

# The audience collector: scripts/collector.py on a free loopback port, its hits printed at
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
xvfb-run -a build/bin/nuvarel --bundle "$work/main.jsbundle" --home "$work/home" \
    --qo-origin "https://127.0.0.1:$qo_port" --ca-file "$work/tls/ca.pem" --collector "$collector" "$@" || status=$?

echo "run.sh: engagement bundle requests:"
sed 's/^/  /' "$work/nginx/qo-bundle.log" 2>/dev/null || true
echo "run.sh: engagement stream (the calls the served bundle received):"
if [ -f "$work/nginx/qo-stream.log" ]; then
    python3 -c '
import sys, urllib.parse
for line in open(sys.argv[1]):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(line.strip()).query)
    print("  qo-stream v%s %s %s" % (query.get("v", ["?"])[0], query.get("call", ["?"])[0], query.get("args", [""])[0]))
' "$work/nginx/qo-stream.log"
fi
echo "run.sh: audience collector hits:"
cat "$work/collector.log"
exit $status
