#!/usr/bin/env bash
# Builds QEM with warnings as errors, once optimised and once with the address and
# undefined-behaviour sanitizers, runs every test suite of both builds, runs the suites of the
# threaded steps under the thread sanitizer, and then builds the Debian package of the
# optimised build and runs the example with the installed programs.
#
# A test suite leaves processors idle while its longest tests run alone, so the next build
# compiles meanwhile at the lowest priority, where it takes only what the tests leave. Its
# output goes to build/<preset>.log, printed once the suite has ended.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
presets=(ci sanitize tsan)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
done

build_in_background() {
  nice -n 19 cmake --build --preset "$1" -j "$jobs" >"build/$1.log" 2>&1 &
  background=$!
}

finish_background() {
  local status=0
  wait "$background" || status=$?
  cat "build/$1.log"
  if [ "$status" -ne 0 ]; then
    echo "run_tests: the build of $1 failed" >&2
    exit "$status"
  fi
}

cmake --build --preset ci -j "$jobs"
for i in 0 1 2; do
  preset=${presets[$i]}
  next=${presets[$((i + 1))]:-}
  [ -n "$next" ] && build_in_background "$next"
  status=0
  ctest --preset "$preset" -j "$jobs" || status=$?
  if [ "$status" -ne 0 ]; then
    [ -n "$next" ] && kill "$background" 2>/dev/null
    exit "$status"
  fi
  [ -n "$next" ] && finish_background "$next"
done
bash tools/package_test.sh build/ci
