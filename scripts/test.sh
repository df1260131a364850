#!/usr/bin/env bash
# Installs what is missing, configures, builds everything and runs every test.
#
# Usage: scripts/test.sh [--sanitize | --tsan] [ctest arguments...]
#   (none)      the optimised build in build/ (KAVO_BUILD_DIR overrides), the one
#               scripts/start.sh builds too, and the whole suite
#   --sanitize  AddressSanitizer + UBSan with leak detection, in build-sanitize/: the whole
#               suite; any memory error, leak or undefined behaviour fails its test
#   --tsan      ThreadSanitizer, in build-tsan/: the concurrency tests (the folders named
#               in tsan_labels below), with the suppressions of scripts/tsan.supp
# The long crash and model modes (PELM_CRASH_LONG, PELM_LONG_TESTS, KAVO_LONG_TESTS) are
# never on in the sanitizer runs. KAVO_TEST_JOBS sets the parallelism (default: nproc);
# KAVO_TEST_FOLDERS (e.g. "server;json") builds and runs only those test folders;
# KAVO_TEST_LOG_MAX_LEVEL sets the sanitizer builds' level cap (default warn, as the plain
# build's unless configured otherwise; CI builds its sanitizer run at info).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
case "${1:-}" in
  --sanitize) mode=sanitize; shift ;;
  --tsan) mode=tsan; shift ;;
esac
jobs=${KAVO_TEST_JOBS:-$(nproc)}
# The folders whose tests exercise threads: the front door, retrieval, the process-manager
# client and its JSON-RPC transport, the runtime, the job table and the engine's transactions.
tsan_labels='^(server|retrieval|openrpc|proc|runtime|jobs|engine_txn)$'

bash scripts/setup.sh

case "$mode" in
  plain)
    build=${KAVO_BUILD_DIR:-build}
    # The same configuration as scripts/start.sh's, in the same folder.
    bash scripts/configure.sh "$build"
    cmake --build "$build" --parallel "$jobs"
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
    ;;
  sanitize | tsan)
    unset PELM_CRASH_LONG PELM_LONG_TESTS KAVO_LONG_TESTS
    if [[ $mode == sanitize ]]; then
      build=build-sanitize
      options=(-DKAVO_SANITIZE=ON)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      selection=()
    else
      build=build-tsan
      options=(-DKAVO_TSAN=ON)
      export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
      selection=(-L "$tsan_labels")
    fi
    # Line tables give the reports' stack traces file and line; full debug info would add a
    # quarter to the instrumented build's compile time. -O1 keeps the suite quick. No benchmarks.
    bash scripts/configure.sh "$build" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" \
      -DKAVO_BUILD_BENCH=OFF -DKAVO_TEST_FOLDERS="${KAVO_TEST_FOLDERS:-}" \
      -DKAVO_LOG_MAX_LEVEL="${KAVO_TEST_LOG_MAX_LEVEL:-warn}" "${options[@]}"
    cmake --build "$build" --parallel "$jobs"
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 900 "${selection[@]}" "$@"
    ;;
esac
