#!/usr/bin/python3
"""Reference results for the weighted mean with outlier rejection and for the error-model fit,
evaluated independently of the C++ code with numpy and scipy.

Writes scaling/tests/data/reject_oracle.txt: random classes of equivalent observations (some
with planted outliers, some with standard deviations <= 0, signs -3..3), each with a
selector, a rejection factor and a level, and the outcome: the weighted mean, its standard
deviation, the number kept and the standard deviations as they must come back (negated for
every rejected observation). The chi-square test is evaluated from its definition: chi^2 as
the weighted sum of squared deviations from the mean, the normal quantile from scipy, the
worst observation by leave-one-out means formed afresh from the remaining observations. The
Wilson-Hilferty threshold is checked against scipy's chi-square quantiles. Cases whose
decisions lie within 0.1 % of a threshold (or of a tie) are drawn again, so single-precision
rounding cannot turn them.

Writes scaling/tests/data/error_model_oracle.txt: two data sets of one group with known error
models and random correction factors, and the fit that the error model must find from them
without outlier rejection (rejection factor 0): per class the inverse-variance mean of the
corrected intensities, and (a, c = a b) as the weighted least-squares solution of
y/w = a + c x with weights w (numpy lstsq), w = 1 - s^2/sigma^2, y = ((mean - I)/sigma)^2,
x = (I/sigma)^2, summed per data set over the classes of two or more observations.

Line formats:
  reject_oracle.txt:  selector level q n | n x (sign I sigma) | mean sd kept | n x sigma out
  error_model_oracle.txt:
    set  k  b_lower  a  c/a           (the fit of data set k before the b bound)
    obs  k  h k l  sign  I  sigma  g  (raw values; corrected are I g, sigma g)

Run with the system interpreter:
    /usr/bin/python3 tools/gen_error_model_oracle.py
"""
import math
import os

import numpy as np
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "scaling", "tests", "data")
PROBABILITY = {1: 0.01, 2: 0.005, 3: 0.001}
MARGIN = 1e-3


class Borderline(Exception):
    pass


def f32(x):
    return float(np.float32(x))


def text(x):
    """The shortest text that reads back as the same single-precision value."""
    return str(np.float32(x))


def wilson_hilferty(nu, z):
    c = 2.0 / (9.0 * nu)
    return nu * (1.0 - c + z * math.sqrt(c)) ** 3


def check_quantiles():
    # The normal quantiles of scaling/outlier_rejection.cpp, and how close the approximation
    # comes to the chi-square quantile (within 3.5 % at one degree of freedom, better above).
    for (level, p), table in zip(PROBABILITY.items(), (2.32635, 2.57583, 3.09023)):
        z = stats.norm.isf(p)
        assert round(z, 5) == table, (level, z)
        for nu in range(1, 40):
            exact = stats.chi2.isf(p, nu)
            assert abs(wilson_hilferty(nu, z) - exact) / exact < 0.035, (level, nu)


def reject_oracle(selector, signs, intensities, sigmas, q, level):
    """Returns (mean, sd, kept, sigmas out); raises Borderline near a decision threshold."""
    sig = np.array(sigmas, dtype=np.float64)
    x = np.array(intensities, dtype=np.float64)
    n = len(sig)
    if n == 0:
        return -1.0, -1.0, 0, sig
    selected = np.array([selector * s >= 0 for s in signs], dtype=bool)
    active = selected & (sig > 0)

    def failure():
        out = sig.copy()
        out[selected] = -np.abs(out[selected])
        return -1.0, -1.0, 0, out

    m = int(active.sum())
    if m == 0:
        return failure()
    z = stats.norm.isf(PROBABILITY[level])
    k = m
    while k != 1 and q > 0:
        idx = np.flatnonzero(active)
        w = 1.0 / sig[idx] ** 2
        mean = np.sum(w * x[idx]) / np.sum(w)
        chi2 = np.sum(w * (x[idx] - mean) ** 2)
        threshold = q * q * wilson_hilferty(k - 1, z)
        if abs(threshold - chi2) < MARGIN * max(threshold, chi2):
            raise Borderline()
        if threshold > chi2:
            break
        scores = []
        for j in idx:
            others = [i for i in idx if i != j]
            wo = 1.0 / sig[others] ** 2
            mo = np.sum(wo * x[others]) / np.sum(wo)
            scores.append(((mo - x[j]) ** 2 / (sig[j] ** 2 + 1.0 / np.sum(wo)), j))
        best = max(s for s, _ in scores)
        close = [j for s, j in scores if abs(s - best) <= MARGIN * best]
        exact = [j for s, j in scores if s == best]
        if close != exact:
            raise Borderline()
        worst = exact[-1]  # the later of equal ones
        sig[worst] = -sig[worst]
        active[worst] = False
        k -= 1
    if k < m and k < 2:
        return failure()
    idx = np.flatnonzero(active)
    w = 1.0 / sig[idx] ** 2
    return np.sum(w * x[idx]) / np.sum(w), 1.0 / math.sqrt(np.sum(w)), k, sig


def random_class(rng):
    n = int(rng.integers(0, 10))
    truth = rng.uniform(100.0, 5000.0)
    scatter = rng.choice([1.0, 1.0, 2.5])
    signs, intensities, sigmas = [], [], []
    for _ in range(n):
        s = rng.uniform(5.0, 50.0)
        i = truth + scatter * s * rng.standard_normal()
        if rng.random() < 0.2:
            i += rng.choice([-1.0, 1.0]) * rng.uniform(8.0, 20.0) * s
        if rng.random() < 0.1:
            s = rng.choice([0.0, -s])
        signs.append(int(rng.integers(-3, 4)))
        intensities.append(f32(i))
        sigmas.append(f32(s))
    selector = int(rng.choice([-1, 0, 0, 1]))
    q = f32(rng.choice([-1.0, 0.0, 0.5, 1.0, 1.0, 1.5, 3.0]))
    level = int(rng.integers(1, 4))
    return selector, level, q, signs, intensities, sigmas


def write_reject_oracle(path, count=250):
    rng = np.random.default_rng(20240611)
    lines = []
    outcomes = set()
    while len(lines) < count:
        selector, level, q, signs, intensities, sigmas = random_class(rng)
        try:
            mean, sd, kept, out = reject_oracle(selector, signs, intensities, sigmas, q, level)
        except Borderline:
            continue
        rejected = int(sum(1 for a, b in zip(sigmas, out) if a > 0 and b < 0))
        outcomes.add((kept == 0, rejected > 0))
        obs = " ".join(f"{s} {text(i)} {text(g)}" for s, i, g in zip(signs, intensities, sigmas))
        outs = " ".join(text(v) for v in out)
        lines.append(f"{selector} {level} {text(q)} {len(signs)} | {obs} | {mean:.9g} {sd:.9g} {kept} | {outs}")
    assert outcomes == {(False, False), (False, True), (True, False), (True, True)}, outcomes
    with open(path, "w") as f:
        f.write("# selector level q n | n x (sign I sigma) | mean sd kept | n x sigma out\n")
        f.write("# tools/gen_error_model_oracle.py\n")
        f.write("\n".join(lines) + "\n")


def write_error_model_oracle(path):
    rng = np.random.default_rng(77)
    truth = [(1.3, 0.001), (2.0, 0.0)]
    obs = []  # (set, h, k, l, sign, I, sigma, g)
    for u in range(200):
        hkl = (1 + u % 17, u // 17, 2 + u % 3)
        j = rng.exponential(500.0)
        for k, count in ((0, int(rng.integers(1, 6))), (1, int(rng.integers(1, 4)))):
            a, b = truth[k]
            for e in range(count):
                sigma = math.sqrt(j + 20.0) * rng.uniform(0.9, 1.1)
                i = j + math.sqrt(a * (sigma**2 + b * j * j)) * rng.standard_normal()
                g = rng.uniform(0.8, 1.25)
                sign = int((e + 1) * rng.choice([-1, 1]))
                obs.append((k, *hkl, sign, f32(i / g), f32(sigma / g), f32(g)))

    classes = {}
    for o in obs:
        classes.setdefault(o[1:4], []).append(o)
    rows = {0: [], 1: []}
    for members in classes.values():
        if len(members) < 2:
            continue
        i = np.array([m[5] * m[7] for m in members], dtype=np.float64)
        s = np.array([m[6] * m[7] for m in members], dtype=np.float64)
        wt = 1.0 / s**2
        mean = np.sum(wt * i) / np.sum(wt)
        sm2 = 1.0 / np.sum(wt)
        for m, ii, ss in zip(members, i, s):
            rows[m[0]].append((1.0 - sm2 / ss**2, ((mean - ii) / ss) ** 2, (ii / ss) ** 2))

    lines = ["# set k b_lower a c/a  |  obs k h k l sign I sigma g", "# tools/gen_error_model_oracle.py"]
    for k in (0, 1):
        w, y, x = (np.array(v) for v in zip(*rows[k]))
        design = np.sqrt(w)[:, None] * np.column_stack([np.ones_like(x), x])
        (a, c), *_ = np.linalg.lstsq(design, y / np.sqrt(w), rcond=None)
        largest = max(m[5] / m[6] for m in obs if m[0] == k and m[6] > 0)
        lower = -0.9 / largest**2 if largest > 1.0 else -0.9
        lines.append(f"set {k} {text(lower)} {a:.9g} {c / a:.9g}")
    lines += [f"obs {o[0]} {o[1]} {o[2]} {o[3]} {o[4]} {text(o[5])} {text(o[6])} {text(o[7])}" for o in obs]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    check_quantiles()
    os.makedirs(DATA, exist_ok=True)
    write_reject_oracle(os.path.join(DATA, "reject_oracle.txt"))
    write_error_model_oracle(os.path.join(DATA, "error_model_oracle.txt"))


if __name__ == "__main__":
    main()
