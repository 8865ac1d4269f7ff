#!/usr/bin/python3
"""Writes CBF frames as an HDF5 data set as pixel-array detectors do, for the tests of the
HDF5 frame reading. Written with h5py and the bitshuffle-LZ4 filter of hdf5plugin, and the
frames read with fabio, so that nothing of our own code makes the fixtures.

  write_hdf5_data_set.py [options] PREFIX FRAME.cbf ...

writes PREFIX + "master.h5" and, with --layout linked, the data files PREFIX + "data_000001.h5",
... of --frames-per-file frames each, linked from the master as /entry/data/data_000001, ...
--layout nxmx keeps the frames in the master as /entry/data/data. The frames are stored in
chunks of --chunk-frames frames (one by default; the last chunk of a file may be partly
filled), compressed by --compression: bitshuffle-LZ4 (the default), plain LZ4 or gzip. The
detector's pixel mask marks every pixel that is negative in the first frame (gaps between
modules) and, with --mask-every K > 0, every K-th pixel (0-based index divisible by K);
--no-mask writes none, so that the negative pixels (gaps, dead pixels) and those beyond an
unsigned stored type read as its largest value and nothing else says that they are not
counts. The geometry comes from the frames' headers (Pixel_size, Wavelength, Detector_distance, Beam_xy, Start_angle,
Angle_increment, Count_cutoff, Exposure_time).
"""
import argparse
import os
import re

import fabio
import h5py
import hdf5plugin
import numpy as np


def header_values(path):
    text = fabio.open(path).header.get("_array_data.header_contents", "")
    values = {}
    patterns = {
        "pixel": r"Pixel_size\s+(\S+)\s*m\s*x\s*(\S+)\s*m",
        "wavelength": r"Wavelength\s+(\S+)\s*A",
        "distance": r"Detector_distance\s+(\S+)\s*m",
        "beam": r"Beam_xy\s*\(\s*([^,]+),\s*([^)]+)\)",
        "start": r"Start_angle\s+(\S+)\s*deg",
        "increment": r"Angle_increment\s+(\S+)\s*deg",
        "cutoff": r"Count_cutoff\s+(\S+)\s*counts",
        "exposure": r"Exposure_time\s+(\S+)\s*s",
    }
    for key, pattern in patterns.items():
        m = re.search(pattern, text)
        if m:
            values[key] = [float(g) for g in m.groups()]
    return values


def scalar(group, name, value, units=None):
    d = group.create_dataset(name, data=value)
    if units:
        d.attrs["units"] = units
    return d


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--layout", choices=["nxmx", "linked"], default="linked")
    p.add_argument("--frames-per-file", type=int, default=1000)
    p.add_argument("--chunk-frames", type=int, default=1)
    p.add_argument("--mask-every", type=int, default=0)
    p.add_argument("--dtype", choices=["int32", "uint32", "uint16"], default="int32")
    p.add_argument("--compression", choices=["bslz4", "lz4", "gzip"], default="bslz4")
    p.add_argument("--no-mask", action="store_true")
    p.add_argument("prefix")
    p.add_argument("frames", nargs="+")
    a = p.parse_args()

    stack = np.stack([np.asarray(fabio.open(f).data, dtype=np.int64) for f in a.frames])
    n, ny, nx = stack.shape
    mask = np.zeros((ny, nx), dtype=np.uint32)
    mask[stack[0] < 0] = 1
    if a.mask_every > 0:
        mask.reshape(-1)[:: a.mask_every] |= 8
    if a.dtype == "int32":
        stored = stack.astype(np.int32)
    else:
        info = np.iinfo(a.dtype)
        stored = np.where(stack < 0, info.max, np.minimum(stack, info.max)).astype(a.dtype)
    h = header_values(a.frames[0])
    compression = {
        "bslz4": lambda: dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")),
        "lz4": lambda: dict(hdf5plugin.LZ4()),
        "gzip": lambda: dict(compression="gzip", compression_opts=4),
    }[a.compression]()

    def frames_into(group, name, frames):
        chunk = (min(a.chunk_frames, len(frames)), ny, nx)
        group.create_dataset(name, data=frames, chunks=chunk, **compression)

    master_name = a.prefix + "master.h5"
    with h5py.File(master_name, "w") as m:
        entry = m.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        if a.layout == "nxmx":
            frames_into(data, "data", stored)
        else:
            for k, first in enumerate(range(0, n, a.frames_per_file), start=1):
                file_name = "%sdata_%06d.h5" % (a.prefix, k)
                with h5py.File(file_name, "w") as f:
                    g = f.create_group("entry").create_group("data")
                    frames_into(g, "data", stored[first : first + a.frames_per_file])
                    g["data"].attrs["image_nr_low"] = first + 1
                    g["data"].attrs["image_nr_high"] = min(n, first + a.frames_per_file)
                data["data_%06d" % k] = h5py.ExternalLink(os.path.basename(file_name), "/entry/data/data")

        det = entry.create_group("instrument").create_group("detector")
        if "pixel" in h:
            scalar(det, "x_pixel_size", h["pixel"][0], "m")
            scalar(det, "y_pixel_size", h["pixel"][1], "m")
        if "distance" in h:
            # The newer layout gives lengths in millimetres here, to exercise the units.
            if a.layout == "nxmx":
                scalar(det, "detector_distance", h["distance"][0] * 1000.0, "mm")
            else:
                scalar(det, "detector_distance", h["distance"][0], "m")
        if "beam" in h:
            scalar(det, "beam_center_x", h["beam"][0], "pixel")
            scalar(det, "beam_center_y", h["beam"][1], "pixel")
        if "exposure" in h:
            scalar(det, "count_time", h["exposure"][0], "s")
        wavelength = h.get("wavelength", [1.0])[0]
        start = h.get("start", [0.0])[0]
        increment = h.get("increment", [0.0])[0]
        omega = start + increment * np.arange(n)
        if a.layout == "nxmx":
            if not a.no_mask:
                det.create_dataset("pixel_mask", data=mask, **compression)
            if "cutoff" in h:
                scalar(det, "saturation_value", int(h["cutoff"][0]))
            scalar(entry["instrument"].create_group("beam"), "incident_wavelength", wavelength, "angstrom")
            t = entry.create_group("sample").create_group("transformations")
            scalar(t, "omega", omega, "deg")
            scalar(t, "omega_increment_set", increment, "deg")
        else:
            specific = det.create_group("detectorSpecific")
            if not a.no_mask:
                specific.create_dataset("pixel_mask", data=mask)
            if "cutoff" in h:
                scalar(specific, "countrate_correction_count_cutoff", int(h["cutoff"][0]))
            scalar(entry["instrument"].create_group("monochromator"), "wavelength", wavelength, "angstrom")
            g = entry.create_group("sample").create_group("goniometer")
            scalar(g, "omega", omega, "degree")
            scalar(g, "omega_range_average", increment, "degree")


if __name__ == "__main__":
    main()
