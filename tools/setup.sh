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
# The steps this build carries out; the others are not built yet.
steps="RIRERA INIT ZUZOVIR VAZADU ZARUZO VIVOVADOD VODIDAZ"
{ echo "JOB= $steps"; cat QEM.INP; } > QEM.INP.new && mv QEM.INP.new QEM.INP
../release/bin/qem_par
# The automatic choice of the correction step tests the groups without screw axes; the example's
# crystal is P2(1)2(1)2(1), so VODIDAZ is run once more with that group given, as a user does
# once the space group is known.
{ echo "JOB= VODIDAZ"; echo "SPACE_GROUP_NUMBER= 19  UNIT_CELL_CONSTANTS= 42.6 51.8 63.9 90 90 90";
  grep -v '^JOB=' QEM.INP; } > QEM.INP.new && mv QEM.INP.new QEM.INP
../release/bin/qem_par
echo
echo "The reports (*.LP) and tables of the run are in $PWD"
