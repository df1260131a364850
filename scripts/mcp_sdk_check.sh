#!/usr/bin/env bash
# Checks POST /mcp with the official MCP TypeScript SDK: starts the stand-in embedder daemon and a
# fresh kavo_embedder on a scratch data directory, then runs scripts/mcp_sdk_client.cjs, which
# connects with the SDK's Streamable HTTP transport over the Unix socket, pings, lists the 33
# tools, calls every tool and checks a few results.
#
# The SDK and undici are installed with npm into KAVO_MCP_SDK_DIR (default
# $HOME/.cache/kavo-mcp-sdk), outside the source tree; installing needs the npm registry once.
#
# Usage: scripts/mcp_sdk_check.sh [--no-install]
#   --no-install  exit 77 (skipped) when node or the SDK is missing instead of installing it
# Environment: KAVO_BUILD_DIR (default build), KAVO_EMBEDDER_BIN, KAVO_STANDIN_BIN (default: the
# binaries of the build directory, built when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sdk_version=1.32.2
undici_version=7.30.5   # undici 8 needs Node 22
sdk_dir=${KAVO_MCP_SDK_DIR:-${HOME:?HOME must be set}/.cache/kavo-mcp-sdk}
install=1
[[ "${1:-}" == "--no-install" ]] && install=0

skip() {
  echo "SKIPPED: $1; run scripts/mcp_sdk_check.sh to install the MCP SDK and check" >&2
  exit 77
}

command -v node >/dev/null || { [[ $install == 0 ]] && skip "node is not installed"; echo "node is required" >&2; exit 1; }

installed_version() {
  node -e 'try { console.log(require(process.argv[1]).version) } catch { }' \
    "$sdk_dir/node_modules/@modelcontextprotocol/sdk/package.json" 2>/dev/null || true
}
if [[ "$(installed_version)" != "$sdk_version" || ! -f "$sdk_dir/node_modules/undici/package.json" ]]; then
  [[ $install == 0 ]] && skip "the MCP SDK $sdk_version is not installed in $sdk_dir"
  command -v npm >/dev/null || { echo "npm is required to install the MCP SDK" >&2; exit 1; }
  mkdir -p "$sdk_dir"
  echo "Installing @modelcontextprotocol/sdk@$sdk_version and undici@$undici_version into $sdk_dir"
  npm install --prefix "$sdk_dir" --no-audit --no-fund --save-exact \
    "@modelcontextprotocol/sdk@$sdk_version" "undici@$undici_version" >/dev/null
fi

build=${KAVO_BUILD_DIR:-$root/build}
server_bin=${KAVO_EMBEDDER_BIN:-$build/server/kavo_embedder}
standin_bin=${KAVO_STANDIN_BIN:-$build/tools/standin_embedderd/standin_embedderd}
if [[ ! -x "$server_bin" || ! -x "$standin_bin" ]]; then
  cmake --build "$build" --parallel 4 --target kavo_embedder standin_embedderd >/dev/null
fi

scratch=$(mktemp -d /tmp/kavo-mcp-sdk-XXXXXX)
daemon_pid=""
server_pid=""
# SIGTERM, then SIGKILL when the process has not ended within 10 s.
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [[ -n "$server_pid" ]] && stop "$server_pid"
  [[ -n "$daemon_pid" ]] && stop "$daemon_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT

# The output file exists before the daemon starts: the loop below may read it before the
# background job has opened it.
: >"$scratch/daemon.out"
"$standin_bin" --listen 127.0.0.1:0 >"$scratch/daemon.out" 2>"$scratch/daemon.err" &
daemon_pid=$!
address=""
for _ in $(seq 1 600); do
  address=$(sed -n 's/^listening on \(.*\)$/\1/p' "$scratch/daemon.out")
  [[ -n "$address" ]] && break
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$address" ]] || { echo "the stand-in embedder daemon did not start" >&2; cat "$scratch/daemon.err" >&2; exit 1; }

mkdir -p "$scratch/home"
socket="$scratch/sockets/kavo_embedder/rpc.sock"
env -i PATH="$PATH" HOME="$scratch/home" KAVO_SOCKET_DIR="$scratch/sockets" EMBEDDER_DATA="$scratch/data" \
  KAVO_EMBEDDERD_URL="http://$address" KAVO_PROC_SOCKET="$scratch/no-proc.sock" NO_COLOR=1 \
  "$server_bin" >"$scratch/server.out" 2>"$scratch/server.err" &
server_pid=$!
for _ in $(seq 1 1200); do
  [[ -S "$socket" ]] && break
  kill -0 "$server_pid" 2>/dev/null || { server_pid=""; break; }
  sleep 0.05
done
[[ -S "$socket" ]] || { echo "kavo_embedder did not start" >&2; cat "$scratch/server.err" >&2; exit 1; }

KAVO_MCP_SDK_DIR="$sdk_dir" node "$root/scripts/mcp_sdk_client.cjs" "$socket"
