#!/usr/bin/env bash
# The whole pipeline on large frames: 100 frames of 2463 x 2527 pixels made by qem_simulate
# (once, kept in the data directory), processed step by step and as JOB= ALL at 1 and 8 threads.
# For every step it prints the wall and CPU time, the peak memory, and the CPU per frame as a
# multiple of reading and decoding one frame; then it checks that both thread counts wrote the
# same SPOT.QEM, XPARM.QEM, VIVOVADOD.HKL, GXPARM.QEM and QEM_ASCII.HKL, byte for byte.
#
#   bench/pipeline_bench.sh [build directory]      (default build/ci; configure it with -DQEM_BENCH=ON)
#
# QEM_BENCH_DATA names the data directory (default ~/.cache/qem-bench), QEM_BENCH_THREADS the
# thread counts (default "1 8"), QEM_BENCH_FRAMES the number of frames (default 100).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/ci}" && pwd)
bin=$build/bin
data=${QEM_BENCH_DATA:-$HOME/.cache/qem-bench}
frames=${QEM_BENCH_FRAMES:-100}
threads=${QEM_BENCH_THREADS:-1 8}
set_dir=$data/large-$frames
steps="RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ"

for p in qem_par qemseek_par qemband_par forkqem qem_simulate; do
    [ -x "$bin/$p" ] || { echo "pipeline_bench: $bin/$p is missing (build the tests and programs)" >&2; exit 1; }
done
decode=$build/bench/frame_decode_bench
[ -x "$decode" ] || decode=$bin/frame_decode_bench
[ -x "$decode" ] || { echo "pipeline_bench: frame_decode_bench is missing (build the bench targets)" >&2; exit 1; }

if [ ! -f "$set_dir/complete" ]; then
    echo "Generating $frames frames of 2463 x 2527 pixels in $set_dir"
    rm -rf "$set_dir"
    mkdir -p "$set_dir"
    (cd "$set_dir" && "$bin/qem_simulate" size=large frames="$frames" >simulate.log && touch complete)
fi
first=$(printf '%s/frame_%05d.cbf' "$set_dir" 1)
[ -f "$first" ] || { echo "pipeline_bench: no frames in $set_dir" >&2; exit 1; }

# The unit of cost: one frame read and decoded on one thread.
decode_ms=$("$decode" "$set_dir"/frame_000[0-1]?.cbf | awk '$1 == "ms-per-frame" {print $2}')
echo "Decoding one frame (getfrm, one thread): $decode_ms ms"

# Frames each step reads: INIT its background range, ZUZOVIR the spot range, VIVOVADOD the data.
range_length() { awk -v k="$1" '$1 == k {print $3 - $2 + 1; exit}' "$set_dir/QEM.INP"; }
declare -A step_frames=([INIT]=$(range_length BACKGROUND_RANGE=) [ZUZOVIR]=$(range_length SPOT_RANGE=)
                        [VIVOVADOD]=$(range_length DATA_RANGE=))

prepare() {  # directory, job, threads
    mkdir -p "$1"
    ln -sf "$set_dir"/frame_*.cbf "$1"/
    {
        echo "JOB= $2"
        echo "MAXIMUM_NUMBER_OF_PROCESSORS= $3"
        echo "MAXIMUM_NUMBER_OF_JOBS= 1"
        grep -v -e '^ *JOB=' -e '^ *MAXIMUM_NUMBER_OF_PROCESSORS=' -e '^ *MAXIMUM_NUMBER_OF_JOBS=' "$set_dir/QEM.INP"
    } >"$1/QEM.INP"
}

run_timed() {  # directory; prints "wall cpu peak-kB"
    (cd "$1" && /usr/bin/time -f '%e %U %S %M' -o time.txt "$bin/qem_par" >run.log 2>&1) ||
        { echo "pipeline_bench: qem_par failed in $1 (see run.log)" >&2; exit 1; }
    awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$1/time.txt"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qem-pipeline-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
for t in $threads; do
    echo
    echo "== $t thread(s)"
    printf '%-10s %8s %8s %9s %10s %12s\n' STEP WALL/s CPU/s PEAK/MB FRAMES CPU/FRAME/DECODE
    dir=$work/steps-$t
    for s in $steps; do
        prepare "$dir" "$s" "$t"
        read -r wall cpu peak < <(run_timed "$dir")
        n=${step_frames[$s]:-}
        if [ -n "$n" ]; then
            ratio=$(awk -v c="$cpu" -v n="$n" -v d="$decode_ms" 'BEGIN {printf "%.1f", 1000 * c / n / d}')
        else
            n=-; ratio=-
        fi
        printf '%-10s %8.2f %8.2f %9d %10s %12s\n' "$s" "$wall" "$cpu" $((peak / 1024)) "$n" "$ratio"
    done
    prepare "$work/all-$t" ALL "$t"
    read -r wall cpu peak < <(run_timed "$work/all-$t")
    printf '%-10s %8.2f %8.2f %9d\n' "JOB= ALL" "$wall" "$cpu" $((peak / 1024))
done

# The same results at every thread count.
set -- $threads
status=0
if [ $# -ge 2 ]; then
    a=$work/all-$1
    shift
    for t in "$@"; do
        b=$work/all-$t
        for f in SPOT.QEM XPARM.QEM VIVOVADOD.HKL GXPARM.QEM QEM_ASCII.HKL; do
            cmp -s "$a/$f" "$b/$f" || { echo "DIFFERENT: $f at $t threads"; status=1; }
        done
    done
    [ $status -eq 0 ] && echo "SPOT.QEM, XPARM.QEM, VIVOVADOD.HKL, GXPARM.QEM and QEM_ASCII.HKL identical at every thread count"
fi
exit $status
