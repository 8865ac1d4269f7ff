#!/usr/bin/python3
"""Writes the reference tables of the zero-dose numerics of qemblend (blend/decay_fit.cpp and
blend/dose_refinement.cpp), computed with scipy and numpy:

  blend/tests/data/zero_dose_oracle_trunclg.txt
      I, sigma, then the posterior mean and standard deviation of ln J for a uniform prior on
      J >= 0 and a Gaussian error, integrated over J with scipy's quad (checked against the same
      integral over t = ln J).
  blend/tests/data/zero_dose_oracle_fitlines.txt
      one line per point set: the number of groups ng, the group sizes, the weights, abscissae and
      ordinates (single-precision values), then the weighted regression with one intercept per
      group and one common slope, solved by numpy's lstsq: the intercepts, their standard
      deviations sqrt((mean x of the group * sigma_b)^2 + 1/sum w), the slope, its standard
      deviation from the residual variance, the correlation of the data centred on their group
      means, and the degrees of freedom.
  blend/tests/data/zero_dose_oracle_hyptest.txt
      'p' lines: r (a single-precision value), degrees of freedom nu and the one-sided Student
      probability P(T > |r| sqrt(nu / (1 - r^2))) from scipy.stats.t.
      'chi' lines: alpha, b, r, nu, ng, the group sizes, x, I, sigma of the points, then the
      damping s, p, chi0, chi1, the flag and the correction factors.
  blend/tests/data/zero_dose_oracle_deigen.txt
      one line per random symmetric matrix of order 2 to 10: n, the packed upper triangle by
      columns, then the eigenvalues in decreasing order and the eigenvectors (column after
      column, the same order) from scipy.linalg.eigh.

Run with the system interpreter:
    /usr/bin/python3 tools/gen_zero_dose_oracle.py
"""
import math
import os

import numpy as np
from scipy import integrate, linalg, stats

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "blend", "tests", "data")


def f32(v):
    return float(np.float32(v))


def g17(v):
    return repr(float(v))


# ---------------------------------------------------------------------------------------------
# log intensity


def log_moments_over_j(x):
    """E[ln u] and sd[ln u] for the density exp(-(u - x)^2 / 2) on u >= 0, integrated over u."""
    # Log density shifted by its maximum on u >= 0, so that the exponent never exceeds 0.
    top = max(x, 0.0)

    def dens(u):
        return math.exp(-0.5 * (u - x) ** 2 + 0.5 * (top - x) ** 2)

    if x > 0:
        lo, hi = max(0.0, x - 40.0), x + 40.0
        pts = [x]
    else:
        lo, hi = 0.0, 60.0 / (abs(x) + 1.0)
        pts = None
    opts = dict(limit=400, epsabs=0.0, epsrel=1e-12, points=pts if pts and lo < x < hi else None)
    z = integrate.quad(dens, lo, hi, **opts)[0]
    m1 = integrate.quad(lambda u: math.log(u) * dens(u) if u > 0 else 0.0, lo, hi, **opts)[0] / z
    m2 = integrate.quad(lambda u: (math.log(u) - m1) ** 2 * dens(u) if u > 0 else 0.0, lo, hi, **opts)[0] / z
    return m1, math.sqrt(m2)


def log_moments_over_t(x):
    """The same moments integrated over t = ln u (density exp(t - (e^t - x)^2 / 2))."""
    u0 = x / 2 + math.sqrt((x / 2) ** 2 + 1)
    t0 = math.log(u0)
    gmax = t0 - 0.5 / u0**2

    def dens(t):
        return math.exp(t - 0.5 * (math.exp(t) - x) ** 2 - gmax)

    # the same support as over u: within 40 sigma of the maximum, or far into the tail of ln u
    lo = math.log(x - 40.0) if x > 40.0 else t0 - 60.0
    hi = math.log(max(x, 0.0) + 40.0)
    opts = dict(limit=400, epsabs=0.0, epsrel=1e-12, points=[t0])
    z = integrate.quad(dens, lo, hi, **opts)[0]
    m1 = integrate.quad(lambda t: t * dens(t), lo, hi, **opts)[0] / z
    m2 = integrate.quad(lambda t: (t - m1) ** 2 * dens(t), lo, hi, **opts)[0] / z
    return m1, math.sqrt(m2)


def write_trunclg():
    ratios = [-20, -15, -10, -7, -5, -3, -2, -1.5, -1, -0.5, -0.1, 0, 0.1, 0.5, 1, 1.5, 2, 3, 4, 5, 7,
              10, 15, 20, 30, 50, 75, 100, 150, 200]
    sigmas = [1.0, 10.0, 0.37, 2500.0]
    lines = ["# I sigma mean(lnJ) sd(lnJ)"]
    for sigma in sigmas:
        for ratio in ratios:
            s = f32(sigma)
            i = f32(ratio * sigma)
            x = i / s
            m, sd = log_moments_over_j(x)
            mt, sdt = log_moments_over_t(x)
            assert abs(m - mt) < 1e-8 and abs(sd - sdt) < 1e-8 * max(1.0, sd), (x, m, mt, sd, sdt)
            lines.append(f"{g17(i)} {g17(s)} {g17(m + math.log(s))} {g17(sd)}")
    return lines


# ---------------------------------------------------------------------------------------------
# common-slope lines


def fit_groups(counts, w, x, y):
    ng = len(counts)
    n = len(w)
    design = np.zeros((n, ng + 1))
    start = 0
    for g, m in enumerate(counts):
        design[start:start + m, g] = 1.0
        start += m
    design[:, ng] = x
    sw = np.sqrt(w)
    coef, *_ = np.linalg.lstsq(design * sw[:, None], y * sw, rcond=None)
    resid = y - design @ coef
    nu = n - ng - 1
    rss = float(np.sum(w * resid**2))
    cov = np.linalg.inv(design.T @ (design * w[:, None]))
    sigma_b = math.sqrt(rss / nu * cov[ng, ng])
    # correlation of the data centred on their group means
    dx = np.empty(n)
    dy = np.empty(n)
    means = []
    start = 0
    for m in counts:
        sl = slice(start, start + m)
        mx = np.average(x[sl], weights=w[sl])
        my = np.average(y[sl], weights=w[sl])
        dx[sl] = x[sl] - mx
        dy[sl] = y[sl] - my
        means.append((mx, float(np.sum(w[sl]))))
        start += m
    r = float(np.sum(w * dx * dy) / math.sqrt(np.sum(w * dx * dx) * np.sum(w * dy * dy)))
    a = coef[:ng]
    sigma_a = [math.sqrt((mx * sigma_b) ** 2 + 1.0 / wsum) for mx, wsum in means]
    return a, sigma_a, float(coef[ng]), sigma_b, r, nu


def write_fitlines(rng):
    layouts = [[3], [4], [6], [10], [25], [2, 2], [3, 2], [4, 5], [2, 2, 2], [3, 4, 5], [6, 2, 3, 4],
               [8, 8], [2, 3, 2, 3, 2]]
    lines = ["# ng counts... w... x... y... a... sigma_a... b sigma_b r nu"]
    for layout in layouts:
        for _ in range(2):
            n = sum(layout)
            slope = rng.uniform(-0.02, 0.005)
            w = np.array([f32(v) for v in rng.uniform(0.2, 30.0, n)])
            x = np.array([f32(v) for v in rng.uniform(0.0, 360.0, n)])
            offsets = np.repeat(rng.uniform(4.0, 9.0, len(layout)), layout)
            y = np.array([f32(v) for v in offsets + slope * x + rng.normal(0.0, 1.0, n) / np.sqrt(w)])
            a, sigma_a, b, sigma_b, r, nu = fit_groups(layout, w.astype(float), x.astype(float), y.astype(float))
            assert abs(r) < 0.999
            fields = [str(len(layout))] + [str(m) for m in layout]
            fields += [g17(v) for v in w] + [g17(v) for v in x] + [g17(v) for v in y]
            fields += [g17(v) for v in a] + [g17(v) for v in sigma_a]
            fields += [g17(b), g17(sigma_b), g17(r), str(nu)]
            lines.append(" ".join(fields))
    return lines


# ---------------------------------------------------------------------------------------------
# significance test


def write_hyptest(rng):
    lines = ["# p r nu p_one_sided", "# chi alpha b r nu ng counts... x... I... sigma... s p chi0 chi1 flag f..."]
    for r in [0.05, -0.1, 0.3, -0.5, 0.6, -0.8, 0.9, -0.95, 0.99, 0.9999]:
        for nu in [1, 2, 3, 4, 5, 6, 7, 10, 13, 20, 33, 50, 101]:
            rr = f32(r)
            t = abs(rr) * math.sqrt(nu / (1.0 - rr * rr))
            lines.append(f"p {g17(rr)} {nu} {g17(stats.t.sf(t, nu))}")

    # Point sets that decay (accepted) and that do not (rejected), one and several groups; the
    # last takes the slope with the wrong sign, so that the correction spreads the intensities.
    for counts, slope, alpha, sign in [([6], -0.004, 0.1, 1), ([5, 4], -0.003, 0.1, 1), ([8], 0.0005, 0.5, 1),
                                       ([4, 4, 3], -0.02, 0.2, 1), ([7], -0.001, 0.05, 1),
                                       ([3, 5], -0.004, 0.1, -1)]:
        case = decay_case(rng, counts, slope, alpha, sign)
        assert case is not None, "a case too close to a decision"
        lines.append(" ".join(case[0]))
    # A correction that lowers the chi-square, though not by the degree of freedom it costs:
    # chi0 / (nu + 1) < chi1 / nu < chi0 / nu.
    search = np.random.default_rng(7)
    while True:
        case = decay_case(search, [6], -0.0005, 0.5, 1)
        if case is not None and case[1] is not None:
            chi0, chi1, nu = case[1]
            if chi0 / (nu + 1) < 0.98 * chi1 / nu and chi1 < 0.98 * chi0:
                lines.append(" ".join(case[0]))
                break
    return lines


def decay_case(rng, counts, slope, alpha, sign):
    """A 'chi' line for intensities falling as exp(slope x) with noise, and (chi0, chi1, nu) when
    the chi-squares are formed; None when the probability or the chi-squares lie too close to
    their decision for single-precision arithmetic."""
    n = sum(counts)
    x = np.array([f32(v) for v in rng.uniform(0.0, 250.0, n)])
    truth = 800.0 * np.exp(slope * x)
    sigma = np.array([f32(v) for v in rng.uniform(20.0, 60.0, n)])
    inten = np.array([f32(v) for v in truth + rng.normal(0.0, 1.0, n) * sigma])
    # the line the caller would fit first: ln I against x
    y = np.log(np.maximum(inten, 1.0))
    wts = (inten / sigma) ** 2
    a, sa, b, sb, r, nu = fit_groups(counts, wts, x.astype(float), y)
    b, r = f32(sign * b), f32(r)
    t = abs(r * math.sqrt(nu / (1 - r * r)))
    p = stats.t.sf(t, nu)
    if abs(p - alpha) <= 1e-3 * alpha:
        return None
    fields = ["chi", g17(alpha), g17(b), g17(r), str(nu), str(len(counts))] + [str(m) for m in counts]
    fields += [g17(v) for v in x] + [g17(v) for v in inten] + [g17(v) for v in sigma]
    if p > alpha:
        return fields + [g17(1.0), g17(p), g17(0.0), g17(0.0), "-1"], None
    xmax = float(np.max(np.abs(x)))
    s = 1.0 if abs(b) * xmax <= 1 else 1.0 / (abs(b) * xmax)
    f = np.exp(-b * s * x.astype(float))
    chi0 = chi1 = 0.0
    start = 0
    for m in counts:
        sl = slice(start, start + m)
        i0, s0 = inten[sl].astype(float), sigma[sl].astype(float)
        i1, s1 = i0 * f[sl], s0 * f[sl]
        mu0 = np.average(i0, weights=1 / s0**2)
        mu1 = np.average(i1, weights=1 / s1**2)
        chi0 += float(np.sum(((i0 - mu0) / s0) ** 2))
        chi1 += float(np.sum(((i1 - mu1) / s1) ** 2))
        start += m
    if abs(chi0 / (nu + 1) - chi1 / nu) <= 1e-3 * chi0 / (nu + 1):
        return None
    flag = 0 if chi0 / (nu + 1) > chi1 / nu else -1
    return fields + [g17(s), g17(p), g17(chi0), g17(chi1), str(flag)] + [g17(v) for v in f], (chi0, chi1, nu)


# ---------------------------------------------------------------------------------------------
# eigen decomposition


def write_deigen(rng):
    lines = ["# n packed... eigenvalues(decreasing)... eigenvectors(by column)..."]
    for n in range(2, 11):
        for kind in range(3):
            while True:
                q, _ = np.linalg.qr(rng.normal(size=(n, n)))
                if kind == 0:
                    lam = rng.uniform(-5.0, 5.0, n)
                elif kind == 1:  # positive, four decades, each eigenvalue well apart
                    lam = 10.0 ** np.linspace(-1.0, 3.0, n) * rng.uniform(0.9, 1.1, n)
                else:
                    lam = rng.normal(0.0, 1.0, n)
                    lam[0] = 0.0  # singular
                a = (q * lam) @ q.T
                a = 0.5 * (a + a.T)
                w, v = linalg.eigh(a)
                order = np.argsort(-w)
                w, v = w[order], v[:, order]
                # eigenvectors are compared, so no two eigenvalues may lie close together
                if np.all(np.abs(np.diff(w)) > 1e-4 * np.max(np.abs(w))):
                    break
            packed = [a[i, j] for j in range(n) for i in range(j + 1)]
            fields = [str(n)] + [g17(v_) for v_ in packed] + [g17(v_) for v_ in w]
            fields += [g17(v[i, j]) for j in range(n) for i in range(n)]
            lines.append(" ".join(fields))
    return lines


def main():
    rng = np.random.default_rng(20251216)
    os.makedirs(DATA, exist_ok=True)
    tables = {
        "zero_dose_oracle_trunclg.txt": write_trunclg(),
        "zero_dose_oracle_fitlines.txt": write_fitlines(rng),
        "zero_dose_oracle_hyptest.txt": write_hyptest(rng),
        "zero_dose_oracle_deigen.txt": write_deigen(rng),
    }
    for name, lines in tables.items():
        with open(os.path.join(DATA, name), "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
