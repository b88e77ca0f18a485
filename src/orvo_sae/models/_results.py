"""Result assembly shared by the area-level and unit-level fits: the seed of a fit's
random numbers, prediction rows, fixed-effect rows and fit statistics."""

from typing import Any, Callable, Mapping, Sequence

import numpy as np

from orvo import seed_from_random_state

from orvo_sae.core.containers import FixedEffect, SAEPred, SAEStats
from orvo_sae.core.utils import seed_key, two_sided_p_value
from orvo_sae.kernels.transformations.boxcox import Transformation
from orvo_sae.models import _inputs

# Normal quantile of the reported 95% intervals, fixed so results do not depend on a
# run-time quantile computation.
Z95 = 1.96
# Seeds drawn when the caller gives no random state lie in [0, 2**30).
SEED_BOUND = 1073741824


def rng_key(rstate, *, int_is_seed: bool = True, used: bool = True):
    """One JAX key per fit: None draws a seed from NumPy's global generator, any other
    random state goes through the parent package. With `int_is_seed` a Python int
    is the seed itself without that detour, as the unit-level fits have always read
    it; the area-level fit hands ints to the parent package too. A bool is no seed.

    The fits derive it with their argument checks, before any data is read, so that
    a random state of a kind the package does not take, or a seed out of range,
    fails fast. Nothing else in a fit draws from NumPy's global generator, so where
    the seed is drawn does not change it. A fit that draws nothing (`used` false)
    only has `rstate` checked and gets None: no generator of the caller's advances."""
    _inputs.check_seed(rstate)
    if not used:
        return None
    if rstate is None:
        seed = np.random.randint(0, SEED_BOUND)
    elif int_is_seed and isinstance(rstate, int):
        seed = rstate
    else:
        seed = seed_from_random_state(rstate)
    _inputs.check_seed(rstate, seed)
    return seed_key(seed)


def signed_cv(val: float, rmse: float, mse: float) -> float:
    """The sign of the estimate carries over into the coefficient of variation."""
    return float(rmse / val) if val != 0 else 0.0


def positive_cv(val: float, rmse: float, mse: float) -> float:
    """A zero or negative estimate has no meaningful CV (0.0); an MSE that was not
    computed (NaN) leaves the CV unknown."""
    return float(rmse / val) if val > 0 or np.isnan(mse) else 0.0


def prediction_rows(
    labels: Sequence[Any],
    estimates: Mapping[str, Any],
    mses: Mapping[str, Any],
    names: Sequence[str] | None = None,
    *,
    cv: Callable[[float, float, float], float],
) -> list:
    """One `SAEPred` per area (in the order of `labels`) and indicator, area-major,
    indicators in the order of `names` (default: of `estimates`; a name listed twice
    gives two rows); symmetric normal intervals on the indicator's own scale. A
    negative MSE yields NaN spreads, not an error."""
    names = list(estimates if names is None else names)
    rows = []
    # An infinite estimate or MSE (a Box-Cox draw beyond the domain) gives NaN there
    # too, which the fit has already warned of in its own words.
    with np.errstate(invalid="ignore"):
        rmses = {name: np.sqrt(np.asarray(mses[name], dtype=float)) for name in set(names)}
        for i, label in enumerate(labels):
            for name in names:
                val = float(estimates[name][i])
                mse_val = float(mses[name][i])
                rmse = rmses[name][i]
                rows.append(
                    SAEPred(
                        area=label,
                        indicator=name,
                        pred=val,
                        mse=mse_val,
                        cv=cv(val, rmse, mse_val),
                        lci=float(val - Z95 * rmse),
                        uci=float(val + Z95 * rmse),
                    )
                )
    return rows


def fixed_effect_rows(names: Sequence[str], beta_hat, beta_se) -> list:
    """One coefficient row per design column: Wald z, two-sided normal p, 95% interval."""
    rows = []
    for name, b, s in zip(names, beta_hat, beta_se):
        # A zero or NaN standard error gives no test (z = 0, p = 1) rather than an infinite z.
        z = b / s if s > 0 else 0.0
        rows.append(
            FixedEffect(
                term=name,
                est=float(b),
                se=float(s),
                t_score=float(z),
                p_value=float(two_sided_p_value(z)),
                lci=float(b - Z95 * s),
                uci=float(b + Z95 * s),
            )
        )
    return rows


def two_pi_term(method: str, n_obs: int, p: int) -> float:
    """The 2*pi term of -2 log-likelihood that the kernels leave out: the restricted
    likelihood of REML counts n - p error contrasts, ML all n units."""
    return (n_obs - p if method == "REML" else n_obs) * np.log(2.0 * np.pi)


def fit_statistics(
    *,
    method: str,
    n_obs: int,
    n_areas: int,
    sigma_u: float,
    sigma_e: float,
    neg_2_ll: float,
    n_params: int,
    icc: float,
    scale: Transformation | None = None,
) -> SAEStats:
    """The log-likelihood and the information criteria AIC, BIC (n_obs observations)
    and KIC from -2 log-likelihood (its 2*pi term included) and the number of
    estimated parameters; with `scale`, the transformation of the outcome fitted,
    with its Box-Cox parameter (only Box-Cox has one that plays a part) and shift."""
    return SAEStats(
        method=method,
        n_obs=n_obs,
        n_areas=n_areas,
        sigma_u=float(sigma_u),
        sigma_e=float(sigma_e),
        log_likelihood=float(-0.5 * neg_2_ll),
        aic=float(neg_2_ll + 2 * n_params),
        bic=float(neg_2_ll + n_params * np.log(n_obs)),
        kic=float(neg_2_ll + 3 * n_params),
        icc=float(icc),
        transformation=None if scale is None else scale.kind,
        boxcox_param=float(scale.lmbda) if scale is not None and scale.kind == "boxcox" else None,
        transform_shift=None if scale is None else float(scale.shift),
    )
