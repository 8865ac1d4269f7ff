#!/usr/bin/python3
"""Writes the expected result of framesum on frames of the example data set, for the frame tool
tests: the frames are read with CBFlib (pycbf) and summed with numpy, so that nothing of our own
code makes the oracle.

  gen_framesum_oracle.py [--first 1] [--last 20] [--per-output 10] EXAMPLE_DIR OUT.txt

Every --per-output consecutive frames of --first..--last become one output frame, numbered from
--first; frames left over are not summed. A pixel negative in any frame of a sum is a mark and
keeps the value of the last such frame; the other pixels are the sum, at most 2147483647.
Per output frame the file holds a line "frame NUMBER NX NY SUM WSUM1 WSUM2 NEGATIVE MAX" (SUM the
sum of the pixel values, WSUM1 and WSUM2 the sums of value times weight (k + 1) and
((k * 7919) mod 65537 + 1) over the 0-based pixel index k, NEGATIVE the number of negative
pixels, MAX the largest value) and lines "pixel NUMBER INDEX VALUE" for every 4099th pixel.
"""
import argparse
import gzip
import os
import tempfile

import numpy as np
import pycbf


def read_cbf(path):
    """The pixels of a CBF frame (gzip-compressed when the name ends in .gz), x fastest."""
    if path.endswith(".gz"):
        with gzip.open(path, "rb") as f:
            data = f.read()
        fd, plain = tempfile.mkstemp(suffix=".cbf")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
    else:
        plain = path
    try:
        h = pycbf.cbf_handle_struct()
        h.read_widefile(plain.encode(), pycbf.MSG_DIGEST)
        h.find_category(b"array_data")
        h.find_column(b"data")
        p = h.get_integerarrayparameters_wdims_fs()
        elsize, elsigned, nx, ny = p[2], p[3], p[9], p[10]
        dtype = {(4, 1): np.int32, (4, 0): np.uint32, (2, 1): np.int16, (2, 0): np.uint16}[(elsize, elsigned)]
        pixels = np.frombuffer(h.get_integerarray_as_string(), dtype=dtype).astype(np.int64)
    finally:
        if plain != path:
            os.unlink(plain)
    return nx, ny, pixels


def main():
    a = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    a.add_argument("--first", type=int, default=1)
    a.add_argument("--last", type=int, default=20)
    a.add_argument("--per-output", type=int, default=10)
    a.add_argument("example")
    a.add_argument("out")
    args = a.parse_args()

    lines = ["# framesum of example frames %d..%d, %d per output frame (tools/gen_framesum_oracle.py)"
             % (args.first, args.last, args.per_output)]
    number = args.first
    groups = (args.last - args.first + 1) // args.per_output
    for g in range(groups):
        frames = [read_cbf(os.path.join(args.example, "frame_%05d.cbf.gz" % k))
                  for k in range(args.first + g * args.per_output, args.first + (g + 1) * args.per_output)]
        nx, ny = frames[0][0], frames[0][1]
        stack = np.stack([f[2] for f in frames])
        total = np.minimum(stack.sum(axis=0), 2147483647)
        mark = np.zeros(nx * ny, dtype=np.int64)
        for f in stack:
            mark = np.where(f < 0, f, mark)
        result = np.where((stack < 0).any(axis=0), mark, total)
        k = np.arange(nx * ny, dtype=np.int64)
        w1 = k + 1
        w2 = (k * 7919) % 65537 + 1
        lines.append("frame %d %d %d %d %d %d %d %d" % (number, nx, ny, result.sum(), (result * w1).sum(),
                                                      (result * w2).sum(), (result < 0).sum(), result.max()))
        for i in range(0, nx * ny, 4099):
            lines.append("pixel %d %d %d" % (number, i, result[i]))
        number += 1
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
