# Unit-level small area estimation: `UnitLevel` with its EBLUP and EBP fits. Each fit
# is a short method whose stages live in the private modules of this package:
# `_inputs` (area identifiers, sample and population collection, input checks),
# `_nested_error` (the one fit of the nested-error model), `_eblup` and `_ebp` (what is
# each road's own) and `_results` (result assembly shared with the area-level model).

import logging
from typing import Callable, Sequence

import jax  # noqa: F401
import jax.numpy as jnp  # noqa: F401
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError  # noqa: F401

from orvo import RE, Feature, ModelError, RandomState, seed_from_random_state  # noqa: F401

from orvo_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats  # noqa: F401
from orvo_sae.core.enumerations import Indicator
from orvo_sae.core.utils import Covariates, resolve_model_terms, size_buckets, sort_predictions  # noqa: F401

# The kernels of both fits, importable from this module as they always were; the
# stages call them through their own modules' names.
from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf  # noqa: F401
from orvo_sae.kernels.mse.bootstrap_unit import INDICATOR_REGISTRY, mse_bootstrap_bhf  # noqa: F401
from orvo_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml  # noqa: F401
from orvo_sae.kernels.transformations.boxcox import boxcox_transform  # noqa: F401
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda  # noqa: F401
from orvo_sae.models import _eblup, _ebp, _inputs, _nested_error, _results

# The area-identifier functions through which both fits compare areas, and the
# label column of their label frames.
from orvo_sae.models._inputs import _LABEL, _area_labels, _label_map, _standardize_area_col  # noqa: F401

log = logging.getLogger(__name__)

# Census size groups of the EBP when a caller's own indicator needs padded censuses.
_POP_BUCKETS = 4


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
        self._data: pl.LazyFrame = _inputs.lazy_data(
            data,
            "UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
            "To start from a orvo.Sample, pass its `.data`.",
        )
        self.fitted: SAEResults | None = None

    def eblup(
        self,
        y: str,
        x: Covariates,
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        pop_size: str | None = None,
        method: str = "reml",
        intercept: bool = True,
        mse: str = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 1e-4,
        max_iter: int = 100,
    ) -> SAEResults:
        """Empirical Best Linear Unbiased Predictor (EBLUP) for Unit-Level Models (BHF).

        The nested-error model y = x'beta + u_area + e is fitted to the microdata by
        ``method`` "reml" or "ml", and the mean of every area of ``pop_data`` is
        predicted. ``pop_data`` is either a census (one row per population unit, with
        the area and the covariates) or, when ``pop_size`` names its size column, one
        row per area holding the covariates' area means (for a categorical term, the
        share of the area's units at each of its non-reference levels). Areas of
        ``pop_data`` without sample get the synthetic prediction x'beta.

        ``x``: column names, named terms or categorical terms (``Cat``). A ``Cat``
        always expands to 0/1 columns against its reference level, so with
        ``intercept=False`` a full set of dummies is given as columns of their own.
        Without an intercept, covariates that hold the constant (a column of ones,
        a full set of dummies) give the fit of the intercept form.

        ``drop_nulls=True`` drops the rows of the sample and of ``pop_data`` with a
        null in a column used; otherwise a null in the sample is refused, and a
        census covariate's area mean is taken over its non-null units (the region shares
        of an area are those of its units whose region is known).

        ``mse`` "analytical" is g1 + g2 + 2 g3, with the variances of the variance
        components taken as 2 sigma^4 / df (n - p units, the sample areas) and no
        covariance between them; "bootstrap" is a parametric bootstrap of ``n_reps``
        replicates seeded by ``rstate`` (an integer, a random state, or None for a
        seed drawn from NumPy's global generator). Options are case-insensitive and
        take the aliases of the option tables.
        """
        args = _eblup._eblup_arguments(
            y, x, area, pop_data, pop_size=pop_size, method=method, intercept=intercept, mse=mse, n_reps=n_reps,
            drop_nulls=drop_nulls, rstate=rstate, tol=tol, max_iter=max_iter,
        )
        method, mse_type, area_col = args.method, args.mse, args.columns.area
        rng_key = _results.rng_key(rstate, used=mse_type == "bootstrap")
        _inputs.reject_missing_sample_columns(self._data, args.columns.read, _inputs._EBLUP_TEXTS)
        terms = resolve_model_terms(args.columns.covariates, self._data)
        feature_exprs, feature_names = terms.exprs, terms.names
        _inputs.reject_repeated_columns(area_col, y, terms, pop_size=pop_size)

        sample = _inputs.collect_sample(
            self._data, area_col, y, feature_exprs, drop_nulls, _inputs._EBLUP_TEXTS, intercept=intercept
        )
        n_sample_areas = len(sample.areas)
        # The population is read and checked for every covariate given; the fit and what
        # follows it use those the sample can estimate.
        fitted_names = sample.feature_names
        design = _nested_error.design(sample.y, sample.X, fitted_names, intercept, y)
        _eblup.reject_too_few_units(*design.X_mat_work.shape)
        fit = _nested_error.fit(design, sample.area_idx, n_sample_areas, method, tol, max_iter)

        population = _eblup._eblup_population(
            pop_data, area_col, feature_names, terms.categoricals, pop_size, drop_nulls, sample.repeats,
            fit.coords.census_deviations(fitted_names),
        )
        aligned = _eblup._align_areas(sample, area_col, fitted_names, population, intercept, fit.coords)
        eblup_est = _eblup._eblup_estimates(aligned, fit)
        n_obs = len(sample.y)
        if mse_type == "bootstrap":
            _eblup._check_bootstrap_sizes(population, aligned.n_i)
            layout = _eblup._padded_sample(
                sample.frame,
                area_col,
                fitted_names,
                sample.areas,
                population.pop_areas,
                intercept,
                fit.coords,
            )
            mse_est = _eblup._bootstrap_mse(
                layout, aligned.X_pop_means, population.N_i_for_boot, fit, n_reps, rng_key, intercept
            )
        else:
            mse_est = _eblup._analytical_mse(aligned, fit, n_obs, n_sample_areas)
        return _eblup._eblup_result(
            y, method, mse_type, fit, design.names, n_obs, population, eblup_est, mse_est
        )

    def ebp(
        self,
        y: str,
        *,
        x: Covariates,
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        transformation: str | None = "boxcox",
        boxcox_param: float | None = None,
        boxcox_bounds: tuple[float, float] = (-2.0, 2.0),
        transform_shift: float | None = 0.0,
        indicators: str | Indicator | Callable | Sequence[str | Indicator | Callable] = _ebp.DEFAULT_INDICATORS,
        threshold: float | Callable[[np.ndarray], float],
        n_mc: int = 200,
        n_reps: int = 100,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        max_iter: int = 100,
        tol: float = 1e-4,
    ) -> SAEResults:
        """Empirical best predictor (Molina-Rao) of poverty and inequality indicators.

        The outcome ``y`` plus ``transform_shift`` is transformed ("boxcox", with its
        parameter estimated by profile REML unless ``boxcox_param`` is given; "log";
        or "none") and the nested-error model is fitted to it by REML. For every area
        of the unit-level census ``pop_data``, ``n_mc`` censuses are simulated from
        the conditional distribution given the sample, back-transformed, and each
        indicator is averaged over them. MSEs come from a parametric bootstrap of
        ``n_reps`` replicates (0 skips it: MSE, CV and interval are then NaN, not
        computed). ``threshold`` is the poverty line, a number, or a function of the
        sample outcome that returns it (called as soon as the sample is read, before
        the fit); with the headcount, gap or severity it must be positive.
        ``transformation`` is case-insensitive; None is no transformation ("none"),
        and a ``transform_shift`` of None no shift (0.0). The simulation runs in
        32-bit floats: the Box-Cox parameter is searched only where every power
        (y + transform_shift)**lambda of the sample stays within their range, and a
        ``boxcox_param`` or ``boxcox_bounds`` wholly beyond it is refused. Box-Cox
        raises values of y + transform_shift below 1e-6 to 1e-6: a warning counts
        those of the sample, which should be rescaled.

        ``indicators``: names ("mean", "median", "headcount"/"fgt0", "gap"/"fgt1",
        "severity"/"fgt2", "gini", "qsr"), ``Indicator`` members, or functions
        ``fn(y, mask, N_i, threshold)`` written with JAX operations that return one
        value per area row of the padded outcomes ``y`` (results are named after the
        function); the simulation calls them under ``jax.vmap``, and they are traced
        so, on small shapes, before any data is read, and again on the census's own
        shapes once it is read, before any draw (a function may fail only on one of
        them, say for want of units).
        Unbounded indicators (mean, median, quintile share ratio) are sensitive to
        extreme back-transformed draws, notably under Box-Cox with a small
        parameter; the headcount, gap, severity and Gini are bounded. Estimates of
        the mean, the median or a caller's own indicator that exceed 10 times the
        largest observed outcome are reported in a warning.
        Under Box-Cox with a negative parameter, a draw beyond the transformation's
        domain is an outcome above every finite one: it is +inf in the censuses a
        function sees, not poor, and makes the mean, Gini and quintile share ratio
        of its area infinite or NaN; one warning counts such draws, in the point
        estimates and in the bootstrap, and names the areas whose MSE they leave
        not finite.

        The statistics, fixed effects and random effect of the result describe the
        model of the transformed outcome, whose transformation, Box-Cox parameter
        and shift the statistics name (passed back as ``transformation``,
        ``boxcox_param`` and ``transform_shift``, they reproduce the fit); the
        predictions are on the outcome's scale.
        """
        args = _ebp._ebp_arguments(
            y, x=x, area=area, pop_data=pop_data, transformation=transformation, boxcox_param=boxcox_param,
            boxcox_bounds=boxcox_bounds, transform_shift=transform_shift, indicators=indicators, threshold=threshold,
            n_mc=n_mc, n_reps=n_reps, drop_nulls=drop_nulls, rstate=rstate, max_iter=max_iter, tol=tol,
        )
        area_col, indicator_fns, names = args.columns.area, args.indicator_fns, args.names
        fit_key = _results.rng_key(rstate)
        _inputs.reject_missing_sample_columns(self._data, args.columns.read, _inputs._EBP_TEXTS)
        terms = resolve_model_terms(args.columns.covariates, self._data)
        _inputs.reject_repeated_columns(area_col, y, terms)

        sample = _ebp._ebp_sample(self._data, area_col, y, terms.exprs, drop_nulls)
        z_val = args.line if args.line is not None else _ebp._poverty_line(threshold, indicator_fns, sample.stored_y)
        scale, y_trans = _ebp._ebp_transform(sample, y, args.transformation, boxcox_param, boxcox_bounds, args.shift)
        fit = _ebp._ebp_fit(scale, y_trans, sample, y, tol, max_iter)
        pop_exprs = _ebp._ebp_census_features(pop_data, area_col, terms)
        pop = _ebp._ebp_population(
            pop_data, area_col, pop_exprs, sample.feature_names, drop_nulls, sample.repeats, fit.coords
        )
        _inputs.reject_no_common_areas(sample.areas, pop.areas, area_col, _inputs._EBP_TEXTS)
        groups = _ebp._census_groups(pop, indicator_fns, _POP_BUCKETS)
        _ebp._check_own_indicators_on_census(groups, args.own, bootstrap=n_reps > 0)

        area_effects = _ebp._ebp_area_effects(y_trans, sample, fit, pop.areas)
        simulated, infinite, mse_key = _ebp._ebp_point_estimates(
            fit_key, n_mc, fit, groups, area_effects, z_val, indicator_fns
        )
        estimates = dict(zip(names, simulated))
        _ebp._ebp_check_estimates(estimates, names, indicator_fns, sample.y, args.transformation)
        _ebp._ebp_check_overflow(estimates, infinite, names, indicator_fns, sample, pop)
        mses, boot_infinite = _ebp._ebp_bootstrap_mse(
            mse_key, n_reps, n_mc, fit, sample, pop, groups, z_val, indicator_fns, names
        )
        # One warning for the infinite outcomes of the point estimates and the bootstrap.
        _ebp._ebp_check_draws(infinite, boot_infinite, mses, fit.scale, sample, pop)
        return _ebp._ebp_result(y, fit, sample, pop, estimates, mses, names)
