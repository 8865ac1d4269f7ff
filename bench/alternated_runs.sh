#!/usr/bin/env bash
# JOB= ALL of two builds on the same cores, run in turn so that the load of the machine falls on
# both alike: 100 frames of 2463 x 2527 pixels of a tetragonal crystal with a solvent ring (made
# by qem_simulate once, kept in the data directory). For every run it prints the whole run's and
# VIVOVADOD's wall time, the CPU time and the peak memory; then it checks that the two builds
# wrote the same VIVOVADOD.HKL and QEM_ASCII.HKL, byte for byte.
#
#   bench/alternated_runs.sh BEFORE_BIN AFTER_BIN [rounds]
#
# BEFORE_BIN and AFTER_BIN hold qem_par and forkqem; AFTER_BIN also qem_simulate.
#
# QEM_BENCH_DATA names the data directory (default ~/.cache/qem-bench), QEM_BENCH_PROCESSORS
# MAXIMUM_NUMBER_OF_PROCESSORS= (default 6), QEM_BENCH_CORES the cores the runs are pinned to
# (default 4-9).
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BIN AFTER_BIN [rounds]" >&2; exit 1; }
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-3}
data=${QEM_BENCH_DATA:-$HOME/.cache/qem-bench}
processors=${QEM_BENCH_PROCESSORS:-6}
cores=${QEM_BENCH_CORES:-4-9}
set_dir=$data/tetragonal-100
for b in "$before" "$after"; do
    for p in qem_par forkqem; do
        [ -x "$b/$p" ] || { echo "alternated_runs: $b/$p is missing" >&2; exit 1; }
    done
done

if [ ! -f "$set_dir/complete" ]; then
    echo "Generating 100 frames of 2463 x 2527 pixels in $set_dir"
    rm -rf "$set_dir"
    mkdir -p "$set_dir"
    (cd "$set_dir" && "$after/qem_simulate" size=large frames=100 seed=6263 space_group=96 \
        cell="79.1 79.1 37.9 90 90 90" misset="23 -41 65" oscillation=0.1 resolution=1.6 background=20 \
        solvent_ring=1.0 >simulate.log && touch complete)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # run NAME BIN_DIR
    local d=$work/$1
    rm -rf "$d"
    mkdir -p "$d"
    ln -s "$set_dir"/frame_*.cbf "$d"/
    grep -v '^ *JOB=\|MAXIMUM_NUMBER_OF_PROCESSORS' "$set_dir/QEM.INP" >"$d/QEM.INP"
    printf 'JOB= ALL\nMAXIMUM_NUMBER_OF_PROCESSORS= %s\n' "$processors" >>"$d/QEM.INP"
    (cd "$d" && /usr/bin/time -v taskset -c "$cores" "$2/qem_par" >out.log 2>time.log)
    local wall cpu peak viv
    wall=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$d/time.log")
    cpu=$(awk '/User time/ {u = $NF} /System time/ {s = $NF} END {printf "%.1f", u + s}' "$d/time.log")
    peak=$(awk '/Maximum resident/ {printf "%.0f", $NF / 1024}' "$d/time.log")
    viv=$(awk '/total elapsed wall-clock time for VIVOVADOD/ {print $(NF - 1)}' "$d/VIVOVADOD.LP")
    printf '%-7s whole %s  VIVOVADOD %s s  CPU %s s  peak %s MB  load %s\n' "$1" "$wall" "$viv" "$cpu" "$peak" \
        "$(cut -d' ' -f1 /proc/loadavg)"
}

for r in $(seq 1 "$rounds"); do
    run before "$before"
    run after "$after"
    for f in VIVOVADOD.HKL QEM_ASCII.HKL; do
        cmp -s "$work/before/$f" "$work/after/$f" || echo "round $r: $f differs"
    done
done
