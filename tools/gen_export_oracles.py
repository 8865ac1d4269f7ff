#!/usr/bin/python3
"""Writes the oracle tables of the export program's tests into export/tests/data/.

  example_merged.txt   the same for the QEM_ASCII.HKL of the bundled example (example_QEM_ASCII.HKL.gz)
  merge_<sg>.txt       observations and the merged reflections of cctbx's merge_equivalents
                       (inverse-variance weights, external sigmas), Friedel mates together and apart
  trunc1.txt           French-Wilson amplitudes for a table of I/sigma values: a numerical
                       integration of the posterior (scipy) and cctbx's French-Wilson tables
  readback_<name>.txt  what iotbx.shelx and iotbx.cns read from the files in readback/, and what
                       gemmi makes of the CCP4 text files with their F2MTZ.INP

Run with /usr/bin/python3 (Debian's python3-cctbx, python3-gemmi, python3-scipy). The files in
export/tests/data/readback/ are written by the export program itself (see the test suite); this
script reads them with the independent readers.
"""
import math
import os
import random
import sys

import numpy as np
from scipy import integrate

from cctbx import crystal, miller, sgtbx
from cctbx.array_family import flex
import cctbx.french_wilson as fw

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export", "tests", "data")


def merge_oracle(sg_number, symbol, cell, seed):
    rng = random.Random(seed)
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
    full = cs.build_miller_set(anomalous_flag=True, d_min=4.0)
    keep = ~full.sys_absent_flags().data()
    full = full.select(keep)
    uniq = [full.indices()[i] for i in rng.sample(range(full.size()), 150)]
    ops = cs.space_group().all_ops()
    obs = []
    for h in uniq:
        for _ in range(rng.randint(1, 4)):
            op = ops[rng.randrange(len(ops))]
            r = op.r().as_double()
            # Indices transform as a row vector: h'_i = sum_j h_j R(j, i).
            hh = tuple(int(round(sum(h[j] * r[3 * j + c] for j in range(3)))) for c in range(3))
            if rng.random() < 0.5:
                hh = tuple(-x for x in hh)
            # Rounded as written, so that cctbx merges exactly the numbers of the file.
            i = round(rng.uniform(-20.0, 2000.0), 4)
            s = round(rng.uniform(1.0, 60.0), 4)
            obs.append((hh, i, s))
    lines = ["# observations: h k l I sigma"]
    lines.append("%d" % len(obs))
    for hh, i, s in obs:
        lines.append("%d %d %d %.4f %.4f" % (hh[0], hh[1], hh[2], i, s))
    for anomalous in (False, True):
        ms = miller.set(cs, flex.miller_index([o[0] for o in obs]), anomalous_flag=anomalous)
        arr = miller.array(ms, data=flex.double([o[1] for o in obs]), sigmas=flex.double([o[2] for o in obs]))
        arr = arr.set_observation_type_xray_intensity()
        merged = arr.merge_equivalents(use_internal_variance=False).array()
        lines.append("# merged, Friedel mates %s: h k l I sigma" % ("apart" if anomalous else "together"))
        lines.append("%d" % merged.size())
        for h, i, s in zip(merged.indices(), merged.data(), merged.sigmas()):
            lines.append("%d %d %d %.6f %.6f" % (h[0], h[1], h[2], i, s))
    with open(os.path.join(DATA, "merge_%d.txt" % sg_number), "w") as f:
        f.write("\n".join(lines) + "\n")


def example_oracle():
    """cctbx's merge of the QEM_ASCII.HKL that the correction step wrote for the bundled example:
    observations with sigma > 0, systematic absences removed, Friedel mates together, and the
    groups whose mean is not above -3 sigma dropped."""
    import gzip
    sg = cell = None
    obs = []
    with gzip.open(os.path.join(DATA, "example_QEM_ASCII.HKL.gz"), "rt") as f:
        for line in f:
            if line.startswith("!"):
                if "SPACE_GROUP_NUMBER=" in line:
                    sg = int(line.split("=")[1].split()[0])
                if "UNIT_CELL_CONSTANTS=" in line:
                    cell = [float(x) for x in line.split("=")[1].split()[:6]]
                continue
            w = line.split()
            obs.append(((int(w[0]), int(w[1]), int(w[2])), float(w[3]), float(w[4])))
    records = len(obs)
    obs = [o for o in obs if o[2] > 0]
    cs = crystal.symmetry(unit_cell=cell, space_group_info=sgtbx.space_group_info(number=sg))
    ms = miller.set(cs, flex.miller_index([o[0] for o in obs]), anomalous_flag=False)
    arr = miller.array(ms, data=flex.double([o[1] for o in obs]), sigmas=flex.double([o[2] for o in obs]))
    arr = arr.select(~arr.sys_absent_flags().data()).set_observation_type_xray_intensity()
    merged = arr.merge_equivalents(use_internal_variance=False).array()
    keep = merged.data() > -3.0 * merged.sigmas()
    kept = merged.select(keep)
    lines = ["# records on the file, merged reflections kept; then h k l I sigma", "%d %d" % (records, kept.size())]
    for h, i, s in zip(kept.indices(), kept.data(), kept.sigmas()):
        lines.append("%d %d %d %.7g %.7g" % (h[0], h[1], h[2], i, s))
    with open(os.path.join(DATA, "example_merged.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def posterior(prior, e):
    """E[sqrt J], sd, E[J], sd in units of sigma for J >= 0 with exp(-(J-e)^2/2) (times J^-1/2
    for the centric prior), by adaptive quadrature over x = sqrt(J)."""
    def w(x):
        base = math.exp(-((x * x - e) ** 2) / 2)
        return base if prior > 0 else base * 2 * x
    top = math.sqrt(max(e, 0.0) + 40.0)
    pts = [math.sqrt(e)] if e > 0 else None
    m0 = integrate.quad(w, 0, top, points=pts, epsabs=0, epsrel=1e-12, limit=400)[0]
    if m0 == 0.0:
        return None
    m1 = integrate.quad(lambda x: w(x) * x, 0, top, points=pts, epsabs=0, epsrel=1e-12, limit=400)[0] / m0
    m2 = integrate.quad(lambda x: w(x) * x * x, 0, top, points=pts, epsabs=0, epsrel=1e-12, limit=400)[0] / m0
    m4 = integrate.quad(lambda x: w(x) * x ** 4, 0, top, points=pts, epsabs=0, epsrel=1e-12, limit=400)[0] / m0
    return m1, math.sqrt(max(m2 - m1 * m1, 0.0)), m2, math.sqrt(max(m4 - m2 * m2, 0.0))


def trunc1_oracle():
    cases = [(-1, 0.0, 0.0, 1.0), (0, 100.0, 5000.0, 100.0), (-1, 0.0, -37.0, 1.0)]
    for prior in (-1, 0, 1):
        for ratio in (-3.0, -2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 12.0, 20.0):
            cases.append((prior, 250.0 if prior >= 0 else 0.0, ratio * 10.0, 10.0))
    lines = ["# type meanI I sigma | scipy F SIGF J SIGJ | cctbx F SIGF (nan: no value)"]
    for prior, mean, i, s in cases:
        e = i / s
        if prior == 0:
            e -= s / mean
        elif prior > 0:
            e -= s / (2 * mean)
        p = posterior(prior, e)
        f, sf, j, sj = (math.sqrt(s) * p[0], math.sqrt(s) * p[1], s * p[2], s * p[3])
        cf = csf = float("nan")
        if prior >= 0:
            fun = fw.fw_acentric if prior == 0 else fw.fw_centric
            r = fun(i, s, mean, -4.0)
            if r[2] >= 0:
                cf, csf = r[2], r[3]
        lines.append("%d %.6g %.6g %.6g %.9g %.9g %.9g %.9g %.9g %.9g" % (prior, mean, i, s, f, sf, j, sj, cf, csf))
    with open(os.path.join(DATA, "trunc1.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def readback_oracles():
    rb = os.path.join(DATA, "readback")
    if not os.path.isdir(rb):
        return
    import iotbx.shelx.hklf
    import iotbx.cns.reflection_reader
    for name in sorted(os.listdir(rb)):
        path = os.path.join(rb, name)
        out = []
        if name.endswith(".shelx"):
            # HKLF 4 with the batch column: iotbx reads indices, intensities, sigmas and batches.
            r = iotbx.shelx.hklf.reader(file_name=path)
            arrays = r.as_miller_arrays(merge_equivalents=False)
            obs, batches = arrays[0], arrays[1]
            out.append("%d" % obs.size())
            for h, i, s, b in zip(obs.indices(), obs.data(), obs.sigmas(), batches.data()):
                out.append("%d %d %d %.6g %.6g %d" % (h[0], h[1], h[2], i, s, b))
        elif name.endswith(".cns"):
            with open(path) as f:
                r = iotbx.cns.reflection_reader.cns_reflection_file(f)
            fobs = r.reciprocal_space_objects["FOBS"]
            sig = r.reciprocal_space_objects["SIGMA"]
            test = r.reciprocal_space_objects.get("TEST")
            out.append("%d %d" % (r.nreflections, fobs.indices.size()))
            for k, h in enumerate(fobs.indices):
                t = test.data[k] if test is not None else 0
                out.append("%d %d %d %.6g %.6g %d" % (h[0], h[1], h[2], fobs.data[k], sig.data[k], t))
        elif name.endswith(".ccp4"):
            out = ccp4_via_gemmi(path, os.path.join(rb, name[:-5] + ".f2mtz"))
        else:
            continue
        with open(os.path.join(DATA, "readback_" + name + ".txt"), "w") as f:
            f.write("\n".join(out) + "\n")


def ccp4_via_gemmi(text_path, f2mtz_path):
    """Builds the MTZ that F2MTZ.INP describes from the comma-separated text file with gemmi, writes
    it, reads it back and reports its labels, types and row count."""
    import gemmi
    labels = types = None
    sg = cell = None
    with open(f2mtz_path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "LABOUT":
                labels = w[1:]
            elif w[0] == "CTYPOUT":
                types = w[1:]
            elif w[0] == "SYMMETRY":
                sg = int(w[1])
            elif w[0] == "CELL":
                cell = [float(x) for x in w[1:7]]
    assert len(labels) == len(types), (labels, types)
    rows = []
    with open(text_path) as f:
        for line in f:
            fields = line.rstrip("\n").split(",")
            vals = []
            for x in fields:
                x = x.strip()
                vals.append(float(x) if x else float("nan"))
            # An absent pair is written as two commas: the split leaves empty fields for it.
            rows.append(vals)
    mtz = gemmi.Mtz(with_base=False)
    mtz.spacegroup = gemmi.find_spacegroup_by_number(sg)
    mtz.set_cell_for_all(gemmi.UnitCell(*cell))
    mtz.add_dataset("qem")
    for lab, typ in zip(labels, types):
        mtz.add_column(lab, typ)
    data = np.array([r[: len(labels)] for r in rows], dtype=np.float32)
    mtz.set_data(data)
    out_path = text_path + ".mtz"
    mtz.write_to_file(out_path)
    back = gemmi.read_mtz_file(out_path)
    os.remove(out_path)
    out = ["%d %d" % (back.nreflections, len(back.columns))]
    out.append(" ".join(c.label for c in back.columns))
    out.append(" ".join(c.type for c in back.columns))
    arr = np.array(back, copy=False)
    nan_counts = [int(np.isnan(arr[:, k]).sum()) for k in range(arr.shape[1])]
    out.append(" ".join(str(n) for n in nan_counts))
    return out


if __name__ == "__main__":
    os.makedirs(DATA, exist_ok=True)
    what = sys.argv[1:] or ["merge", "example", "trunc1", "readback"]
    if "merge" in what:
        merge_oracle(19, "P 21 21 21", (42.6, 51.8, 63.9, 90, 90, 90), 19)
        merge_oracle(152, "P 31 2 1", (60.0, 60.0, 80.0, 90, 90, 120), 152)
        merge_oracle(75, "P 4", (78.0, 78.0, 37.0, 90, 90, 90), 75)
    if "example" in what:
        example_oracle()
    if "trunc1" in what:
        trunc1_oracle()
    if "readback" in what:
        readback_oracles()
