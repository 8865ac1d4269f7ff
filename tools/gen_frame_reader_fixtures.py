#!/usr/bin/python3
"""Writes the TIFF, SMV and BRUKER fixtures of the frame reader tests, frames/tests/data/.

The frames come from independent writers: fabio for SMV (its d*TREK/ADSC writer), BRUKER
(format 86 and format 100) and little-endian TIFF, and libtiff itself (through ctypes) for the
TIFF files with resolution tags, big-endian byte order, several strips or compression. Beside
each group the pixels that a reader must deliver are dumped as little-endian int32 (.i32),
computed here with numpy from the stored values and the documented value mappings.

Run from the repository root:  /usr/bin/python3 tools/gen_frame_reader_fixtures.py
"""
import ctypes
import os
import sys

import numpy as np
import fabio.brukerimage
import fabio.bruker100image
import fabio.dtrekimage
import fabio.tifimage

OUT = os.path.join("frames", "tests", "data")
NX, NY = 64, 48


def pattern16():
    """A ramp with a few edge values of the unsigned 16-bit range."""
    y, x = np.mgrid[0:NY, 0:NX]
    d = ((x * 37 + y * 101) % 1000).astype(np.uint16)
    d[0, 0] = 65535
    d[0, 1] = 32768
    d[0, 2] = 32767
    d[1, 0] = 0
    d[NY - 1, NX - 1] = 65534
    return d


def pattern32():
    """Signed values over the whole 32-bit range."""
    y, x = np.mgrid[0:NY, 0:NX]
    d = ((x * 7919 + y * 104729) % 3000000 - 1000).astype(np.int32)
    d[0, 0] = -1
    d[0, 1] = 2147483647
    d[0, 2] = -2147483648
    d[0, 3] = 65536
    return d


def dump(name, pixels):
    np.ascontiguousarray(pixels, dtype="<i4").tofile(os.path.join(OUT, name))


# ---------------------------------------------------------------- TIFF through libtiff
class Libtiff:
    TAG = dict(width=256, length=257, bits=258, compression=259, photometric=262, samples=277,
               rows=278, xres=282, yres=283, planar=284, unit=296, sampleformat=339)

    def __init__(self):
        self.lib = ctypes.CDLL("libtiff.so.6")
        self.lib.TIFFOpen.restype = ctypes.c_void_p
        self.lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.lib.TIFFClose.argtypes = [ctypes.c_void_p]
        self.lib.TIFFWriteScanline.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint16]

    def set(self, tif, tag, value):
        arg = ctypes.c_double(value) if isinstance(value, float) else ctypes.c_int(value)
        if self.lib.TIFFSetField(ctypes.c_void_p(tif), ctypes.c_uint32(self.TAG[tag]), arg) != 1:
            sys.exit("TIFFSetField %s failed" % tag)

    def write(self, name, data, big_endian, rows=None, compression=1, xres=None, yres=None, unit=None):
        tif = self.lib.TIFFOpen(os.path.join(OUT, name).encode(), b"wb" if big_endian else b"wl")
        if not tif:
            sys.exit("TIFFOpen failed")
        ny, nx = data.shape
        self.set(tif, "width", nx)
        self.set(tif, "length", ny)
        self.set(tif, "bits", data.dtype.itemsize * 8)
        self.set(tif, "samples", 1)
        self.set(tif, "photometric", 1)
        self.set(tif, "planar", 1)
        self.set(tif, "sampleformat", 2 if data.dtype.kind == "i" else 1)
        self.set(tif, "compression", compression)
        self.set(tif, "rows", rows if rows else ny)
        if xres is not None:
            self.set(tif, "xres", float(xres))
            self.set(tif, "yres", float(yres))
        if unit is not None:
            self.set(tif, "unit", unit)
        native = np.ascontiguousarray(data, dtype=data.dtype.newbyteorder("="))
        for r in range(ny):
            row = native[r].copy()
            if self.lib.TIFFWriteScanline(ctypes.c_void_p(tif), row.ctypes.data, r, 0) != 1:
                sys.exit("TIFFWriteScanline failed")
        self.lib.TIFFClose(ctypes.c_void_p(tif))


def tiff_fixtures():
    p16, p32 = pattern16(), pattern32()
    dump("tiff_u16.i32", p16.astype(np.int32))
    dump("tiff_s32.i32", p32)
    fabio.tifimage.TifImage(data=p16).write(os.path.join(OUT, "tiff_le16_fabio.tif"))
    lt = Libtiff()
    # 133.333 pixels per cm: 0.075 mm; 125 per cm: 0.08 mm.
    lt.write("tiff_be16_cm.tif", p16, True, xres=10.0 / 0.075, yres=125.0, unit=3)
    lt.write("tiff_le16_cm.tif", p16, False, xres=10.0 / 0.075, yres=125.0, unit=3)
    # 254 pixels per inch: 0.1 mm.
    lt.write("tiff_le32_inch.tif", p32, False, xres=254.0, yres=254.0, unit=2)
    # No unit: the resolutions are taken as they stand (1/5 = 0.2).
    lt.write("tiff_be32_none.tif", p32, True, xres=5.0, yres=4.0, unit=1)
    lt.write("tiff_strips.tif", p16, False, rows=16)
    lt.write("tiff_lzw.tif", p16, False, compression=5)
    lt.write("tiff_8bit.tif", (p16 % 256).astype(np.uint8), True)


# ---------------------------------------------------------------- SMV through fabio
def smv(name, data, order, extra=None):
    img = fabio.dtrekimage.DtrekImage(data=data)
    img.header["BYTE_ORDER"] = order
    for k, v in (extra or {}).items():
        img.header[k] = v
    img.write(os.path.join(OUT, name))


def smv_fixtures():
    p16, p32 = pattern16(), pattern32()
    smv("smv_le16.img", p16, "little_endian", {"PIXEL_SIZE": "0.172"})
    smv("smv_be16.img", p16, "big_endian", {"PIXEL_SIZE": "0.172"})
    smv("smv_le32.img", p32, "little_endian")
    smv("smv_be32.img", p32, "big_endian")
    # Compression ratio 8: a stored value with the sign bit set means (v + 32768) * 8.
    smv("smv_ratio8.img", p16, "big_endian", {"RAXIS_COMPRESSION_RATIO": "8.0"})
    v = p16.astype(np.int64)
    signed = np.where(v >= 32768, v - 65536, v)
    dump("smv_ratio8.i32", np.where(signed >= 0, signed, (signed + 32768) * 8))
    # 50 x 30: the pixel block ends 440 bytes into its last 512-byte record.
    odd = (np.arange(50 * 30).reshape(30, 50) * 13 % 60000).astype(np.uint16)
    smv("smv_le16_50x30.img", odd, "little_endian")
    dump("smv_50x30.i32", odd.astype(np.int32))


# ---------------------------------------------------------------- BRUKER through fabio
def bruker86(name, data, limit):
    img = fabio.brukerimage.BrukerImage(data=data)
    img.header["NOVERFL"] = str(int((data >= limit).sum()))
    img.write(os.path.join(OUT, name))


def bruker_fixtures():
    y, x = np.mgrid[0:NY, 0:NX]
    # Format 86, one-byte pixels with a text overflow table. fabio's writer leaves NOVERFL to
    # its caller.
    b86 = ((x * 3 + y * 5) % 200).astype(np.int32)
    b86[3, 4] = 255
    b86[10, 20] = 1000
    b86[20, 10] = 123456
    b86[NY - 1, NX - 1] = 70000
    bruker86("bruker86_1byte.sfrm", b86, 255)
    dump("bruker86_1byte.i32", b86)
    # Format 86, two-byte pixels (fabio chooses them when 4096 or more pixels exceed 254),
    # overflows at 65535 and above; 100 x 64 pixels.
    yy, xx = np.mgrid[0:64, 0:100]
    b86w = ((xx * 311 + yy * 997) % 60000 + 300).astype(np.int32)
    b86w[5, 6] = 65535
    b86w[7, 8] = 1234567
    b86w[63, 99] = 65534
    bruker86("bruker86_2byte.sfrm", b86w, 65535)
    dump("bruker86_2byte.i32", b86w)

    # Format 100, one-byte pixels, the 2-byte overflow table; no underflow table (NOVERFL -1).
    # Pixels that go to the 4-byte table keep the 2-byte marker value 65535.
    b100 = ((x * 3 + y * 5) % 200).astype(np.int32)
    b100[2, 2] = 300
    b100[2, 3] = 65534
    b100[30, 40] = 254
    b100[30, 41] = 255
    b100[40, 50] = 100000
    fabio.bruker100image.Bruker100Image(data=b100).write(os.path.join(OUT, "bruker100_1byte.sfrm"))
    dump("bruker100_1byte.i32", np.minimum(b100, 65535))

    # Format 100 with an underflow table: the reader skips it, so it delivers the stored values
    # (after fabio's baseline), with the 2-byte overflows applied.
    und = ((x * 3 + y * 5) % 200).astype(np.int32) + 10
    und[:, 0] = -7  # 48 underflows
    und[5, 5] = 5000
    und[6, 6] = 254 + 3
    img = fabio.bruker100image.Bruker100Image(data=und)
    img.header["NOVERFL"] = "0 0 0"
    img.header["NEXP"] = "1 1 -1 0 0"  # baseline -1: stored = value + 1; only the -7s underflow
    img.write(os.path.join(OUT, "bruker100_underflow.sfrm"))
    split = fabio.bruker100image._split_data(und, -1)
    expect = split["data"].astype(np.int32).ravel()
    marked = np.flatnonzero(expect == 255)
    expect[marked] = split["overflow1"].astype(np.int32)
    expect = np.where(expect == 65535, 65535, expect)
    dump("bruker100_underflow.i32", expect.reshape(NY, NX))


def main():
    os.makedirs(OUT, exist_ok=True)
    tiff_fixtures()
    smv_fixtures()
    bruker_fixtures()


if __name__ == "__main__":
    main()
