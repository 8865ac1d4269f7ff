#!/usr/bin/env bash
# Installs the Debian packages that building and testing QEM need. The ZFP filter plug-in is not
# used by the tests: it is there so that they run beside a plug-in that leaks when it is loaded,
# as on many machines with crystallography software.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  g++ cmake ninja-build libomp-14-dev libgtest-dev libbenchmark-dev liblapack-dev \
  hdf5-filter-plugin hdf5-filter-plugin-zfp-serial liblz4-dev python3-h5py python3-hdf5plugin \
  libcbf-dev libhdf5-dev bitshuffle zlib1g-dev \
  gzip bzip2 xz-utils slurm-wlm munge \
  python3 python3-numpy python3-gemmi python3-cctbx python3-pycbf python3-fabio >/dev/null
