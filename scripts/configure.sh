#!/usr/bin/env bash
# Configures a build folder the way scripts/test.sh and scripts/start.sh build it, so that
# either after the other rebuilds only what changed.
#
# Usage: scripts/configure.sh BUILD_DIR [cmake arguments...]
# Optimised, without debug info (the suite builds a third faster that way); ccache when it is
# installed. Ninja for a new folder; a folder configured before keeps its generator, and the
# settings it holds (KAVO_LOG_MAX_LEVEL, say) stay unless the arguments change them. Arguments
# come after these defaults, so they win. Quiet unless configuring fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/configure.sh BUILD_DIR [cmake arguments...]}
shift
args=(-S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")
[[ -f "$build/CMakeCache.txt" ]] || args+=(-G Ninja)
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if ! output=$(cmake "${args[@]}" "$@" 2>&1); then
  printf '%s\n' "$output" >&2
  echo "Configuring the build in $build/ failed" >&2
  exit 1
fi
