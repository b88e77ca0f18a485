"""Area-level small area estimation: the Fay-Herriot model.

For area i the direct estimate is y_i = x_i'beta + u_i + e_i, with u_i ~ N(0, sigma_u^2)
and e_i ~ N(0, D_i), D_i known. `AreaLevel.fh` fits beta and sigma_u by REML or ML and
returns the EBLUPs with Prasad-Rao or parametric-bootstrap MSEs.
"""

import logging
import math
from collections import Counter
from functools import partial
from typing import Any, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import polars.selectors as cs

from orvo import RE, Feature, ModelError, RandomState

try:
    from orvo import PopParam
except ImportError:
    from enum import StrEnum

    class PopParam(StrEnum):
        MEAN = "Mean"
        TOTAL = "Total"
        PROP = "Proportion"
        RATIO = "Ratio"
        MEDIAN = "Median"

from orvo_sae.core import options
from orvo_sae.core.containers import RandomEffect, SAEResults
from orvo_sae.core.utils import Covariates, resolve_model_terms, sort_predictions
from orvo_sae.kernels import estimate_mse_prasad_rao, fit_fay_herriot_ml, fit_fay_herriot_reml
from orvo_sae.models import _inputs, _results
from orvo_sae.models._program_store import compiled_call

log = logging.getLogger(__name__)

class AreaLevel:
    """Fay-Herriot area-level model on a frame with one row per small area.

    Each row holds a direct estimate of the area's parameter, the known sampling
    variance of that estimate and the area's auxiliary covariates. Such a frame is
    produced beforehand by survey estimation in ``orvo``, for example::

        est = sample.estimation.mean(y="income", by="district").to_polars()
        area_data = (
            est.with_columns((pl.col("se") ** 2).alias("var_income"))
            .join(district_covariates, on="district")
        )
        model = AreaLevel(area_data)
        result = model.fh(
            "est", x=["urban_share", Cat("region")], area="district", variance="var_income"
        )

    A survey ``orvo.Sample`` is deliberately not accepted. An earlier design inferred
    the mode from whether a variance column was passed, and so could fit one "area"
    per microdata row without any warning. Keeping the boundary at an aggregated frame
    makes that impossible, and leaves the intermediate frame, where sampling variances
    may be smoothed before a fit, in the caller's hands.
    """

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame) -> None:
        self._data: pl.LazyFrame = _inputs.lazy_data(
            data,
            "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. "
            "To start from a orvo.Sample, aggregate it first with "
            "sample.estimation.<statistic>(y=..., by=<area>) and pass the result.",
        )
        self.fitted: SAEResults | None = None

    def fh(
        self,
        y: str,
        *,
        x: Covariates,
        area: str | Feature | RE,
        variance: str,
        method: str = "reml",
        mse: str = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 1e-4,
        max_iter: int = 100,
    ) -> SAEResults:
        """Fit the Fay-Herriot model and return the EBLUP of every area.

        ``y`` names the direct-estimate column, ``variance`` the column of known
        sampling variances, ``area`` the area identifier and ``x`` the covariates
        (names, terms or ``Cat`` terms; an intercept is always added). ``method`` is
        "reml" or "ml" (in any case); ``mse`` is "analytical" (Prasad-Rao) or "bootstrap"
        (parametric bootstrap with ``n_reps`` replicates seeded from ``rstate``).
        ``tol`` bounds the gradient of the per-area loss at which the optimiser
        stops; ``max_iter`` limits its iterations. ``drop_nulls`` drops rows with
        a null or NaN in any of the model's columns instead of failing on them.
        """
        args = _fh_arguments(
            y, x=x, area=area, variance=variance, method=method, mse=mse, n_reps=n_reps, drop_nulls=drop_nulls,
            rstate=rstate, tol=tol, max_iter=max_iter,
        )
        # Unlike the unit-level fits, an int goes through the parent package as well.
        rng_key = _results.rng_key(rstate, int_is_seed=False, used=args.mse == "bootstrap")
        _inputs.reject_missing_columns(
            self._data, args.columns.read, "the data", "Missing columns", code="MISSING_COLUMN"
        )
        return self._fit_fh_core(
            df_lazy=self._data,
            y=y,
            covariates=args.columns.covariates,
            variance=variance,
            area_id_col=args.columns.area,
            method=args.method,
            mse_method=args.mse,
            B=n_reps,
            drop_nulls=drop_nulls,
            rng_key=rng_key,
            tol=tol,
            max_iter=max_iter,
        )

    def _fit_fh_core(
        self,
        df_lazy,
        y,
        covariates,
        variance,
        area_id_col,
        method,
        mse_method,
        B,
        drop_nulls,
        rng_key,
        tol,
        max_iter,
    ) -> SAEResults:
        terms = resolve_model_terms(covariates, df_lazy)
        feature_exprs, feature_names = terms.exprs, terms.names
        _inputs.reject_repeated_columns(area_id_col, y, terms, variance)
        df_clean = _collect_area_frame(
            df_lazy, area_id_col, y, feature_exprs, variance, drop_nulls
        )
        area_ids, y_vec, D_vec, X_mat = _area_arrays(
            df_clean, area_id_col, y, feature_names, variance
        )
        final_feature_names = ["Intercept", *feature_names]

        fit = _estimate(X_mat, y_vec, D_vec, method, tol, max_iter)
        est, mse_final = _eblups(fit)
        if mse_method == "bootstrap":
            mse_final = _bootstrap_mse(fit, B, rng_key)

        fixed_effects = _results.fixed_effect_rows(final_feature_names, fit.beta_hat, fit.beta_se)
        random_effects = _area_random_effect(fit.sigma_u, fit.var_log_sigma)
        predictions = _results.prediction_rows(
            area_ids, {"mean": est}, {"mean": mse_final}, cv=_results.signed_cv
        )
        stats_obj = _fit_statistics(fit, D_vec)
        mse_label = "Prasad-Rao" if mse_method == "analytical" else mse_method.title()

        results = SAEResults(
            level="Area Level",
            y=y,
            model_type=f"Fay-Herriot (MSE: {mse_label})",
            stats=stats_obj,
            fixed_effects=fixed_effects,
            random_effects=random_effects,
            prediction=sort_predictions(predictions),
            # Exports cast the labels back to the caller's type.
            _area_dtype=df_clean.schema[area_id_col],
        )
        self.fitted = results
        return results


class _FhArguments(NamedTuple):
    """What `fh` takes from its arguments once they are checked."""

    columns: _inputs.ModelColumns  # the variance column read last
    method: str  # canonical: "REML" or "ML"
    mse: str  # canonical: "analytical" or "bootstrap"


def _fh_arguments(
    y, *, x, area, variance, method="reml", mse="analytical", n_reps=1000, drop_nulls=False, rstate=None, tol=1e-4,
    max_iter=100,
) -> _FhArguments:
    """Check every argument of `fh` before any data is read, so that a typo fails fast.
    The warm-up runs the same checks before any path, passing what its path passes:
    the defaults are those of `fh`. `rstate` is only checked; the fit derives its key
    afterwards, so that a check draws from no generator."""
    columns = _inputs.model_columns(y, x, area)
    variance_col = _inputs.column_name(variance, "variance", "'var_income'")
    _inputs.check_flag(drop_nulls, "drop_nulls", True)
    method = options.normalize(method, options.METHOD, "method")
    mse = options.normalize(mse, options.MSE, "mse")
    if mse == "bootstrap":
        _inputs.check_whole_number(n_reps, "n_reps", 1, "number of bootstrap replicates", 1000)
    _inputs.check_fit_controls(tol, max_iter)
    _inputs.check_seed(rstate)
    return _FhArguments(columns._replace(read=[*columns.read, variance_col]), method, mse)


class _ScaledProblem(NamedTuple):
    """The problem as the optimiser saw it: outcome divided by its spread, covariates
    centred and divided by theirs, and the estimates on that scale. X (m, p), y and
    D (m,), beta_hat (p,), beta_cov (p, p), sigma_u a standard deviation."""

    X: Any
    y: Any
    D: Any
    beta_hat: Any
    beta_cov: Any
    sigma_u: Any


class _FayHerriotFit(NamedTuple):
    """Estimates of one fit in the caller's units, with the scaled problem they came
    from (the EBLUPs, their MSEs and the bootstrap use it and are brought back by
    y_scale)."""

    method: str
    beta_hat: np.ndarray
    beta_cov: np.ndarray
    beta_se: np.ndarray
    sigma_u: float
    var_log_sigma: np.floating
    scaled: _ScaledProblem
    y_scale: float


def _collect_area_frame(df_lazy, area_id_col, y, feature_exprs, variance, drop_nulls):
    """Select the model's columns and collect them: the one read of the caller's data
    (whose columns `fh` has checked)."""
    query = df_lazy.select(
        [pl.col(area_id_col), pl.col(y), *feature_exprs, pl.col(variance)]
    )
    if drop_nulls:
        # A NaN is as missing as a null.
        query = query.drop_nulls().filter(~pl.any_horizontal(cs.float().is_nan()))
    # One row per area: the in-memory engine answers a query this small several
    # times faster than the streaming one.
    df_clean = query.collect(engine="in-memory")
    if df_clean.height == 0:
        raise ModelError(title="Empty dataset", detail="Dataset empty.")
    return df_clean


def _area_arrays(df_clean, area_id_col, y, feature_names, variance):
    """Area labels, outcome, variances and the design with its intercept column first.

    Input on which the model would return nonsense is rejected here, before any
    fitting; each error names the column, the first few offending areas and the fix.
    The checks run on NumPy copies of the columns (nulls become NaN), so that a
    clean frame costs no further Polars queries.
    """
    labels = df_clean[area_id_col]
    area_ids = labels.to_list()
    _check_area_labels(labels, area_ids, area_id_col)

    columns = [y, *feature_names, variance]
    _inputs.reject_non_numeric(df_clean.schema, {c: c for c in columns})
    # Flags and decimals become floats.
    values = {c: df_clean[c].cast(pl.Float64).to_numpy() for c in columns}
    _check_area_values(area_ids, values, y, feature_names, variance)

    n_areas, p = df_clean.height, 1 + len(feature_names)
    if n_areas <= p:
        raise ModelError(
            title="Too few areas",
            detail=f"{n_areas} areas is not more than {p} fixed effects (the intercept and "
            f"{p - 1} covariate column(s)). REML and ML need more areas than fixed effects; "
            "use fewer covariates or more areas.",
        )
    X_mat = np.column_stack([np.ones(n_areas), *(values[c] for c in feature_names)])
    return area_ids, values[y], values[variance], X_mat


def _check_area_labels(labels, area_ids, area_id_col):
    """Every row needs an identifier of its own."""
    missing = labels.is_null().to_numpy() if labels.null_count() else None
    if labels.dtype.is_float():
        nan = np.isnan(labels.to_numpy())
        missing = nan if missing is None else missing | nan
    if missing is not None and missing.any():
        rows = np.flatnonzero(missing).tolist()
        raise ModelError(
            title="Missing area identifiers",
            detail=f"The area column {area_id_col!r} is null or NaN in {len(rows)} row(s) "
            f"(row index {_inputs.listing(rows)}). Fill in the identifiers, or pass "
            "drop_nulls=True to drop those rows.",
        )

    try:
        duplicated = len(set(area_ids)) < len(area_ids)
    except TypeError:  # list or struct identifiers
        duplicated = labels.is_duplicated().any()
    if duplicated:
        repeated = [
            f"{label!r} ({n} rows)" for label, n in Counter(area_ids).items() if n > 1
        ]
        raise ModelError(
            title="Duplicate area identifiers",
            detail=f"The area column {area_id_col!r} repeats {len(repeated)} identifier(s): "
            f"{_inputs.listing(repeated)}. The area-level model takes exactly one row per area; "
            "aggregate the rows of each area first (a join or unit-level data passed by "
            "mistake multiplies them).",
        )


def _check_area_values(area_ids, values, y, feature_names, variance):
    """No missing values, finite estimates and covariates, sampling variances in [0, inf)."""
    missing = [
        f"in column {c!r} for area(s) {_areas_where(area_ids, np.isnan(v))}"
        for c, v in values.items()
        if np.isnan(v).any()
    ]
    if missing:
        raise ModelError(
            title="Input data contains NaNs",
            detail=f"Missing values (null or NaN) {'; '.join(missing)}. Pass "
            "drop_nulls=True to drop those rows, or fill them in.",
        )

    # NaN is refused above: what is not finite now is infinite.
    infinite = [
        (c, _areas_where(area_ids, _inputs.non_finite(values[c])))
        for c in [y, *feature_names]
        if _inputs.non_finite(values[c]).any()
    ]
    if infinite:
        raise _inputs.infinite_values_error(
            infinite, "Direct estimates and covariates must be finite numbers; check how they were computed."
        )

    D = values[variance]
    bad_variance = (D < 0) | _inputs.non_finite(D)
    if bad_variance.any():
        shown = [
            f"{label!r} ({float(value)})"
            for label, value, bad in zip(area_ids, D, bad_variance)
            if bad
        ]
        raise ModelError(
            title="Invalid sampling variances",
            detail=f"The variance column {variance!r} is negative or infinite for area(s) "
            f"{_inputs.listing(shown)}. Sampling variances must be finite and at least 0; check "
            "that the column holds variances (squared standard errors) and not, for "
            "example, a difference.",
        )


def _areas_where(area_ids, mask):
    return _inputs.listing([repr(label) for label, flagged in zip(area_ids, mask) if flagged])


_FITTERS = {"REML": fit_fay_herriot_reml, "ML": fit_fay_herriot_ml}


def _result_layout(m, p):
    """Shapes, in order, of the pieces packed in the one vector `_fit_on_unit_scale` returns."""
    return [(), (), (), (), (p,), (p, p), (m, p), (m,), (m,), (p,), (p, p)]


@partial(jax.jit, static_argnames=("method", "tol", "max_iter"))
def _fit_on_unit_scale(X, y, D, method, tol, max_iter):
    """Scale, fit and scale back in one compiled program (see `_estimate`).

    Returns one vector, so that the results reach the host in one transfer (each
    output array is a transfer of its own, and on a few dozen areas eleven of them
    take longer than the fit). It packs, in the order of `_result_layout`:
    success, y_scale, the variance of log sigma_u, the scaled problem's sigma_u,
    beta_hat, beta_cov, X, y and D, and beta_hat and beta_cov in the caller's units.
    """
    y_scale = jnp.std(y)
    y_scale = jnp.where(y_scale == 0, 1.0, y_scale)
    p = X.shape[1]
    mean_x, std_x = jnp.mean(X, axis=0), jnp.std(X, axis=0)
    # The intercept, and a constant column, which has no spread to scale by, stay as they are.
    scaled = (jnp.arange(p) > 0) & (std_x > 0)
    centre = jnp.where(scaled, mean_x, 0.0)
    spread = jnp.where(scaled, std_x, 1.0)
    X_scaled = (X - centre) / spread
    y_scaled, D_scaled = y / y_scale, D / y_scale**2
    # X_scaled = X · M.
    M = jnp.diag(1.0 / spread).at[0].add(-centre / spread)

    # Only the last element (log sigma_u) seeds the search: sigma_u starts at one
    # spread of y.
    opt = _FITTERS[method](
        jnp.zeros(p + 1), X_scaled, y_scaled, D_scaled, tol=tol, max_iter=max_iter
    )
    beta_hat_scaled, log_sigma_u = opt.params[:-1], opt.params[-1]
    # The fitter's covariance of (beta, log sigma_u) is block diagonal.
    beta_cov_scaled = opt.hessian_inv[:p, :p]
    T = y_scale * M
    pieces = (
        opt.success,
        y_scale,
        opt.hessian_inv[p, p],
        jnp.exp(log_sigma_u),
        beta_hat_scaled,
        beta_cov_scaled,
        X_scaled,
        y_scaled,
        D_scaled,
        T @ beta_hat_scaled,
        T @ beta_cov_scaled @ T.T,
    )
    return jnp.concatenate([jnp.ravel(piece).astype(y.dtype) for piece in pieces])


def _estimate(X_mat, y_vec, D_vec, method, tol, max_iter):
    """Fit on data scaled to order one, then bring the estimates back.

    y is divided by its spread; each non-constant covariate is centred and
    divided by its own spread, so that X_scaled = X_mat · M. The model is
    unchanged: beta = y_scale · M · beta_scaled, sigma_u scales by y_scale, and
    log sigma_u only shifts, so its variance is the same in both units. Centring
    keeps XᵀV⁻¹X well conditioned when a covariate's mean is large against its
    spread (a year, a count plus an offset); then adding a constant to a
    covariate changes only the intercept.
    """
    packed = np.asarray(
        compiled_call(
            # A static argument: hashable, and computable whatever real number was given.
            _fit_on_unit_scale, X_mat, y_vec, D_vec, method=method, tol=float(tol), max_iter=max_iter
        )
    )
    pieces, start = [], 0
    for shape in _result_layout(*X_mat.shape):
        size = math.prod(shape)
        pieces.append(packed[start : start + size].reshape(shape))
        start += size
    success, y_scale, var_log_sigma, sigma_u, *scaled, beta_hat, beta_cov = pieces
    if not success:
        raise ModelError(title="Optimization failed", detail="BFGS optimizer did not converge.")
    beta_hat_scaled, beta_cov_scaled, X_scaled, y_scaled, D_scaled = scaled
    return _FayHerriotFit(
        method=method,
        beta_hat=beta_hat,
        beta_cov=beta_cov,
        beta_se=np.sqrt(np.diag(beta_cov)),
        sigma_u=float(sigma_u * y_scale),
        var_log_sigma=var_log_sigma,
        scaled=_ScaledProblem(
            X_scaled, y_scaled, D_scaled, beta_hat_scaled, beta_cov_scaled, sigma_u
        ),
        y_scale=float(y_scale),
    )


def _eblups(fit):
    """EBLUPs and Prasad-Rao MSEs, in the caller's units.

    Both are invariant to how the design is parametrised, so they are computed on
    the centred, scaled problem: in the caller's units x_iᵀ·Cov(beta)·x_i cancels
    catastrophically when a covariate's mean is large against its spread.
    """
    scaled = fit.scaled
    est, mse, _g1, _g2, _g3 = estimate_mse_prasad_rao(
        scaled.X, scaled.y, scaled.D, scaled.beta_hat, scaled.sigma_u**2, scaled.beta_cov,
        fit.method,
    )
    return est * fit.y_scale, mse * fit.y_scale**2


def _bootstrap_mse(fit, B, rng_key):
    """Parametric-bootstrap MSE, run on the scaled problem and returned in the caller's units."""
    from orvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

    scaled = fit.scaled
    mse_boot_scaled = mse_bootstrap_area_fh(
        X=scaled.X,
        D=scaled.D,
        beta_hat=scaled.beta_hat,
        sigma_u=float(scaled.sigma_u),
        method=fit.method,
        B=B,
        rng_key=rng_key,
        progress_bar=False,
        run_program=compiled_call,
    )
    mse_final = np.array(mse_boot_scaled) * fit.y_scale**2
    log.info(f"Computed MSE using Parametric Bootstrap (B={B})")
    return mse_final


def _area_random_effect(sigma_u, var_log_sigma):
    # Delta method: Var(sigma_u) ~ sigma_u^2 * Var(log sigma_u).
    var_sigma = sigma_u**2 * var_log_sigma
    se = float(np.sqrt(var_sigma)) if var_sigma > 0 else 0.0
    return RandomEffect(term="Area", dist="Normal", est=float(sigma_u), se=se)


def _fit_statistics(fit, D_vec):
    """Fit statistics from the marginal Gaussian log-likelihood of the direct estimates.

    The same (ML-form) likelihood is reported after a REML fit, so that information
    criteria of REML and ML fits are comparable; k counts the p fixed effects and sigma_u.
    """
    sigma_u2 = fit.sigma_u**2
    # Residuals from the scaled problem: in the caller's units X·beta cancels when
    # a covariate's mean is large against its spread.
    scaled = fit.scaled
    resid = (scaled.y - scaled.X @ scaled.beta_hat) * fit.y_scale
    V_i = sigma_u2 + D_vec
    neg_2_ll = np.sum(np.log(2 * np.pi * V_i) + resid**2 / V_i)
    N = len(D_vec)
    return _results.fit_statistics(
        method=fit.method,
        n_obs=N,
        n_areas=N,
        sigma_u=fit.sigma_u,
        sigma_e=0.0,
        neg_2_ll=neg_2_ll,
        n_params=len(fit.beta_hat) + 1,
        icc=np.mean(sigma_u2 / V_i),
    )
