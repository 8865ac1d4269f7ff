#!/usr/bin/python3
"""Reference results for the comparison of two data sets, evaluated independently of the C++
code with numpy.

Writes scaling/tests/data/data_set_comparison_oracle.txt: cases of two data sets, one
observation of each reflection per set (a reciprocal basis of 0.03 1/A along each axis, so
SS = |0.03 (h, k, l)|^2 in single precision), the second set on a planted K exp(B SS) with
noise, a few SS intervals corrupted, weak observations below the threshold. For each case the
expected number of common strong reflections, their correlation, and the fit: 200 bins
between the common SS limits, the occupied bins with positive sums, the bins whose log ratio
departs from the median of the 17 neighbouring bins by more than 3.5 robust sigmas
(1.4826 x the median absolute deviation) left out, the weighted straight line of the log
ratio against SS with the inverse-variance weights of the bin ratios, and the scale from the
totals after the B factor is taken out. Data whose decisions (the threshold, the outlier test) lie
near a boundary are drawn again, so single-precision rounding cannot turn
them.

Line formats:
  case  name  threshold
  obs   set  h k l  I  sigma
  expect  n  correlation  lnK  weight_lnK  B  weight_B

Run with the system interpreter:
    /usr/bin/python3 tools/gen_data_set_comparison_oracle.py
"""
import os

import numpy as np

f32 = np.float32
OUT = os.path.join(os.path.dirname(__file__), "..", "scaling", "tests", "data", "data_set_comparison_oracle.txt")


def reflections():
    hkl = [(h, k, l) for h in range(21) for k in range(21) for l in range(21) if 0 < h * h + k * k + l * l <= 400]
    a = f32(0.03)
    ss = []
    for h, k, l in hkl:
        x, y, z = f32(h) * a, f32(k) * a, f32(l) * a
        ss.append(f32(f32(f32(x * x) + f32(y * y)) + f32(z * z)))
    return hkl, np.array(ss, dtype=np.float32)


def draw(rng, ss, k_true, b_true, ss_lo2, corrupt):
    n = len(ss)
    j = 1000.0 * np.exp(-10.0 * ss.astype(float)) * (0.2 + rng.exponential(1.0, n))
    sets = []
    for s in range(2):
        sigma = 0.05 * j + 1.0
        inten = j + sigma * rng.standard_normal(n)
        # A tenth of the observations weak: below one sigma.
        weak = rng.random(n) < 0.1
        inten = np.where(weak, sigma * rng.uniform(-1.0, 0.9, n), inten)
        f = np.ones(n)
        if s == 1:
            f = 1.0 / (k_true * np.exp(b_true * ss.astype(float)))
            for lo, hi in corrupt:
                f = np.where((ss >= lo) & (ss < hi), 3.0 * f, f)
        measured = np.ones(n, bool) if s == 0 else ss >= ss_lo2
        sets.append((measured, (inten * f).astype(np.float32), (sigma * f).astype(np.float32)))
    return sets


def evaluate(ss, sets, t):
    """The comparison; None when a decision is too close to call."""
    (m0, i0, s0), (m1, i1, s1) = sets
    lo = max(ss[m0].min(), ss[m1].min())
    hi = min(ss[m0].max(), ss[m1].max())
    scale = f32(199.998) / f32(hi - lo)
    pos = f32(f32(ss - lo) * scale) + f32(1)
    # The positions are computed as the C++ code does, in single precision and in the same order.
    strong0 = m0 & (s0 > 0) & (i0 > t * s0)
    strong1 = m1 & (s1 > 0) & (i1 > t * s1)
    near = (np.abs(i0 - t * s0) < 1e-3 * s0) | (np.abs(i1 - t * s1) < 1e-3 * s1)
    if np.any(near & m0 & m1):
        return None
    bins = np.floor(pos).astype(int)
    common = strong0 & strong1 & (bins >= 1) & (bins <= 200)
    n = int(common.sum())
    a, b = i0[common].astype(float), i1[common].astype(float)
    corr = np.corrcoef(a, b)[0, 1]
    bn = bins[common] - 1
    cnt = np.bincount(bn, minlength=200)
    sss = np.bincount(bn, ss[common].astype(float), 200)
    si = np.bincount(bn, a, 200)
    sj = np.bincount(bn, b, 200)
    vi = np.bincount(bn, s0[common].astype(float) ** 2, 200)
    vj = np.bincount(bn, s1[common].astype(float) ** 2, 200)
    keep = (cnt > 0) & (si > 0) & (sj > 0)
    r = np.log(si[keep] / sj[keep])
    m = len(r)
    flags = np.zeros(m, bool)
    for q in range(m):
        win = r[max(0, q - 8):min(m, q + 9)]
        k = (len(win) + 1) // 2
        med = np.sort(win)[k - 1]
        spread = np.sort(np.abs(win - med))[k - 1]
        thr = 3.5 * 1.4826 * spread
        d = abs(r[q] - med)
        if thr > 0 and abs(d - thr) < 1e-3 * thr:
            return None
        flags[q] = d > thr
    x = (sss[keep] / cnt[keep])[~flags]
    y = r[~flags]
    Si, Sj, Vi, Vj = si[keep][~flags], sj[keep][~flags], vi[keep][~flags], vj[keep][~flags]
    w = 1.0 / (Vi / Si**2 + Vj / Sj**2)
    xm, ym = np.average(x, weights=w), np.average(y, weights=w)
    sxx, syy, sxy = np.sum(w * (x - xm) ** 2), np.sum(w * (y - ym) ** 2), np.sum(w * (x - xm) * (y - ym))
    bf = float(np.clip(sxy / sxx, -25.0, 25.0))
    wb = 1.0 / (max(0.002, 1.0 - sxy**2 / (sxx * syy)) * (syy / sxx) / (len(x) - 2))
    fj = np.exp(bf * x)
    ti, tj, ui, uj = Si.sum(), (Sj * fj).sum(), Vi.sum(), (Vj * fj**2).sum()
    return n, corr, np.log(ti / tj), 1.0 / (uj / tj**2 + ui / ti**2), bf, wb, int(flags.sum())


def main():
    hkl, ss = reflections()
    cases = [
        # name, K, B, SS lower limit of set 2, corrupted intervals, threshold
        ("planted", 2.0, 4.0, 0.03, [(0.1, 0.1016), (0.25, 0.2516), (0.33, 0.3316)], 1.0),
        ("steep", 0.7, 30.0, 0.0, [], 0.5),
    ]
    rng = np.random.default_rng(20261215)
    lines = []
    for name, k_true, b_true, lo2, corrupt, t in cases:
        while True:
            sets = draw(rng, ss, k_true, b_true, lo2, corrupt)
            res = evaluate(ss, sets, f32(t))
            if res is not None:
                break
        lines.append(f"case {name} {t}")
        for s, (m, inten, sig) in enumerate(sets):
            for q in np.nonzero(m)[0]:
                h, k, l = hkl[q]
                lines.append(f"obs {s} {h} {k} {l} {inten[q]!r} {sig[q]!r}".replace("np.float32(", "").replace(")", ""))
        n, corr, lnk, wk, bf, wb, flagged = res
        lines.append(f"expect {n} {corr:.9g} {lnk:.9g} {wk:.9g} {bf:.9g} {wb:.9g}")
        print(name, n, corr, np.exp(lnk), bf, wk, wb, "flagged", flagged)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
