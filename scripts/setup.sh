#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.
# With --bench it also installs the peers the benchmarks compare against; with --fuzz the
# compiler of the fuzz targets.
# Quiet and quick when everything is already present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  zlib1g-dev libssl-dev libxxhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl util-linux
  wordnet-base
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(liblmdb-dev libsqlite3-dev librocksdb-dev libfaiss-dev nghttp2-client)
fi
# The libFuzzer targets (tests/server/fuzz, the engine's open fuzzer) need a clang whose
# concepts level the standard library's <expected> accepts.
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
