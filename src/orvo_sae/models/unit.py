import logging
from typing import Callable, Literal, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError

from orvo import RE, Feature, ModelError, RandomState, seed_from_random_state

from orvo_sae.core import options
from orvo_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats
from orvo_sae.core.enumerations import Indicator
from orvo_sae.core.utils import resolve_model_features, size_buckets, sort_predictions
from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from orvo_sae.kernels.mse.bootstrap_unit import INDICATOR_REGISTRY, mse_bootstrap_bhf, mse_bootstrap_ebp
from orvo_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml
from orvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded
from orvo_sae.kernels.transformations.boxcox import boxcox_transform
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
_LABEL = "_orvo_sae_area_label"


def _standardize_area_col(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Robustly standardizes area ID column."""
    # 7, 7.0, "007" and " 7 " name one area whichever frame or dtype they come from.
    # The ".0" is removed before the leading zeros, so "007.0" ends as "7".
    return lf.with_columns(
        pl.col(col)
        .cast(pl.Utf8)
        .str.strip_chars()
        .str.replace(r"\.0$", "")
        .str.replace(r"^0+(\d)", "${1}")
    )


def _area_labels(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Map each standardized area id back to the caller's value, in the caller's dtype."""
    # Distinct values first, so standardising and deduplicating touch one row per area.
    distinct = lf.select(pl.col(col).unique().sort(nulls_last=False)).with_columns(pl.col(col).alias(_LABEL))
    return _standardize_area_col(distinct, col).unique(subset=col, keep="first", maintain_order=True)


def _label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[_LABEL].to_list()))


class _PaddedSample(NamedTuple):
    """The sample's design rows, one zero-padded block per sample area that the
    population also holds, in the sorted order of the standardised identifiers."""

    X: np.ndarray  # (blocks, largest sample area, columns), float64
    mask: np.ndarray  # (blocks, largest sample area): 1.0 real unit, 0.0 padding
    area_idx_in_pop: np.ndarray  # population index of each block's area


def _padded_sample(
    df_sample: pl.DataFrame,
    area_col: str,
    feature_names: Sequence[str],
    sample_areas: Sequence[str],
    pop_areas: Sequence[str],
    intercept: bool = True,
) -> _PaddedSample:
    """Lay the sample out for the unit-level bootstraps.

    `sample_areas` are the sorted standardised sample identifiers and `pop_areas` the
    sorted population ones; a sample area missing from the population gets no block.
    Real rows are [1.0, covariates] with an intercept, the covariates alone without.
    """
    pop_area_map = {a: i for i, a in enumerate(pop_areas)}
    valid = [a for a in sample_areas if a in pop_area_map]
    groups = df_sample.partition_by(area_col, as_dict=True, maintain_order=True)
    n_features = len(feature_names)
    matrices = []
    for a in valid:
        group = groups.get((a,))
        if group is None:
            matrices.append(np.zeros((0, n_features)))
        else:
            matrices.append(group.select(feature_names).to_numpy().astype(np.float64, copy=False))
    max_n = max((m.shape[0] for m in matrices), default=0)
    n_cols = n_features + (1 if intercept else 0)
    X = np.zeros((len(valid), max_n, n_cols))
    mask = np.zeros((len(valid), max_n))
    for i, m in enumerate(matrices):
        ct = m.shape[0]
        if ct == 0:
            continue
        X[i, :ct] = np.column_stack([np.ones(ct), m]) if intercept else m
        mask[i, :ct] = 1.0
    area_idx = np.array([pop_area_map[a] for a in valid], dtype=np.int64)
    return _PaddedSample(X, mask, area_idx)


# Normal quantile of the reported 95% intervals.
_Z95 = 1.96
# Seeds drawn when the caller gives no random state lie in [0, 2**30).
_SEED_BOUND = 1073741824


def _rng_key(rstate):
    """One JAX key per fit: an int is the seed itself, None draws one from NumPy's
    global generator, any other random state goes through the parent package."""
    if rstate is None:
        seed = np.random.randint(0, _SEED_BOUND)
    elif isinstance(rstate, int):
        seed = rstate
    else:
        seed = seed_from_random_state(rstate)
    return jax.random.PRNGKey(seed)


def _prediction_rows(pop_areas, area_label, estimates: dict, mses: dict) -> list:
    """One `SAEPred` per population area and indicator, area-major, indicators in the
    order of `estimates`; symmetric normal intervals on the indicator's own scale."""
    rows = []
    for i, area_name in enumerate(pop_areas):
        for name, est in estimates.items():
            val = float(est[i])
            mse_val = float(mses[name][i])
            rmse = np.sqrt(mse_val)
            rows.append(
                SAEPred(
                    area=area_label[area_name],
                    indicator=name,
                    pred=val,
                    mse=mse_val,
                    # Signed on purpose: a zero or negative estimate has no meaningful CV.
                    cv=float(rmse / val) if val > 0 else 0.0,
                    lci=float(val - _Z95 * rmse),
                    uci=float(val + _Z95 * rmse),
                )
            )
    return rows


def _fixed_effect_rows(names, beta_hat, beta_se) -> list:
    """z-tests of the fixed effects; p-values from the normal survival function, which
    keeps its precision far into the tail where 1 - cdf rounds to 0."""
    from scipy.special import ndtr

    rows = []
    for name, b, s in zip(names, beta_hat, beta_se):
        z = b / s if s > 0 else 0.0
        rows.append(
            FixedEffect(
                term=name,
                est=float(b),
                se=float(s),
                t_score=float(z),
                p_value=float(2.0 * ndtr(-abs(z))) if s > 0 else 1.0,
                lci=float(b - _Z95 * s),
                uci=float(b + _Z95 * s),
            )
        )
    return rows


class UnitLevel:
    """Unit-level small area estimation on survey microdata: the Battese-Harter-Fuller
    nested-error EBLUP (`eblup`) and the Molina-Rao empirical best predictor (`ebp`).

    The model holds the microdata only (one row per sampled unit with the outcome,
    the covariates and an area identifier). The population frame, a census or one row
    per area with covariate means, belongs to one estimation and is passed to each fit
    as ``pop_data``.

    A survey ``orvo.Sample`` is not accepted: the nested-error model is unweighted, so
    a sample's design would have no role in the fit. Pass its ``.data`` instead.
    """

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame) -> None:
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
                "To start from a orvo.Sample, pass its `.data`."
            )
        self._data: pl.LazyFrame = data.lazy()
        self.fitted: SAEResults | None = None

    def eblup(
        self,
        y: str,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        pop_size: str | None = None,
        method: Literal["reml", "ml"] = "reml",
        intercept: bool = True,
        mse: Literal["analytical", "bootstrap"] = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 1e-4,
        max_iter: int = 100,
    ) -> SAEResults:
        """Empirical Best Linear Unbiased Predictor (EBLUP) for Unit-Level Models (BHF)."""
        raise NotImplementedError

    def ebp(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        transformation: Literal["boxcox", "log", "none"] = "boxcox",
        boxcox_param: float | None = None,
        boxcox_bounds: tuple[float, float] = (-2.0, 2.0),
        transform_shift: float = 0.0,
        indicators: str | Indicator | Callable | Sequence[str | Indicator | Callable] = (
            Indicator.POVERTY_HEADCOUNT,
            Indicator.POVERTY_GAP,
        ),
        threshold: float | Callable[[np.ndarray], float],
        n_mc: int = 200,
        n_reps: int = 100,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        max_iter: int = 100,
        tol: float = 1e-4,
    ) -> SAEResults:
        raise NotImplementedError
