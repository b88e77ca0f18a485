from collections import namedtuple

import numpy as np
import pytest
from scipy import stats

import jax.numpy as jnp

from orvo_sae.kernels.transformations import estimation
from orvo_sae.kernels.transformations.boxcox import (
    TRANSFORMS,
    boxcox_log_jacobian,
    boxcox_parameter_bound,
    boxcox_transform,
    inverse_boxcox_transform,
    inverse_transform,
)
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda

Y = np.array([0.05, 0.7, 1.0, 2.5, 13.0, 240.0])


@pytest.mark.parametrize("lmbda", [0.3, -0.7, 1.0, 2.0, 2e-4, 5e-5, 0.0, -5e-7])
def test_forward_matches_scipy_and_inverse_round_trips(lmbda):
    # Below |λ| = 1e-4 the logarithm branch is used.
    expected = np.log(Y) if abs(lmbda) < 1e-4 else stats.boxcox(Y, lmbda)
    y_trans = boxcox_transform(jnp.asarray(Y), lmbda)
    np.testing.assert_allclose(y_trans, expected, rtol=1e-9)
    np.testing.assert_allclose(boxcox_transform(y_trans, lmbda, inverse=True), Y, rtol=1e-7)
    np.testing.assert_allclose(inverse_transform(y_trans, lmbda, "boxcox"), Y, rtol=1e-7)
    np.testing.assert_allclose(inverse_boxcox_transform(y_trans, lmbda), Y, rtol=1e-7)


def test_guards_clamp_outcomes_and_give_nan_for_a_non_positive_base():
    forward = boxcox_transform(jnp.array([0.0, -3.0, 1e-6]), 0.5)
    np.testing.assert_allclose(forward, (np.sqrt(1e-6) - 1.0) / 0.5, rtol=1e-12)
    # λ·y + 1 ≤ 0 has no real inverse.
    inverse = np.asarray(boxcox_transform(jnp.array([-2.0, -4.0, 1.0]), 0.5, inverse=True))
    assert np.isnan(inverse[:2]).all()
    assert inverse[2] == pytest.approx(1.5**2)


@pytest.mark.parametrize("dtype", [jnp.float64, jnp.float32])
def test_inverse_of_a_non_positive_base_lies_above_every_outcome_for_a_negative_lambda(dtype):
    # The forward transform of any y > 0 is below -1/λ: λ·y + 1 ≤ 0 is beyond every finite outcome.
    inverse = np.asarray(inverse_transform(jnp.array([2.0, 4.0, 1.0], dtype), -0.5, "boxcox"))
    assert np.isposinf(inverse[:2]).all()
    assert inverse[2] == pytest.approx(0.5**-2.0, rel=1e-6)


@pytest.mark.parametrize(
    "y, bound",
    [
        ([0.5, 3.0, 100.0], 88.0 / np.log(100.0)),
        ([0.004, 0.5], 88.0 / np.log(250.0)),
        # Floored at 1e-6, as the transform floors them.
        ([1e-12, 2.0], 88.0 / np.log(1e6)),
        ([1.0, 1.0], np.inf),
    ],
)
def test_parameter_bound_keeps_every_power_within_the_limit(y, bound):
    found = boxcox_parameter_bound(np.array(y), 88.0)
    assert found == pytest.approx(bound, rel=1e-12)
    if np.isfinite(found):
        powers = np.maximum(y, 1e-6)[:, None] ** np.array([found, -found])
        assert np.all(np.abs(np.log(powers)) <= 88.0 * (1 + 1e-12))
        assert np.max(np.abs(np.log(powers))) == pytest.approx(88.0, rel=1e-12)


def test_float32_stays_float32():
    y32 = jnp.asarray(Y, jnp.float32)
    assert boxcox_transform(y32, jnp.float32(0.3)).dtype == jnp.float32
    assert inverse_transform(y32, jnp.float32(0.3), "boxcox").dtype == jnp.float32


@pytest.mark.parametrize(
    "kind, expected",
    [("log", np.exp(Y)), ("none", Y), ("boxcox", (0.5 * Y + 1.0) ** 2)],
)
def test_inverse_transform_dispatches_on_kind(kind, expected):
    np.testing.assert_allclose(inverse_transform(jnp.asarray(Y), 0.5, kind), expected, rtol=1e-12)


@pytest.mark.parametrize("kind", ["sqrt", "Log", "BOXCOX", ""])
def test_unknown_kind_is_rejected_with_the_known_kinds(kind):
    with pytest.raises(ValueError) as excinfo:
        inverse_transform(jnp.asarray(Y), 0.0, kind)
    assert excinfo.value.args[0] == f"unknown transformation {kind!r}; expected one of {TRANSFORMS}"
    assert TRANSFORMS == ("boxcox", "log", "none")


@pytest.mark.parametrize("lmbda", [0.3, 1.0, -1.2])
def test_log_jacobian(lmbda):
    y = np.array([0.0, 0.5, 2.0, 9.0])
    expected = (lmbda - 1.0) * np.log(np.maximum(y, 1e-6)).sum()
    assert float(boxcox_log_jacobian(jnp.asarray(y), lmbda)) == pytest.approx(expected, rel=1e-12)


_Fit = namedtuple("_Fit", "params hessian_inv fun success message")


def _with_fit(monkeypatch, fit):
    """The search's profile program, run eagerly with `fit` (a stand-in for the REML
    fit of the standardised transform) in place of the fit."""

    def profile(lmbda, X_mat, y_raw, area_indices, *, n_areas, tol, max_iter):
        z = boxcox_transform(jnp.asarray(y_raw), lmbda)
        s = jnp.std(z)
        s = jnp.where(s > 1e-09, s, 1.0)
        result = fit(None, X_mat, (z - jnp.mean(z)) / s)
        ll = -0.5 * result.fun - len(y_raw) * jnp.log(s)
        return result.success, ll + boxcox_log_jacobian(jnp.asarray(y_raw), lmbda)

    monkeypatch.setattr(estimation, "boxcox_profile", profile)


def test_constant_reml_criterion_leaves_the_classical_boxcox_profile(monkeypatch):
    # With the model fit contributing a constant, what remains is the profile of
    # an iid normal sample: -n·log s(λ) + (λ - 1)·Σ log y, maximised by SciPy's
    # Box-Cox MLE. This checks the scale and Jacobian terms independently.
    rng = np.random.default_rng(4)
    y = rng.lognormal(1.0, 0.6, size=200)
    _with_fit(monkeypatch, lambda *a, **k: _Fit(None, None, 17.0, True, 0))
    lam = estimate_boxcox_lambda(np.ones((200, 1)), y, np.zeros(200, int), 1)
    assert lam == pytest.approx(stats.boxcox_normmax(y, method="mle"), abs=3e-3)


def test_search_stays_in_interval_when_every_fit_fails(monkeypatch):
    _with_fit(monkeypatch, lambda *a, **k: _Fit(None, None, 0.0, False, 1))
    y = np.linspace(1.0, 5.0, 20)
    lam = estimate_boxcox_lambda(np.ones((20, 1)), y, np.zeros(20, int), 1, interval=(-0.5, 0.8))
    assert -0.5 <= lam <= 0.8


def _skewness(z):
    return float(jnp.mean(jnp.asarray(z) ** 3))


@pytest.mark.parametrize(
    "success, fun",
    [
        (False, -1e30),  # a failed fit whose criterion would look best
        (False, np.nan),
        (False, -np.inf),
        (True, -np.inf),  # a criterion no fit can reach is no success
        (True, np.nan),
    ],
)
def test_a_failed_fit_steers_the_search_away(monkeypatch, success, fun):
    # The fit fails for every parameter that leaves the standardised transform
    # nearly symmetric: the region around the classical optimum. The search must
    # end at the best parameter outside it, on the region's edge.
    rng = np.random.default_rng(4)
    y = rng.lognormal(1.0, 0.6, size=200)
    bound = 0.5

    def fit(init_params, X, z, *args, **kwargs):
        if abs(_skewness(z)) < bound:
            return _Fit(None, None, fun, success, 1)
        return _Fit(None, None, 17.0, True, 0)

    _with_fit(monkeypatch, fit)
    lam = estimate_boxcox_lambda(np.ones((200, 1)), y, np.zeros(200, int), 1)
    assert -2.0 <= lam <= 2.0
    # Inside the region the profile would peak at about 0.1 (skewness 0).
    z = stats.boxcox(y, lam)
    assert bound <= abs(_skewness((z - z.mean()) / z.std())) < bound + 0.01


def test_profile_reml_recovers_a_known_lambda():
    lam_true, m, n = 0.3, 30, 20
    rng = np.random.default_rng(0)
    area = np.repeat(np.arange(m), n)
    x = rng.normal(size=m * n)
    y_star = 3.0 + x + rng.normal(0.0, 0.3, m)[area] + rng.normal(0.0, 0.5, m * n)
    y = (lam_true * y_star + 1.0) ** (1.0 / lam_true)
    X = np.column_stack([np.ones(m * n), (x - x.mean()) / (x.std() + 1e-6)])
    lam = estimate_boxcox_lambda(X, y, area, m)
    # Over seeds the estimate spreads by about 0.02 around the truth.
    assert lam == pytest.approx(lam_true, abs=0.08)
