#!/usr/bin/env bash
# Installs what QEM needs, builds the release programs into build/release/bin and runs the
# main program on the bundled example data set (in a scratch copy under build/example-run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_packages.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
run=build/example-run
rm -rf "$run"
mkdir -p "$run"
cp -r example/. "$run"/
cd "$run"
PATH="$PWD/../release/bin:$PATH" ../release/bin/qem_par
