"""Area-level small area estimation: the Fay-Herriot model.

For area i the direct estimate is y_i = x_i'beta + u_i + e_i, with u_i ~ N(0, sigma_u^2)
and e_i ~ N(0, D_i), D_i known. `AreaLevel.fh` fits beta and sigma_u by REML or ML and
returns the EBLUPs with Prasad-Rao or parametric-bootstrap MSEs.
"""

import logging
from typing import Literal, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError

from orvo import RE, Feature, ModelError, RandomState, seed_from_random_state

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
from orvo_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats
from orvo_sae.core.utils import resolve_model_features, sort_predictions
from orvo_sae.kernels import estimate_mse_prasad_rao, fit_fay_herriot_ml, fit_fay_herriot_reml

log = logging.getLogger(__name__)

# Normal quantile of the reported 95% intervals, fixed so results do not depend on a
# run-time quantile computation.
_Z95 = 1.96
# Seeds drawn when the caller gives no random state lie in [0, 2**30).
_SEED_BOUND = 1073741824
# A covariate whose spread is at most this is left unscaled rather than blown up.
_MIN_COLUMN_STD = 1e-8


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
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. "
                "To start from a orvo.Sample, aggregate it first with "
                "sample.estimation.<statistic>(y=..., by=<area>) and pass the result."
            )
        self._data: pl.LazyFrame = data.lazy()
        self.fitted: SAEResults | None = None

    def fh(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        variance: str,
        method: Literal["reml", "ml"] = "reml",
        mse: Literal["analytical", "bootstrap"] = "analytical",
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
        "reml" or "ml"; ``mse`` is "analytical" (Prasad-Rao) or "bootstrap"
        (parametric bootstrap with ``n_reps`` replicates seeded from ``rstate``).
        """
        area_col = area.name if hasattr(area, "name") else str(area)
        # Options are checked before any data is read, so a typo fails fast.
        method = options.normalize(method, options.METHOD, "method")
        mse = options.normalize(mse, options.MSE, "mse")
        return self._fit_fh_core(
            df_lazy=self._data,
            y=y,
            x=x,
            variance=variance,
            area_id_col=area_col,
            method=method,
            mse_method=mse,
            B=n_reps,
            drop_nulls=drop_nulls,
            random_state=rstate,
            tol=tol,
            max_iter=max_iter,
        )

    def _fit_fh_core(
        self,
        df_lazy,
        y,
        x,
        variance,
        area_id_col,
        method,
        mse_method,
        B,
        drop_nulls,
        random_state,
        tol,
        max_iter,
    ) -> SAEResults:
        from scipy import stats

        feature_exprs, feature_names = resolve_model_features(x, df_lazy)
        df_clean = _collect_area_frame(
            df_lazy, area_id_col, y, feature_exprs, variance, drop_nulls
        )
        y_vec, D_vec, area_ids, X_mat = _area_arrays(
            df_clean, area_id_col, y, feature_names, variance
        )
        final_feature_names = ["Intercept", *feature_names]

        fit = _estimate(X_mat, y_vec, D_vec, method, tol, max_iter)
        sigma_u2 = fit.sigma_u**2

        est, mse_pr, _g1, _g2, _g3 = estimate_mse_prasad_rao(
            X_mat, y_vec, D_vec, fit.beta_hat, sigma_u2, fit.beta_cov, fit.method
        )
        mse_final = mse_pr
        if mse_method.lower() == "bootstrap":
            mse_final = _bootstrap_mse(fit, B, random_state)

        fixed_effects = _fixed_effect_rows(
            stats, final_feature_names, fit.beta_hat, fit.beta_se
        )
        random_effects = _area_random_effect(fit.sigma_u, fit.var_log_sigma)
        predictions = _prediction_rows(area_ids, est, mse_final)
        stats_obj = _fit_statistics(
            fit.method, y_vec, D_vec, X_mat, fit.beta_hat, fit.sigma_u
        )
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


class _FayHerriotFit(NamedTuple):
    """Estimates of one fit, in the caller's units and in the scaled units the
    optimiser worked in (the bootstrap reruns the scaled problem)."""

    method: str
    beta_hat: np.ndarray
    beta_cov: np.ndarray
    beta_se: np.ndarray
    sigma_u: float
    var_log_sigma: np.floating
    X_scaled: np.ndarray
    D_scaled: np.ndarray
    beta_hat_scaled: np.ndarray
    sigma_u_scaled: float
    y_scale: float


def _collect_area_frame(df_lazy, area_id_col, y, feature_exprs, variance, drop_nulls):
    """Select the model's columns and collect them: the one read of the caller's data."""
    try:
        query = df_lazy.select(
            [pl.col(area_id_col), pl.col(y), *feature_exprs, pl.col(variance)]
        )
        if drop_nulls:
            query = query.drop_nulls()
        df_clean = query.collect()
    except ColumnNotFoundError as exc:
        # Raised inside the handler so the Polars error, which names the valid
        # columns, stays attached as context.
        raise ModelError(title="Missing columns", detail=str(exc), code="MISSING_COLUMN")
    if df_clean.height == 0:
        raise ModelError(title="Empty dataset", detail="Dataset empty.")
    return df_clean


def _area_arrays(df_clean, area_id_col, y, feature_names, variance):
    """Outcome, variances, area labels and the design with its intercept column first."""
    n_areas = df_clean.height
    y_vec = df_clean[y].to_numpy()
    D_vec = df_clean[variance].to_numpy()
    area_ids = df_clean[area_id_col].to_list()
    if feature_names:
        X_raw = df_clean.select(feature_names).to_numpy()
    else:
        # A zero-width frame reports height 0, so an intercept-only model would get a
        # design with no rows; its covariate block is (N, 0) instead.
        X_raw = np.empty((n_areas, 0))
    X_mat = np.column_stack((np.ones(n_areas), X_raw))
    return y_vec, D_vec, area_ids, X_mat


def _estimate(X_mat, y_vec, D_vec, method, tol, max_iter):
    """Fit on data scaled to order one, then bring the estimates back.

    Dividing y by its spread and each covariate by its own (no centring) leaves the
    model unchanged: beta_j scales by y_scale / s_j, sigma_u by y_scale, and log sigma_u
    only shifts, so its variance is the same in both units.
    """
    y_scale = np.std(y_vec)
    if y_scale == 0:
        y_scale = 1.0
    y_scaled = y_vec / y_scale
    D_scaled = D_vec / y_scale**2

    p = X_mat.shape[1]
    X_scales = np.ones(p)
    X_mat_scaled = X_mat.copy()
    for j in range(1, p):
        std_x = np.std(X_mat[:, j])
        if std_x > _MIN_COLUMN_STD:
            X_scales[j] = std_x
            X_mat_scaled[:, j] = X_mat[:, j] / std_x

    # Only the last element (log sigma_u) seeds the search: sigma_u starts at one
    # spread of y.
    init_params = jnp.zeros(p + 1)
    method_upper = method.upper().strip()
    if method_upper == "REML":
        fit_func = fit_fay_herriot_reml
    elif method_upper == "ML":
        fit_func = fit_fay_herriot_ml
    else:
        raise ValueError("Unknown method.")

    opt_result = fit_func(
        init_params,
        jnp.array(X_mat_scaled),
        jnp.array(y_scaled),
        jnp.array(D_scaled),
        tol=tol,
        max_iter=max_iter,
    )
    if not opt_result.success:
        raise ModelError(title="Optimization failed", detail="BFGS optimizer did not converge.")

    params = np.array(opt_result.params)
    beta_hat_scaled = params[:-1]
    sigma_u_scaled = float(np.exp(params[-1]))
    beta_hat = beta_hat_scaled / X_scales * y_scale

    # The fitter's covariance of (beta, log sigma_u), block diagonal.
    cov_scaled = np.array(opt_result.hessian_inv)
    T = np.diag(y_scale / X_scales)
    beta_cov = T @ cov_scaled[:p, :p] @ T

    return _FayHerriotFit(
        method=method_upper,
        beta_hat=beta_hat,
        beta_cov=beta_cov,
        beta_se=np.sqrt(np.diag(beta_cov)),
        sigma_u=float(sigma_u_scaled * y_scale),
        var_log_sigma=cov_scaled[p, p],
        X_scaled=X_mat_scaled,
        D_scaled=D_scaled,
        beta_hat_scaled=beta_hat_scaled,
        sigma_u_scaled=sigma_u_scaled,
        y_scale=y_scale,
    )


def _bootstrap_mse(fit, B, random_state):
    """Parametric-bootstrap MSE, run on the scaled problem and returned in the caller's units."""
    from orvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

    if random_state is None:
        seed_val = np.random.randint(0, _SEED_BOUND)
    else:
        seed_val = seed_from_random_state(random_state)
    rng_key = jax.random.PRNGKey(seed_val)
    mse_boot_scaled = mse_bootstrap_area_fh(
        X=jnp.array(fit.X_scaled),
        D=jnp.array(fit.D_scaled),
        beta_hat=jnp.array(fit.beta_hat_scaled),
        sigma_u=fit.sigma_u_scaled,
        method=fit.method,
        B=B,
        rng_key=rng_key,
        progress_bar=False,
    )
    mse_final = np.array(mse_boot_scaled) * fit.y_scale**2
    log.info(f"Computed MSE using Parametric Bootstrap (B={B})")
    return mse_final


def _fixed_effect_rows(stats, names, beta_hat, beta_se):
    """One coefficient row per design column: Wald z, two-sided normal p, 95% interval."""
    rows = []
    for i, term in enumerate(names):
        val, se = beta_hat[i], beta_se[i]
        # A zero or NaN standard error gives no test rather than an infinite z.
        z = val / se if se > 0 else 0
        rows.append(
            FixedEffect(
                term=term,
                est=float(val),
                se=float(se),
                t_score=float(z),
                p_value=float(2 * (1 - stats.norm.cdf(abs(z)))),
                lci=float(val - _Z95 * se),
                uci=float(val + _Z95 * se),
            )
        )
    return rows


def _area_random_effect(sigma_u, var_log_sigma):
    # Delta method: Var(sigma_u) ~ sigma_u^2 * Var(log sigma_u).
    var_sigma = sigma_u**2 * var_log_sigma
    se = float(np.sqrt(var_sigma)) if var_sigma > 0 else 0.0
    return RandomEffect(term="Area", dist="Normal", est=float(sigma_u), se=se)


def _prediction_rows(area_ids, est, mse_final):
    """One prediction per area in row order; a negative MSE yields NaN spreads, not an error."""
    with np.errstate(invalid="ignore"):
        rmse_all = np.sqrt(np.asarray(mse_final, dtype=float))
    rows = []
    for i, label in enumerate(area_ids):
        val = float(est[i])
        m = float(mse_final[i])
        rmse = rmse_all[i]
        # The sign of the estimate carries over into the coefficient of variation.
        cv = float(rmse / val) if val != 0 else 0.0
        rows.append(
            SAEPred(
                area=label,
                pred=val,
                mse=m,
                cv=cv,
                lci=float(val - _Z95 * rmse),
                uci=float(val + _Z95 * rmse),
            )
        )
    return rows


def _fit_statistics(method, y_vec, D_vec, X_mat, beta_hat, sigma_u):
    """Fit statistics from the marginal Gaussian log-likelihood of the direct estimates.

    The same (ML-form) likelihood is reported after a REML fit, so that information
    criteria of REML and ML fits are comparable; k counts the p fixed effects and sigma_u.
    """
    sigma_u2 = sigma_u**2
    resid = y_vec - X_mat @ beta_hat
    V_i = sigma_u2 + D_vec
    ll_final = -0.5 * np.sum(np.log(2 * np.pi * V_i) + resid**2 / V_i)
    N = len(y_vec)
    k = len(beta_hat) + 1
    return SAEStats(
        method=method,
        n_obs=N,
        n_areas=N,
        sigma_u=float(sigma_u),
        sigma_e=0.0,
        log_likelihood=float(ll_final),
        aic=float(-2 * ll_final + 2 * k),
        bic=float(-2 * ll_final + k * np.log(N)),
        kic=float(-2 * ll_final + 3 * k),
        icc=float(np.mean(sigma_u2 / V_i)),
    )
