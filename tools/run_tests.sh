#!/usr/bin/env bash
# Builds QEM with warnings as errors, once optimised and once with the address and
# undefined-behaviour sanitizers, runs every test suite of both builds, runs the suites of the
# threaded steps under the thread sanitizer, and then builds the Debian package of the
# optimised build and runs the example with the installed programs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in ci sanitize tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
bash tools/package_test.sh build/ci
