#!/usr/bin/python3
"""Fixture frames of the MAR345, CCP4 packed and R-AXIS readers, with the pixels that an
independent library (python3-fabio) reads from them, as raw little-endian int32 dumps, and the
small frames of the mutation corpora of all six image-plate and fixed-layout formats.

  /usr/bin/python3 tools/gen_frame_reader_fixtures2.py [repository root]

Written: mar345_64x64.mar3450 (fabio's writer, machine byte order) and mar345_64x64_swapped.mar3450
(the other byte order) with mar345_64x64.raw; ccp4_64x64.pck with ccp4_64x64.raw (the stream by
fabio's packer, checked with its unpacker; the ratio mapping applied here); raxis_404x8.img
(big-endian, built here) with raxis_404x8.raw as fabio reads it; all in frames/tests/data.
tests/fuzz/corpus/<format>/ receives copies of those frames and, built here, a packed MAR frame
of 1001 x 1001 pixels, a STOE frame with a narrow disc and a HARVARD frame cut short.
"""
import shutil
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


class BitWriter:
    """The bits of a packed stream, least significant first."""

    def __init__(self):
        self.bits = []

    def put(self, v, w):
        self.bits.extend((v >> k) & 1 for k in range(w))

    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(b[i + k] << k for k in range(8)) for i in range(0, len(b), 8))


def packed_stream(values, x):
    """Runs of 128 unchanged predictions as empty blocks, other pixels one 16-bit difference each."""
    def prediction(i):
        if i == 0:
            return 0
        if i <= x:
            return values[i - 1]
        return int((values[i - 1] + values[i - x + 1] + values[i - x] + values[i - x - 1] + 2) / 4)
    d = [values[i] - prediction(i) for i in range(len(values))]
    w = BitWriter()
    i = 0
    while i < len(values):
        if i + 128 <= len(values) and not any(d[i:i + 128]):
            w.put(7, 6)
            i += 128
        else:
            w.put(0 | (6 << 3), 6)
            w.put(d[i] & 0xFFFF, 16)
            i += 1
    return w.bytes()


def corpus(root):
    data = os.path.join(root, "frames", "tests", "data")
    fuzz = os.path.join(root, "tests", "fuzz", "corpus")
    for fmt, names in (("mar345", ["mar345_64x64.mar3450", "mar345_64x64_swapped.mar3450"]),
                       ("ccp4", ["ccp4_64x64.pck"]), ("raxis", ["raxis_404x8.img"])):
        os.makedirs(os.path.join(fuzz, fmt), exist_ok=True)
        for n in names:
            shutil.copyfile(os.path.join(data, n), os.path.join(fuzz, fmt, n))

    # MAR: 1001 x 1001, zero but for a few pixels, packed, with two overflow entries.
    n = 1001
    values = [0] * (n * n)
    for i, v in ((0, 5), (1002, -7), (500500, 1200), (n * n - 1, 3)):
        values[i] = v
    header = bytearray(2 * n)
    struct.pack_into("<5i", header, 0, n, n, 0, 0, 2)
    table = struct.pack("<4i", 1, 70000, n * n, 65536)
    os.makedirs(os.path.join(fuzz, "mar"), exist_ok=True)
    with open(os.path.join(fuzz, "mar", "mar_1001.pck"), "wb") as f:
        f.write(bytes(header) + table + b"\n" + b"CCP4 packed image, X: 1001, Y: 1001\n" + packed_stream(values, n))

    # STOE: every row two pixels wide.
    rec = bytearray(1536)
    rec[0:8] = b"  2.69  "
    struct.pack_into("<H", rec, 160, 1200)
    struct.pack_into("<600H", rec, 336, *([2] * 600))
    pixels = struct.pack("<2400H", *[(7 * i) % 65536 for i in range(2400)])
    os.makedirs(os.path.join(fuzz, "stoe"), exist_ok=True)
    with open(os.path.join(fuzz, "stoe", "stoe_disc.ipf"), "wb") as f:
        f.write(bytes(rec) + pixels)

    # HARVARD: one-byte pixels, three overflow entries, the pixel block cut after 4000 bytes.
    head = bytearray(1024)
    struct.pack_into("<i", head, 0, 8)
    struct.pack_into("<i", head, 48, 3)
    table = b"".join(struct.pack("<hi", v, a) for v, a in ((300, 0), (-1, 262143), (1000, 17))).ljust(24, b"\0")
    os.makedirs(os.path.join(fuzz, "harvard"), exist_ok=True)
    with open(os.path.join(fuzz, "harvard", "harvard_short.img"), "wb") as f:
        f.write(bytes(head) + table + bytes(i % 251 for i in range(4000)))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    out = os.path.join(root, "frames", "tests", "data")
    mar345_fixtures(out)
    ccp4_fixture(out)
    raxis_fixture(out)
    corpus(root)


if __name__ == "__main__":
    main()
