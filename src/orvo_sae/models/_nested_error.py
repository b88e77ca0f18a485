"""The nested-error model y_ij = x_ij'beta + u_i + e_ij, u_i ~ N(0, sigma_u^2),
e_ij ~ N(0, sigma_e^2), fitted by REML or ML: the one fit of the unit-level EBLUP and,
on the transformed outcome, of the EBP.

The fit runs on the outcome scaled to order one and on working coordinates of the
covariates that are orthonormal on the sample: in the caller's own columns (year beside
year squared, an offset of 1e6) the normal equations of the fixed effects can be
singular to rounding. The variance components and the GLS fixed effects come from one
compiled program. Every road after the fit (predictions, MSEs, the EBP's simulation and
bootstraps) computes in the working coordinates too; only the reported coefficients,
their covariance and the likelihood are carried back to the caller's columns, exactly.
"""

from typing import NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import scipy.linalg

from orvo import ModelError

from orvo_sae.core.containers import SAEStats
from orvo_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml
from orvo_sae.kernels.transformations.boxcox import Transformation
from orvo_sae.models import _results
from orvo_sae.models._program_store import compiled_call

# Every fit refuses a non-converged variance fit with this text.
FIT_FAILED_DETAIL = (
    "The REML/ML optimizer did not converge, so the variance components are unreliable. "
    "A non-converged fit tends to drive sigma_u to zero, which silently reduces the EBLUP "
    "to a synthetic regression with no borrowing of strength — worth failing on rather "
    "than reporting. Try rescaling the outcome, dropping collinear covariates, or raising max_iter."
)


class Coordinates(NamedTuple):
    """The working coordinates of the covariates: z = (x - centre) @ W.

    With an intercept the covariates are centred at their sample means (without one, an
    offset of theirs would be another model, and the centre is 0), then W, upper
    triangular, makes them orthonormal on the sample. x'beta = z'theta then cancels no
    more than the rounding of its own value, in float64 and in the simulation's float32.
    A change of the caller's coordinates that keeps the order of the columns (an
    offset, a scale, a polynomial in a shifted variable: each column a combination of
    itself and those before it) is triangular too, and leaves z as it was.

    Without an intercept, covariates that sum to a constant exactly (the caller's own
    column of ones, a full set of dummies) hold one all the same: `unit` names those
    columns and their sum s, 1 on every sample unit. The working rows are then
    [s, (x - s centre) @ W], the model with an intercept in other coordinates, centred
    as it would be; W has a zero row for the last of those columns.

    Deviations from the centre are taken over a power of two near each column's spread on
    the sample, `exponents`, which `centred` puts back: a census unit at 1e308 beside a
    sample centred near -1e308 departs by more than float64 holds, but not by more than
    it holds of that spread. The division is exact, and so is the product after it.
    """

    centre: np.ndarray  # (k,)
    W: np.ndarray  # (k, k), upper triangular; (k, k - 1) with a `unit`
    intercept: bool
    unit: tuple | None = None  # (positions of the columns, the constant they sum to)
    exponents: np.ndarray | None = None  # (k,) the binary exponents of the columns' spreads

    def _over_spread(self, X: np.ndarray) -> np.ndarray:
        """Columns (..., k) over 2 ** `exponents`, as a new float64 array."""
        return np.ldexp(np.asarray(X, np.float64), -(0 if self.exponents is None else self.exponents))

    def deviations(self, X: np.ndarray) -> np.ndarray:
        """Covariate rows (..., k) less their centre, over their spread's power of two,
        as float64 rows whose mean (over an area's units, say) `centred` takes to working
        rows: taken unit by unit, the centre cancels nothing of an offset that a mean
        would round."""
        D, centre = self._over_spread(X), self._over_spread(self.centre)
        if self.unit is None:
            D -= centre
            return D
        s = self.unit_sum(np.asarray(X, np.float64))
        D -= s[..., None] * centre
        return np.concatenate([s[..., None], D], axis=-1)

    def unit_sum(self, X: np.ndarray) -> np.ndarray:
        """s, the sum of the `unit` columns over the constant they sum to on the sample."""
        columns, constant = self.unit
        return np.sum(X[..., list(columns)], axis=-1) / constant

    def census_deviations(self, names: Sequence[str]) -> tuple[dict, pl.Expr | None]:
        """What a census unit gives of the fitted columns `names`, as Polars expressions:
        each less its centre over its spread's power of two (nothing to take without a
        centre), and with a `unit` the unit's s, null where any of its columns is (an
        unknown region is no region of sum 0). `census_rows` takes the areas' means of
        them to working rows."""
        if self.unit is None and not self.intercept:
            return {}, None
        # Powers of two: the products are exact.
        factors = self._over_spread(np.ones(len(self.centre))).tolist()
        centres = self._over_spread(self.centre).tolist()
        deviations = {name: pl.col(name).cast(pl.Float64) * f - c for name, f, c in zip(names, factors, centres)}
        if self.unit is None:
            return deviations, None
        columns, constant = self.unit
        s = pl.sum_horizontal((pl.col(names[j]).cast(pl.Float64) for j in columns), ignore_nulls=False) / constant
        return deviations, s

    def census_rows(
        self, D: np.ndarray, counts: np.ndarray | None = None, s_total: np.ndarray | None = None,
        s_count: np.ndarray | None = None,
    ) -> np.ndarray:
        """Working rows of areas' means of `census_deviations`: D (areas, k) holds each
        column's mean of x - centre (over its spread's power of two) over the units where
        it is not null, as with an intercept, and with a `unit` `counts` holds those units'
        numbers and `s_total` and `s_count` the sum of s and the units where it is known.

        The mean of s is then the sum of its columns' means, and the deviations of the
        means x - s centre = (x - centre) + (1 - s) centre: 1 - s is 0 where every unit
        has s = 1, and the offsets of the covariates cancel unit by unit, not in a mean."""
        if self.unit is None:
            return self.centred(D)
        columns, constant = self.unit
        columns = list(columns)
        exponents = np.zeros(len(self.centre), np.int64) if self.exponents is None else self.exponents
        with np.errstate(all="ignore"):
            # Where the columns of s are null together, their means are over the same
            # units and sum to the mean of the units' own s, exactly where each is 1.
            together = np.all(counts[:, columns] == s_count[:, None], axis=1)
            means = np.ldexp(D[:, columns], exponents[columns]) + self.centre[columns]
            s = np.where(together, s_total / s_count, np.sum(means, axis=1) / constant)
            rest = np.where(together, (s_count - s_total) / s_count, 1.0 - s)
        return self.centred(np.column_stack([s, D + rest[:, None] * self._over_spread(self.centre)]))

    def centred(self, D: np.ndarray, rows: int | None = None) -> np.ndarray:
        """Working rows of `deviations` rows; `rows` counts those of the whole job when
        `D` is a block of it."""
        W = self.W if self.exponents is None else np.ldexp(self.W, self.exponents[:, None])
        if self.unit is None:
            return _product(D, W, (D.size if rows is None else rows * D.shape[-1]) * W.shape[1])
        Z = _product(D[..., 1:], W, (D.size if rows is None else rows * D.shape[-1]) * W.shape[1])
        return np.concatenate([D[..., :1], Z], axis=-1)

    def covariates(self, X: np.ndarray, rows: int | None = None) -> np.ndarray:
        """Covariate rows (..., k) in the caller's coordinates, as float64 working rows;
        `rows` counts those of the whole job when `X` is a block of it."""
        return self.centred(self.deviations(X), rows)

    def design(self, X: np.ndarray) -> np.ndarray:
        """The working design [1, z] (z without an intercept, [s, z] with a `unit`) of
        covariate rows (n, k)."""
        Z = self.covariates(X)
        return with_intercept(Z) if self.intercept else Z

    def to_caller(self) -> np.ndarray:
        """M, with beta = M theta in the caller's columns for theta in the working ones."""
        if self.unit is not None:
            # x'beta = s theta_0 + (x - s centre)' W theta_1, with s = x'a.
            columns, constant = self.unit
            a = np.zeros(len(self.centre))
            a[list(columns)] = 1.0 / constant
            return np.column_stack([a, self.W - np.outer(a, self.centre @ self.W)])
        if not self.intercept:
            return self.W
        k = len(self.centre)
        M = np.zeros((k + 1, k + 1))
        M[0, 0] = 1.0
        M[0, 1:] = -self.centre @ self.W
        M[1:, 1:] = self.W
        return M


# A product of up to this many multiply-adds is summed by NumPy itself (a few tenths of
# a second at most) rather than by its BLAS, whose threads, once woken, spin on every core
# for some 0.1 s and slow the compiled fits, Polars queries and kernel that follow; a
# larger one is worth that.
_BLAS_FROM = 2**27


def _product(A: np.ndarray, B: np.ndarray, work: int) -> np.ndarray:
    """A @ B for a matrix B, as one step of a job of `work` multiply-adds."""
    return np.einsum("...i,ij->...j", A, B) if work <= _BLAS_FROM else A @ B


# A column's part apart from those before it, as the factorization computes it, is off by
# a few units of rounding of the column itself and of its partners weighted by its
# relation to them (the backward error of Householder QR), and its coefficient in the
# working coordinates by the ratio of the two. A part within this many units of that
# rounding is refused, so that an accepted design is fitted to 1e-4 of the effect along
# that part at worst, and to float64's rounding where it stands well above it. What the
# stored values' own rounding leaves of a column is the identification check's to judge.
_RESOLVED = 1e4


def coordinates(
    X_scaled_covariates: np.ndarray,
    centre: np.ndarray,
    X_stds: np.ndarray,
    intercept: bool,
    names: Sequence[str] = (),
) -> tuple[Coordinates, np.ndarray]:
    """The working coordinates of the sample's covariates, from their centred (with an
    intercept) and scaled values, and the covariates in them.

    W = diag(1 / sd) R^-1, with R the triangular factor of a Householder QR of the
    scaled covariates over sqrt(n): any such triangular W is an exact change of
    coordinates, and QR, unlike the Cholesky factor of the cross-products, does not
    square the columns' conditioning, so R^-1 leaves z orthonormal to the rounding of
    the columns over their parts apart from each other. A column whose part apart from
    those before it does not stand well above that rounding is refused, naming it (see
    `_RESOLVED`), rather than fitted with a coefficient that a ridge would shrink.
    """
    n, k = X_scaled_covariates.shape
    exponents = np.frexp(X_stds)[1]
    scaled = Coordinates(centre, np.diag(1.0 / X_stds), intercept, exponents=exponents)
    if k == 0 or n <= k:
        return scaled, X_scaled_covariates
    with np.errstate(all="ignore"):
        R = _triangular_factor(X_scaled_covariates) / np.sqrt(n)
        # A positive diagonal: z keeps the sign of the column it comes from.
        R *= np.where(np.diagonal(R) < 0, -1.0, 1.0)[:, None]
    _reject_unresolved(R, intercept, names)
    with np.errstate(all="ignore"):
        U = scipy.linalg.solve_triangular(R, np.eye(k))
    coords = Coordinates(centre, scaled.W @ U, intercept, exponents=exponents)
    return coords, _product(X_scaled_covariates, U, n * k * k)


# Rows a Householder QR takes at once: within the caches, where LAPACK's QR of 400,000 rows
# at once runs at a fraction of their speed and holds a copy of them all.
_QR_BLOCK_ROWS = 16384


def _triangular_factor(X: np.ndarray) -> np.ndarray:
    """R of a Householder QR of X, by blocks of rows whose R factors, stacked, are
    factorised once more: a tall-skinny QR, backward stable as one QR of the whole."""
    if len(X) <= 2 * _QR_BLOCK_ROWS:
        return np.linalg.qr(X, mode="r")
    blocks = [np.linalg.qr(X[i : i + _QR_BLOCK_ROWS], mode="r") for i in range(0, len(X), _QR_BLOCK_ROWS)]
    return np.linalg.qr(np.vstack(blocks), mode="r")


def _reject_unresolved(R: np.ndarray, intercept: bool, names: Sequence[str]) -> None:
    """Refuse the first column whose part apart from those before it, |R_jj| per unit,
    is within `_RESOLVED` times the rounding that enters it."""
    k = R.shape[0]
    # Each column's root mean square, and a unit of rounding of it.
    size = np.sqrt(np.einsum("ij,ij->j", R, R))
    error = np.finfo(np.float64).eps / 2 * size
    for j in range(k):
        with np.errstate(all="ignore"):
            relation = scipy.linalg.solve_triangular(R[:j, :j], R[:j, j]) if j else np.zeros(0)
            bound = _RESOLVED * (error[j] + np.abs(relation) @ error[:j])
            resolved = abs(R[j, j]) > bound
        if resolved:
            continue
        terms = np.abs(relation) * size[:j]
        partners = [names[i] for i in np.flatnonzero(terms > 1e-3 * np.max(terms, initial=0.0))] if j else []
        raise ModelError(title="Covariate nearly repeats others", detail=_unresolved_detail(
            names[j] if names else f"column {j + 1}", partners, intercept, abs(R[j, j]) / bound * _RESOLVED
        ))


def _unresolved_detail(name: str, partners: Sequence[str], intercept: bool, ratio: float) -> str:
    listed = ", ".join(f"'{p}'" for p in partners)
    if partners and intercept:
        others = f"a combination of {listed} and the intercept"
    elif partners:
        others = f"a combination of {listed}"
    else:
        others = "the intercept" if intercept else "zero"
    times = f"only {ratio:.3g} times" if np.isfinite(ratio) and ratio > 0 else "no more than"
    fix = (
        "Centre it (as year - 2020 in place of year, before any power of it is taken), rescale it, or leave it "
        "out of x." if intercept else
        "Rescale it, fit the model with an intercept if the columns share an offset (as x + 1e12), or leave it "
        "out of x."
    )
    return (
        f"Covariate '{name}' departs from {others} on the sample by {times} the rounding of float64 "
        f"at their scale, too little for float64 to fit its coefficient apart from theirs. {fix}"
    )


class Design(NamedTuple):
    """The outcome, as given and scaled to order one, and the design in the working
    coordinates of the covariates, in which the whole fit runs."""

    y_vec: np.ndarray
    y_scaled: np.ndarray
    y_std: float
    names: list  # fixed-effect terms in column order
    coords: Coordinates
    X_mat_work: np.ndarray  # (n, p): the design in `coords`
    y_mean: float  # the outcome's centre, 0.0 without an intercept


class NestedErrorFit(NamedTuple):
    """A nested-error fit in the units of the outcome it was given (for the EBP, the
    transformed outcome, whose transformation travels in `scale`): the fixed effects in
    the caller's columns (`beta_hat`, `beta_se`), which the result reports,
    and in the working coordinates (`theta`, `theta_cov`, `coords`), in which every
    road after the fit computes."""

    sigma_e: float
    sigma_u: float
    beta_hat: np.ndarray
    beta_se: np.ndarray
    neg_2_ll: float  # -2 log-likelihood (restricted for REML) without its 2*pi term
    theta: np.ndarray
    theta_cov: np.ndarray
    coords: Coordinates
    scale: Transformation | None = None


def _binary_exponent(a: np.ndarray, axis=None) -> np.ndarray:
    """The power of two, as its exponent, at the largest magnitude of `a` (0 for none):
    values divided by it are at most 1, and the division is exact."""
    with np.errstate(all="ignore"):
        largest = np.max(np.abs(a), axis=axis, keepdims=axis is not None, initial=0.0)
    return np.where(np.isfinite(largest) & (largest > 0), np.frexp(largest)[1], 0)


def _mean_and_std_or_one(a: np.ndarray, axis=None):
    """The mean and the population standard deviation (1.0 for a constant, which is
    then left unscaled rather than divided by zero), taken of the values over a power
    of two near their largest: the same bits as on the values themselves, but no
    deviation of 1e200 squared to infinity, nor one of 1e-200 to zero."""
    a = np.asarray(a, np.float64)
    exponent = _binary_exponent(a, axis)
    scaled = np.ldexp(a, -exponent)
    mean, sd = (np.ldexp(stat(scaled, axis=axis, keepdims=axis is not None), exponent) for stat in (np.mean, np.std))
    if axis is not None:
        mean, sd = mean.squeeze(axis), sd.squeeze(axis)
    return mean, np.where(sd == 0, 1.0, sd)


def _standard_errors(M: np.ndarray, cov: np.ndarray) -> np.ndarray:
    """The square roots of the diagonal of M cov M', each row of M taken over a power of
    two near its largest entry: a coefficient of a covariate near 1e200 has a variance
    below float64's range, and its standard error within it."""
    exponent = _binary_exponent(M, axis=1)
    scaled = np.ldexp(M, -exponent)
    return np.ldexp(np.sqrt(np.einsum("ij,jk,ik->i", scaled, cov, scaled)), exponent[:, 0])


def with_intercept(X: np.ndarray) -> np.ndarray:
    """[1, X]: the intercept column first."""
    return np.column_stack([np.ones(X.shape[0]), X])


# An outcome's scale whose square, the scale of its variance components and MSEs, stays
# within float64's normal range with room for the MSEs' own factors.
_OUTCOME_SCALE_EXPONENT = 500


def _reject_extreme_scales(
    y_std: float, X_stds: np.ndarray, feature_names: Sequence[str], outcome: str | None
) -> None:
    """An `outcome` (named when its scale matters) whose variance would leave float64's
    range, and covariates that vary by less than its smallest normal number, whose
    deviations keep fewer digits and whose scale has no inverse in float64."""
    if outcome is not None and not 2.0**-_OUTCOME_SCALE_EXPONENT < y_std < 2.0**_OUTCOME_SCALE_EXPONENT:
        raise ModelError(
            title="Outcome beyond float64's range",
            detail=(
                f"The outcome '{outcome}' varies on a scale of {y_std:.3g}: its variance components and MSEs, "
                "on the square of that scale, would leave float64's range (about 1e-308 to 1e308). Rescale it "
                "(for example to thousands or millions of its units) and scale the estimates back, the MSEs by "
                "the square of the factor."
            ),
        )
    tiny = np.asarray(X_stds) < np.finfo(np.float64).tiny
    if tiny.any():
        names = [name for name, flag in zip(feature_names, tiny) if flag]
        raise ModelError(
            title="Covariate below float64's range",
            detail=(
                f"Covariate(s) {', '.join(repr(n) for n in names)} vary by less than float64's smallest normal "
                "number (about 2.2e-308), where values keep fewer digits and their scale has no inverse. "
                "Rescale them (for example multiply by 1e300); their coefficients scale back by the same factor."
            ),
        )


def design(
    y_vec: np.ndarray,
    X_raw: np.ndarray,
    feature_names: Sequence[str],
    intercept: bool = True,
    outcome: str | None = None,
) -> Design:
    """The design in the working coordinates and the outcome scaled to order one.

    With an intercept, outcome and covariates are centred and scaled: a shift of
    either is absorbed by the intercept. Without one they are only scaled: a centred
    fit would be a model with an intercept, whose variance components belong to
    another model than the one reported, unless the covariates hold the constant
    themselves (see `Coordinates.unit`). The working coordinates are those of the
    scaled covariates made orthonormal (see `Coordinates`); the outcome named
    `outcome` must keep its variance within float64's range.
    """
    y_mean, y_std = map(float, _mean_and_std_or_one(y_vec))
    centre, X_stds = _mean_and_std_or_one(X_raw, axis=0)
    _reject_extreme_scales(y_std, X_stds, feature_names, outcome)
    if intercept:
        X_scaled = X_raw - centre
        X_scaled /= X_stds
        coords, Z = coordinates(X_scaled, centre, X_stds, True, feature_names)
        return Design(
            y_vec,
            (y_vec - y_mean) / y_std,
            y_std,
            ["Intercept", *feature_names],
            coords,
            with_intercept(Z),
            y_mean,
        )
    unit = _unit_columns(X_raw)
    if unit is not None:
        return _design_with_unit(y_vec, y_std, X_raw, centre, X_stds, feature_names, unit)
    X_scaled = X_raw / X_stds
    coords, Z = coordinates(X_scaled, np.zeros(X_raw.shape[1]), X_stds, False, feature_names)
    return Design(y_vec, y_vec / y_std, y_std, list(feature_names), coords, Z, 0.0)


def _unit_columns(X: np.ndarray) -> tuple | None:
    """Columns whose sum is one constant on every unit, exactly: a constant column, or
    0/1 columns of which each unit has exactly one (a full set of dummies). The design
    has full rank, so such a set is unique where it exists."""
    n, k = X.shape
    if n == 0 or k == 0:
        return None
    # The first rows rule out most columns before any is read whole.
    head = X[: min(n, 64)]
    for j in np.flatnonzero((head[0] != 0) & np.all(head == head[0], axis=0)):
        if np.all(X[:, j] == X[0, j]):
            return (int(j),), float(X[0, j])
    dummies = [
        int(j) for j in np.flatnonzero(np.all((head == 0) | (head == 1), axis=0))
        if np.all((X[:, j] == 0) | (X[:, j] == 1))
    ]
    if len(dummies) < 2:
        return None
    D = X[:, dummies]
    # Counts of units in each pair of dummies: exact integers, and a system of their number.
    with np.errstate(all="ignore"):
        shares = np.linalg.lstsq(D.T @ D, D.sum(axis=0), rcond=None)[0]
    columns = tuple(j for j, share in zip(dummies, shares) if share > 0.5)
    if len(columns) < 2 or not np.all(np.sum(X[:, list(columns)], axis=1) == 1.0):
        return None
    return columns, 1.0


def _design_with_unit(y_vec, y_std, X_raw, centre, X_stds, feature_names, unit) -> Design:
    """The design without an intercept whose `unit` columns sum to a constant: the
    design with an intercept in other coordinates, centred as that one is."""
    columns, _ = unit
    n, k = X_raw.shape
    # The last of the columns gives way to their sum, which is 1 on every unit.
    kept = [j for j in range(k) if j != columns[-1]]
    centre, X_stds = centre.copy(), X_stds.copy()
    centre[columns[-1]], X_stds[columns[-1]] = 0.0, 1.0
    X_scaled = X_raw[:, kept]
    X_scaled -= centre[kept]
    X_scaled /= X_stds[kept]
    inner, Z = coordinates(X_scaled, centre[kept], X_stds[kept], True, [feature_names[j] for j in kept])
    W = np.zeros((k, k - 1))
    W[kept] = inner.W
    exponents = np.zeros(k, np.int64)
    exponents[kept] = inner.exponents
    coords = Coordinates(centre, W, False, unit, exponents)
    return Design(y_vec, y_vec / y_std, y_std, list(feature_names), coords, with_intercept(Z), 0.0)


def start_values(design: Design) -> np.ndarray:
    """Both log standard deviations start at half the OLS residual spread."""
    try:
        ols_beta = np.linalg.lstsq(design.X_mat_work, design.y_scaled, rcond=None)[0]
        init_sigma = 0.5 * np.sqrt(np.var(design.y_scaled - design.X_mat_work @ ols_beta))
    except np.linalg.LinAlgError:
        init_sigma = np.nan
    if not np.isfinite(init_sigma):
        # No spread to start from: both standard deviations exp(-0.5) on the scaled problem.
        return np.array([-0.5, -0.5])
    init_log_sigma = np.log(max(init_sigma, 1e-3))
    # A NumPy array: the compiled fit takes it as it is, where building a JAX array
    # from these scalars would compile a conversion of its own.
    return np.array([init_log_sigma, init_log_sigma])


@jax.jit(static_argnames=("n_areas", "method", "tol", "max_iter"))
def _fit_program(
    init_params, X_work, y_scaled, area_indices, y_std, log_det_to_caller, *, n_areas, method, tol, max_iter,
):
    """The variance components fitted on the scaled outcome and the working design, then
    the GLS fixed effects and the likelihood at the same components: one compiled
    program, read back once.

    theta is solved for the scaled outcome and taken to its own scale after. The
    likelihood is the caller's: y = y_mean + y_std * y_scaled multiplies V by y_std^2
    and leaves the residual's quadratic form as it is, and beta = M theta multiplies
    X'V^-1 X by |det M|^2 in the caller's columns."""
    fitter = fit_lmm_reml if method == "REML" else fit_lmm_ml
    # On the working design the criterion is that of any coordinates of the same
    # columns, less a constant, and is computed as well as their conditioning allows.
    opt_result = fitter(
        init_params, X_work, y_scaled, area_indices, n_areas, tol=tol, max_iter=max_iter
    )
    log_sigmas = opt_result.params[-2:]
    neg_2_ll, theta, theta_cov = evaluate_lmm_stats(
        log_sigmas, X_work, y_scaled, area_indices, n_areas, method=method
    )
    n, p = X_work.shape
    log_scale2 = 2.0 * jnp.log(y_std)
    neg_2_ll = neg_2_ll + n * log_scale2
    if method == "REML":
        neg_2_ll = neg_2_ll - p * log_scale2 - 2.0 * log_det_to_caller
    # Scaling the outcome by c scales both standard deviations and theta by c.
    sigmas = jnp.exp(log_sigmas) * y_std
    return opt_result.success, sigmas, neg_2_ll, theta * y_std, theta_cov * y_std**2


def _log_abs_det(M: np.ndarray) -> float:
    """log |det M|, from the diagonal where M is triangular, as it is but with a `unit`."""
    if np.array_equal(M, np.triu(M)):
        return float(np.sum(np.log(np.abs(np.diagonal(M)))))
    return float(np.linalg.slogdet(M)[1])


def fit(
    design: Design,
    area_indices: np.ndarray,
    n_areas: int,
    method: str,
    tol: float,
    max_iter: int,
) -> NestedErrorFit:
    """REML or ML fit of the variance components on the scaled outcome and the working
    design, then the GLS fixed effects, carried to the caller's columns, and the
    likelihood at the same components."""
    to_caller = design.coords.to_caller()
    success, sigmas, neg_2_ll, theta, theta_cov = jax.device_get(
        compiled_call(
            _fit_program,
            start_values(design),
            design.X_mat_work,
            design.y_scaled,
            area_indices,
            design.y_std,
            _log_abs_det(to_caller),
            n_areas=n_areas,
            method=method,
            # A static argument: hashable, and computable whatever real number was given.
            tol=float(tol),
            max_iter=max_iter,
        )
    )
    if not success:
        raise ModelError(title="Optimization failed", detail=FIT_FAILED_DETAIL)
    theta = np.array(theta)
    if design.coords.intercept:
        theta[0] += design.y_mean
    # NumPy float64 scalars (a float subclass), not Python floats: the EBP's float32
    # kernels promote a strongly typed float64 where a Python float would be demoted.
    return NestedErrorFit(
        sigmas[0], sigmas[1], to_caller @ theta, _standard_errors(to_caller, theta_cov), float(neg_2_ll), theta,
        theta_cov, design.coords,
    )


def fit_statistics(fit: NestedErrorFit, method: str, n_obs: int, n_areas: int) -> SAEStats:
    """Information criteria from the log-likelihood of the fitted criterion (restricted
    for REML), counting p fixed effects and the two variance components; the outcome's
    transformation when it has one."""
    p = len(fit.beta_hat)
    sigma_u2, sigma_e2 = fit.sigma_u**2, fit.sigma_e**2
    return _results.fit_statistics(
        method=method,
        n_obs=n_obs,
        n_areas=n_areas,
        sigma_u=fit.sigma_u,
        sigma_e=fit.sigma_e,
        neg_2_ll=fit.neg_2_ll + _results.two_pi_term(method, n_obs, p),
        n_params=p + 2,
        icc=sigma_u2 / (sigma_u2 + sigma_e2),
        scale=fit.scale,
    )
