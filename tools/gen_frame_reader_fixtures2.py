#!/usr/bin/python3
"""Fixture frames of the MAR345, CCP4 packed and R-AXIS readers, with the pixels that an
independent library (python3-fabio) reads from them, as raw little-endian int32 dumps.

  /usr/bin/python3 tools/gen_frame_reader_fixtures2.py frames/tests/data

Written: mar345_64x64.mar3450 (fabio's writer, machine byte order) and mar345_64x64_swapped.mar3450
(the other byte order) with mar345_64x64.raw; ccp4_64x64.pck with ccp4_64x64.raw (the stream by
fabio's packer, checked with its unpacker; the ratio mapping applied here); raxis_404x8.img
(big-endian, built here) with raxis_404x8.raw as fabio reads it.
"""
import os
import struct
import sys

import numpy
import fabio
from fabio.compression import compPCK
from fabio.ext.mar345_IO import uncompress_pck
from fabio.mar345image import mar345image


def pattern(nx, ny, seed):
    """Smooth background, sharp spots and single-pixel jumps: every difference width occurs."""
    rng = numpy.random.RandomState(seed)
    y, x = numpy.mgrid[0:ny, 0:nx]
    img = 100 + 3 * x + 2 * y + rng.poisson(5, size=(ny, nx))
    for _ in range(6):
        cx, cy, h = rng.randint(2, nx - 2), rng.randint(2, ny - 2), rng.randint(500, 30000)
        img += (h * numpy.exp(-((x - cx) ** 2 + (y - cy) ** 2) / 2.0)).astype(numpy.int64)
    return img.astype(numpy.int64)


def mar345_fixtures(out):
    img = pattern(64, 64, 1)
    img[0, 0] = 70000            # overflow pixels, the first and the last included
    img[63, 63] = 1234567
    img[10, 20] = 65536
    img[30, 5] = 2000000
    img[40, 41] = 65535          # the largest value of the stream itself
    img[40, 42] = 40000          # stored as a negative 16-bit value
    img[5, 60] = 0
    data = img.astype(numpy.int32)
    written = []
    for name, swap in (("mar345_64x64.mar3450", False), ("mar345_64x64_swapped.mar3450", True)):
        m = mar345image(data=data, header={"PIXEL_LENGTH": 150, "PIXEL_HEIGHT": 100, "DATE": "Tue Dec 15 00:00:00 2026"})
        m.swap_needed = swap
        path = os.path.join(out, name)
        m.write(path)
        back = fabio.open(path).data.astype(numpy.int32)
        assert (back == data).all(), name
        written.append(path)
    data.astype("<i4").tofile(os.path.join(out, "mar345_64x64.raw"))


def ccp4_fixture(out):
    ratio = 4
    img = pattern(64, 64, 2)
    img = (img % 40000) - 20000  # fabio's packer fails on differences of more than 16 bits
    img[0, 0] = -20000
    img[1, 0] = -8191            # t = 1 - 32768 div 4 = -8191 stays
    img[1, 1] = -8192            # becomes 32768
    img = img.astype(numpy.int32)
    stream = compPCK(img)
    assert stream.lstrip(b"\n").startswith(b"CCP4 packed image, X: 0064, Y: 0064\n")
    back = (uncompress_pck(stream, 64, 64, overflowPix=0).astype(numpy.int64) & 0xFFFF).astype(numpy.uint16)
    assert (back.view(numpy.int16) == img).all()
    text = b"".join(l.ljust(79) + b"\n" for l in (b"CCP4 style packed frame", b"COMPRESSION_RATIO= %d" % ratio))
    with open(os.path.join(out, "ccp4_64x64.pck"), "wb") as f:
        f.write(text + stream)
    t = 1 - 32768 // ratio
    expect = numpy.where(img < t, -ratio * img.astype(numpy.int64), img).astype("<i4")
    expect.tofile(os.path.join(out, "ccp4_64x64.raw"))


def raxis_fixture(out):
    # fabio reads the pixels from the end of the file, so the records carry no padding.
    nx, ny = 404, 8
    reclen = 2 * nx
    header = bytearray(reclen)
    header[0:10] = b"R-AXIS4   "
    struct.pack_into(">iiffiiiif", header, 768, nx, ny, 0.1, 0.1, reclen, ny, 0, 1, 8.0)
    img = pattern(nx, ny, 3) % 32768
    img[0, 0] = 0x8002           # high range: (2) * 8 = 16
    img[0, 1] = 0xFFFF
    img[7, 403] = 0x8000
    img[3, 100:140] = 0x8000 + numpy.arange(40) * 700
    raw = img.astype(">u2")
    path = os.path.join(out, "raxis_404x8.img")
    with open(path, "wb") as f:
        f.write(bytes(header) + raw.tobytes())
    r = fabio.open(path)
    assert r.header["X Pixels"] == nx and r.header["Record Length"] == reclen
    r.data.astype("<i4").tofile(os.path.join(out, "raxis_404x8.raw"))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "frames/tests/data"
    mar345_fixtures(out)
    ccp4_fixture(out)
    raxis_fixture(out)


if __name__ == "__main__":
    main()
