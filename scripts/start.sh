#!/usr/bin/env bash
# Builds the server and the stand-in embedder daemon, starts both, and prints how to reach
# the server. Ctrl-C stops the server (and the stand-in daemon this script started).
#
# A daemon already answering at KAVO_EMBEDDERD_URL (default http://127.0.0.1:8092) is used as
# it is; otherwise the stand-in daemon is started there. The stand-in computes toy embeddings
# for development and tests only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${KAVO_BUILD_DIR:-build}
echo "Building kavo_embedder and the stand-in embedder daemon in $build/ (a first build takes a few minutes)"
# The configuration scripts/test.sh builds in the same folder, so neither undoes the other's
# build. Configuring is quiet unless it fails; the build shows its own progress, and the
# compiler's messages when it fails.
bash scripts/configure.sh "$build"
if ! cmake --build "$build" --parallel "$(nproc)" --target kavo_embedder standin_embedderd; then
  echo "The build failed" >&2
  exit 1
fi

url=${KAVO_EMBEDDERD_URL:-http://127.0.0.1:8092}
daemon_pid=""
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n "$daemon_pid" ]] && kill -TERM "$daemon_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if ! curl -fsS --max-time 3 "${url%/}/health" >/dev/null 2>&1; then
  hostport=${url#*://}
  hostport=${hostport%%/*}
  echo "Starting the stand-in embedder daemon on $hostport (development and tests only)"
  "$build/tools/standin_embedderd/standin_embedderd" --listen "$hostport" &
  daemon_pid=$!
fi

socket_dir=${KAVO_SOCKET_DIR-${HOME:?HOME must be set}/kavo/var/sockets}
socket="${socket_dir:+$socket_dir/}kavo_embedder/rpc.sock"

# The server reads KAVO_EMBEDDERD_URL itself; left unset, it uses and names the default.
"$build/server/kavo_embedder" &
server_pid=$!
for _ in $(seq 1 400); do
  if curl -fsS --max-time 1 --unix-socket "$socket" http://localhost/health >/dev/null 2>&1; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    server_pid=""
    echo "kavo_embedder did not start" >&2
    exit 1
  fi
  sleep 0.1
done

cat <<INFO
kavo_embedder is listening on unix:$socket
Try:
  curl --unix-socket $socket http://localhost/health
  curl --unix-socket $socket -H 'Content-Type: application/json' \\
       -d '{"jsonrpc":"2.0","id":1,"method":"info"}' http://localhost/rpc
Press Ctrl-C to stop.
INFO
wait "$server_pid" || true
server_pid=""
