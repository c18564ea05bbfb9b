#!/usr/bin/env bash
# Outgoing client against an nginx mock on loopback, compared with wrk in the same run.
#   bench/client/run.sh [seconds=5] [threads=number of cores]
# With more than one thread the driver runs one io_context and one connection pool per thread,
# as the service does. The client runs twice: as the service sends http:// URLs (Beast
# HTTP/1.1 engine), then with libcurl for them too.
# Builds the driver into build-client-bench (Release) unless CLIENT_BENCH names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-5}
threads=${2:-$(nproc)}
driver=${CLIENT_BENCH:-$root/build-client-bench/client_bench}
if [[ -z ${CLIENT_BENCH:-} ]]; then
  cmake -S "$root/bench/client" -B "$root/build-client-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-client-bench" -j2 --target client_bench >/dev/null
fi

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/logs"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $tmp/body;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type application/json;
      return 200 '{"id":"chatcmpl-bench","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}';
    }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

url="http://127.0.0.1:$port/v1/chat/completions"
wrk_out=$(wrk -c64 -t2 -d"${seconds}s" "$url")
wrk_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
client_out=$("$driver" "$url" 64 "$seconds" "$threads")
client_rps=$(awk '{print $8}' <<<"$client_out")
libcurl_out=$("$driver" "$url" 64 "$seconds" "$threads" libcurl)
# Reference: libcurl's own parallel mode (curl -Z, 64 at once) on the same mock.
count=20000
for _ in $(seq $count); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done >"$tmp/curl.cfg"
start=$(date +%s.%N)
curl -s --no-progress-meter -Z --parallel-max 64 -d '{}' -K "$tmp/curl.cfg" 2>/dev/null
curl_rps=$(awk -v n=$count -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.0f", n / (e - s) }')
echo "wrk -c64 -t2 -d${seconds}s: $wrk_rps req/s"
echo "client (64 concurrent, $threads thread(s)): $client_out"
echo "client with libcurl for http:// too: $libcurl_out"
echo "curl -Z --parallel-max 64 ($count POSTs): $curl_rps req/s"
awk -v c="$client_rps" -v w="$wrk_rps" 'BEGIN { printf "client / wrk = %.0f%% (target >= 80%%)\n", 100 * c / w }'
