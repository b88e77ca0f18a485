"""Independent computations the tests hold the library to, each written once, from
its definition and in plain NumPy: the padded per-area layout, the Gini coefficient
and the quintile share ratio of one area's values, and the dense likelihood of the
nested-error model with its exact optimum. Small unit-level designs in the padded
layouts the bootstraps take live here too, since several test files share them."""

from types import SimpleNamespace

import numpy as np
from scipy import optimize

# ---------------------------------------------------------------------------
# Padded per-area layout


def pad(blocks, width):
    """Per-area (k, ...) blocks as one zero-padded (areas, width, ...) array, and its 0/1 mask."""
    out = np.zeros((len(blocks), width) + blocks[0].shape[1:])
    mask = np.zeros((len(blocks), width))
    for a, block in enumerate(blocks):
        out[a, : len(block)] = block
        mask[a, : len(block)] = 1.0
    return out, mask


def pad_units(values, area, n_areas=None):
    """Unit values (n, ...) with integer areas 0 .. m-1 as a zero-padded (m, max n_i, ...)
    array, each area's units first and in their order."""
    m = int(area.max()) + 1 if n_areas is None else n_areas
    blocks = [values[area == a] for a in range(m)]
    return pad(blocks, max(len(b) for b in blocks))[0]


def scatter(rows, width, rng):
    """Each row's values on random cells of a padded row whose other cells hold finite
    junk, so that neither position nor padding may matter: (y, mask), (rows, width)."""
    y = rng.uniform(-1e3, 1e3, size=(len(rows), width))
    mask = np.zeros_like(y)
    for a, values in enumerate(rows):
        cells = rng.choice(width, size=len(values), replace=False)
        y[a, cells] = values
        mask[a, cells] = 1.0
    return y, mask


def unit_design(N, n, seed):
    """Population areas of sizes `N` with an intercept and one covariate; the first
    len(n) areas are sampled, each with its leading n_i units (the EBP bootstrap's
    sample is the leading units of a census)."""
    rng = np.random.default_rng(seed)
    N, n = np.asarray(N), np.asarray(n)
    pop_blocks = [np.column_stack([np.ones(k), rng.normal(1.0, 1.0, k)]) for k in N]
    smp_blocks = [pop_blocks[a][:k] for a, k in enumerate(n)]
    X_pop, mask_pop = pad(pop_blocks, N.max())
    X_smp, mask_smp = pad(smp_blocks, n.max())
    return SimpleNamespace(
        N=N.astype(float),
        n=n,
        X_pop=X_pop,
        mask_pop=mask_pop,
        X_pop_means=np.stack([b.mean(axis=0) for b in pop_blocks]),
        X_smp=X_smp,
        mask_smp=mask_smp,
        smp_idx=np.arange(len(n)),
        # Sampled units in area order, for the fitter and the predictor.
        X_units=np.vstack(smp_blocks),
        area_units=np.repeat(np.arange(len(n)), n),
    )


# ---------------------------------------------------------------------------
# Indicators of one area's values


def gini(y):
    """Mean absolute difference over twice the mean: no sort, no ranks. 0.0 for an
    empty area or a non-positive total."""
    y = np.asarray(y, np.float64)
    total = y.sum()
    if y.size == 0 or y.size * total <= 1e-10:
        return 0.0
    return np.abs(y[:, None] - y[None, :]).sum() / (2.0 * y.size * total)


def qsr(y):
    """S80/S20 with each unit split into five equal fifths: the bottom and top fifths
    of the units are then whole runs of n pieces, a boundary unit counting by its
    fraction. 0.0 below five units or for a non-positive bottom share."""
    n = len(y)
    if n < 5:
        return 0.0
    pieces = np.repeat(np.sort(np.asarray(y, np.float64)), 5) / 5.0
    bottom = pieces[:n].sum()
    return pieces[-n:].sum() / bottom if bottom > 1e-6 else 0.0


# ---------------------------------------------------------------------------
# Nested-error model y = Xβ + u_area + e, dense


class DenseNestedError:
    """The normal likelihood of the whole sample, y ~ N(Xβ, V), V = σ_e² I + σ_u² ZZᵀ
    (n × n), and its exact ML and REML optima.

    ZZᵀ is block diagonal with one all-ones block per area; every V shares its
    eigenvectors (eigenvalue n_i once per area, 0 otherwise), so V is diagonal in
    that basis and each evaluation is a few matrix products.
    """

    def __init__(self, X, y, area):
        order = np.argsort(area, kind="stable")
        X, y, area = np.asarray(X, float)[order], np.asarray(y, float)[order], np.asarray(area)[order]
        sizes = np.unique(area, return_counts=True)[1]
        blocks = [np.linalg.eigh(np.ones((k, k))) for k in sizes]
        self.k = np.concatenate([w for w, _ in blocks])
        starts = np.concatenate([[0], np.cumsum(sizes)])
        self.QX = np.vstack([v.T @ X[a:b] for (_, v), a, b in zip(blocks, starts, starts[1:])])
        self.Qy = np.concatenate([v.T @ y[a:b] for (_, v), a, b in zip(blocks, starts, starts[1:])])
        self.n, self.p = X.shape

    def gls(self, sigma_e, sigma_u):
        """β̂ and XᵀV⁻¹X at the given standard deviations."""
        d = sigma_e**2 + sigma_u**2 * self.k  # eigenvalues of V
        XtVX = self.QX.T @ (self.QX / d[:, None])
        return np.linalg.solve(XtVX, self.QX.T @ (self.Qy / d)), XtVX

    def neg2ll(self, sigma_e, sigma_u, method, constants=False):
        """-2ℓ of ML or REML (restricted: + log|XᵀV⁻¹X|), with the 2π terms when `constants`."""
        d = sigma_e**2 + sigma_u**2 * self.k
        beta, XtVX = self.gls(sigma_e, sigma_u)
        r = self.Qy - self.QX @ beta
        value = np.log(d).sum() + r @ (r / d)
        df = self.n
        if method == "REML":
            value += np.linalg.slogdet(XtVX)[1]
            df -= self.p
        return value + df * np.log(2 * np.pi) if constants else value

    def log_likelihood(self, sigma_e, sigma_u, method):
        """ℓ with all its constants (restricted for REML)."""
        return -0.5 * self.neg2ll(sigma_e, sigma_u, method, constants=True)

    def _profile(self, lam, method):
        w = 1.0 + lam * self.k
        A = self.QX.T @ (self.QX / w[:, None])
        beta = np.linalg.solve(A, self.QX.T @ (self.Qy / w))
        r = self.Qy - self.QX @ beta
        df = self.n - self.p if method == "REML" else self.n
        return w, A, r, r @ (r / w), df

    def _profile_score(self, lam, method):
        """d/dλ of -2ℓ with λ = σ_u²/σ_e² and σ_e² profiled out at q / df."""
        w, A, r, q, df = self._profile(lam, method)
        score = -df * (r @ (r * self.k / w**2)) / q + (self.k / w).sum()
        if method == "REML":
            dA = self.QX.T @ (self.QX * (self.k / w**2)[:, None])
            score -= np.trace(np.linalg.solve(A, dA))
        return score

    def optimum(self, method):
        """(σ_e, σ_u, β) at the maximum of the ML or REML likelihood, found as the root
        of the profile score in λ = σ_u²/σ_e² to full precision; σ_u = 0 at the edge."""
        lam = 0.0
        if self._profile_score(0.0, method) < 0.0:
            hi = 1.0
            while self._profile_score(hi, method) < 0.0:
                hi *= 10.0
            lam = optimize.brentq(
                self._profile_score, 0.0, hi, args=(method,), xtol=1e-300, rtol=1e-15, maxiter=500
            )
        _, _, _, q, df = self._profile(lam, method)
        sigma_e = np.sqrt(q / df)
        sigma_u = np.sqrt(lam) * sigma_e
        return sigma_e, sigma_u, self.gls(sigma_e, sigma_u)[0]


# ---------------------------------------------------------------------------
# Fay-Herriot model y = Xβ + u + e, u ~ N(0, σ_u²), e ~ N(0, D), dense


def fay_herriot_neg_loglik(sigma_u2, X, y, D, method, constants=True):
    """-ℓ of ML or REML at σ_u² with β the GLS estimate (restricted: + ½ log|XᵀV⁻¹X|),
    with its 2π terms when `constants`."""
    V = sigma_u2 + D
    XtVinv = X.T / V
    XtVX = XtVinv @ X
    r = y - X @ np.linalg.solve(XtVX, XtVinv @ y)
    value = np.sum(np.log(V)) + np.sum(r**2 / V)
    df = len(y)
    if method == "REML":
        value += np.linalg.slogdet(XtVX)[1]
        df -= X.shape[1]
    return 0.5 * (value + df * np.log(2 * np.pi) if constants else value)


# ---------------------------------------------------------------------------
# Exact rank of an integer design


def exact_rank(rows):
    """The rank over the rationals of a matrix of Python integers (a list of rows), by
    fraction-free elimination: every step exact, whatever the size of the entries."""
    rows = [list(map(int, row)) for row in dict.fromkeys(map(tuple, rows))]  # repeated rows add nothing
    rank, previous = 0, 1
    for column in range(len(rows[0]) if rows else 0):
        pivot = next((i for i in range(rank, len(rows)) if rows[i][column]), None)
        if pivot is None:
            continue
        rows[rank], rows[pivot] = rows[pivot], rows[rank]
        top = rows[rank]
        for i in range(rank + 1, len(rows)):
            row = rows[i]
            rows[i] = [(top[column] * row[j] - row[column] * top[j]) // previous for j in range(len(row))]
        previous = top[column]
        rank += 1
    return rank


def spans_the_areas(X, area, intercept):
    """Whether the columns of the integer design X (with an intercept column of ones when
    `intercept`) span the indicators of the areas 0 .. m-1 of `area`, decided exactly:
    adding the indicators then adds nothing to the rank."""
    m = int(area.max()) + 1
    design = [([1] if intercept else []) + [int(v) for v in row] for row in X]
    indicators = [[int(a == j) for j in range(m)] for a in area]
    return exact_rank([d + e for d, e in zip(design, indicators)]) == exact_rank(design)


def indicator_span_dimension(X, area, intercept):
    """The dimension of the part of the column space of the integer design X (with an
    intercept when `intercept`) that lies in the span of the area indicators, exactly:
    rank(design) + areas - rank([design, indicators])."""
    m = int(area.max()) + 1
    design = [([1] if intercept else []) + [int(v) for v in row] for row in X]
    indicators = [[int(a == j) for j in range(m)] for a in area]
    return exact_rank(design) + m - exact_rank([d + e for d, e in zip(design, indicators)])
