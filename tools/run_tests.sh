#!/usr/bin/env bash
# Builds QEM with warnings as errors, once optimised and once with the address and
# undefined-behaviour sanitizers, and runs every test suite of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
for preset in ci sanitize; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
