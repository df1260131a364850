#!/usr/bin/env bash
# Load test of the running server with h2load (Debian's nghttp2-client) over the Unix socket:
# GET /health and JSON-RPC POST /rpc, many keep-alive connections. Starts the stand-in
# embedder daemon and the server with a temporary HOME and prints requests/s.
# Usage: bench/server/h2load.sh [requests] [connections] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
requests=${1:-200000}
connections=${2:-64}
threads=${3:-4}
build=${KAVO_BUILD_DIR:-build}
command -v h2load >/dev/null || { echo "h2load missing: scripts/setup.sh --bench installs it" >&2; exit 1; }
cmake --build "$build" --target kavo_embedder standin_embedderd >/dev/null

work=$(mktemp -d /tmp/kavo-h2load-XXXXXX)
daemon_pid=""
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n "$daemon_pid" ]] && kill -TERM "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/standin_embedderd/standin_embedderd" --listen 127.0.0.1:0 >"$work/daemon.out" &
daemon_pid=$!
for _ in $(seq 1 200); do grep -q listening "$work/daemon.out" && break; sleep 0.05; done
url="http://$(sed -n 's/^listening on //p' "$work/daemon.out")"

socket="$work/home/kavo/var/sockets/kavo_embedder/rpc.sock"
HOME="$work/home" KAVO_EMBEDDERD_URL="$url" KAVO_PROC_SOCKET="$work/none.sock" \
  "$build/server/kavo_embedder" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do [[ -S "$socket" ]] && break; sleep 0.05; done

printf '%s' '{"jsonrpc":"2.0","id":1,"method":"health"}' >"$work/body.json"
run() {
  local name=$1
  shift
  local rps
  rps=$(h2load --h1 -B "unix:$socket" -n "$requests" -c "$connections" -t "$threads" "$@" |
        sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  printf '%-22s %10s req/s  (%s requests, %s connections, %s threads)\n' "$name" "$rps" "$requests" "$connections" "$threads"
}
run "GET /health" http://localhost/health
run "POST /rpc (JSON-RPC)" -d "$work/body.json" -H 'content-type: application/json' http://localhost/rpc
