#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory (default build/ci),
# unpacks it into a scratch root, checks that every package it depends on is installed here,
# runs every step on the installed example with the installed qem_par, and compares the
# QEM_ASCII.HKL it writes with the one that the build tree's qem_par writes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/ci}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls -t "$build"/qem_*.deb | head -n 1)
root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# Installing the package on this machine would succeed: its dependencies are all here.
depends=$(dpkg-deb -f "$deb" Depends)
IFS=',' read -ra items <<<"$depends"
for item in "${items[@]}"; do
  name=$(echo "$item" | sed 's/(.*)//; s/|.*//' | xargs)
  dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q "install ok installed" ||
    { echo "package_test: the dependency $name is not installed"; exit 1; }
done
for program in qem_par forkqem qemseek qemseek_par qemband qemband_par H5ToQem qemexport qemblend qemblend_par \
  latsym labcoord latmean framesum frameconv warpmap; do
  [ -x "$root/usr/bin/$program" ] || { echo "package_test: $program is not installed"; exit 1; }
done

run_example() {  # $1: directory of the programs, $2: working directory
  mkdir -p "$2"
  cp -r "$root/usr/share/qem/example/." "$2"/
  (cd "$2" && "$1/qem_par" >run.log 2>&1) || { tail -n 20 "$2/run.log"; exit 1; }
  grep -v 'DATE=' "$2/QEM_ASCII.HKL" >"$2/result.txt"
}
run_example "$root/usr/bin" "$scratch/installed"
run_example "$build/bin" "$scratch/built"
if ! cmp -s "$scratch/installed/result.txt" "$scratch/built/result.txt"; then
  echo "package_test: the installed programs write another QEM_ASCII.HKL than the build tree's"
  exit 1
fi
echo "package_test: $(basename "$deb") installs, its example gives the build tree's QEM_ASCII.HKL"
