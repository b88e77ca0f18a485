"""The check for covariates that fix the areas: covariates that, with the intercept,
span the area indicators leave sigma_u nothing to estimate and are refused, naming
them and how many may stay; all others are fitted. Decided as the exact rank decides,
whatever the covariates' units, offsets, row order and layout."""

import warnings

import numpy as np
import polars as pl
import pytest
from oracles import DenseNestedError, spans_the_areas
from orvo import ModelError

from orvo_sae import UnitLevel
from orvo_sae.models._identifiability import reject_area_determining_covariates


def _eblup(sample, pop, **kwargs):
    args = dict(x=["x", "w"], area="area", pop_data=pop)
    args.update(kwargs)
    return UnitLevel(sample).eblup("y", **args)


def _ebp(sample, pop, **kwargs):
    args = dict(x=["x", "w"], area="area", pop_data=pop, transformation="log", indicators=["mean", "headcount"],
                threshold=2.5, n_mc=10, n_reps=0, rstate=3)
    args.update(kwargs)
    return UnitLevel(sample).ebp("y", **args)


ROADS = {"eblup": _eblup, "ebp": _ebp}


def _error(call, *args, **kwargs) -> ModelError:
    with pytest.raises(ModelError) as info:
        call(*args, **kwargs)
    return info.value


def _rows(result, field):
    return np.array([getattr(p, field) for p in result.prediction])


def _three_areas(units):
    """Three areas of `units` units: x varies within areas, z1, z2 and z3 are constant within
    each (three values that separate them), w2 is z2 varied within areas and c is one constant."""
    rng = np.random.default_rng(16)
    area = np.repeat([1, 2, 3], units)
    x = rng.normal(size=area.size)
    z1, z2, z3 = (np.array(v)[area - 1] for v in ([0.3, 1.1, 2.0], [5.0, 1.0, 3.0], [1.0, 1.0, 3.0]))
    y = np.exp(1.0 + 0.3 * x + 0.2 * z1 + rng.normal(0, 0.5, 3)[area - 1] + rng.normal(0, 0.3, area.size))
    sample = pl.DataFrame({"area": area, "x": x, "z1": z1, "z2": z2, "z3": z3, "w2": z2 + rng.normal(size=area.size),
                           "xz1": x + z1, "xz2": x + z2, "c": np.full(area.size, 4.0), "y": y})
    return sample, sample.drop("y")


@pytest.fixture(scope="module")
def three_areas():
    return _three_areas(6)


@pytest.fixture(scope="module")
def three_large_areas():
    """The same covariates in areas of 9,000 units, more than the check reads at once."""
    return _three_areas(9000)


FIXED_AREAS = "and, with the rest of the model, fix the level of each of the 3 sample areas: the fixed effects " \
              "take up every area effect, so sigma_u cannot be estimated."


def _on_both_roads(cases):
    """Each case on the EBLUP and, unless it leaves out the intercept, which the EBP always
    has, on the EBP."""
    return [pytest.param(road, *case[1:], id=f"{road}-{case[0]}")
            for case in cases for road in ROADS if road == "eblup" or not case[2]]


FIXING = [
    ("two", ["z1", "z2"], {}, "z1, z2", "Keep at most 1 of them in x and leave the others out"),
    ("three-beside-x", ["x", "z1", "z2", "z3"], {}, "z1, z2, z3",
     "Keep at most 1 of them in x and leave the others out"),
    ("with-a-combination", ["z1", "xz1", "xz2"], {}, "z1", "Leave it out of x"),
    ("no-intercept", ["z1", "z2", "z3"], dict(intercept=False), "z1, z2, z3",
     "Keep at most 2 of them in x and leave the others out"),
    ("constant-as-intercept", ["c", "z1", "z2"], dict(intercept=False), "z1, z2",
     "Keep at most 1 of them in x and leave the others out"),
    ("combination", ["x", "xz1", "xz2"], {}, None,
     "Leave out the covariates that differ from another one by an amount constant within each area"),
]
FREE = [
    ("one-area-level", ["x", "z1"], {}),
    ("one-varying", ["z1", "w2"], {}),
    ("one-combination", ["x", "xz1"], {}),
    ("no-intercept", ["x", "z1", "z2"], dict(intercept=False)),
]
# Each covariate of x multiplied and shifted in turn by these: what the check decides
# must not depend on the units of the covariates or on an offset of theirs.
RESCALINGS = {
    "scaled-down": ([1e-4], [0.0]),
    "scaled-up": ([1e4], [0.0]),
    "offset": ([1.0], [1e12]),
    "scaled-and-offset": ([1e4], [-1e12]),
    "each-its-own": ([1e-4, 1e4, 1.0, 10.0], [1e8, 1e12, -1e6, 0.0]),
}


def _rescaled(frames, x, rescaling):
    scales, offsets = rescaling
    changes = [pl.col(c) * scales[i % len(scales)] + offsets[i % len(offsets)] for i, c in enumerate(x)]
    return [frame.with_columns(changes) for frame in frames]


def _refusal(x, named, fix):
    what = f"Covariate(s) {named}" if named else f"Combinations of the covariates {', '.join(x)}"
    detail = f"{what} are constant within every sample area {FIXED_AREAS} {fix}, or add sample areas."
    return "Variance components not identifiable", detail


@pytest.mark.parametrize("road, x, options, named, fix", _on_both_roads(FIXING))
def test_covariates_that_fix_every_area_are_refused(three_areas, road, x, options, named, fix):
    err = _error(ROADS[road], *three_areas, x=x, **options)
    assert (err.title, err.detail) == _refusal(x, named, fix)


@pytest.mark.parametrize("road, x, options", _on_both_roads(FREE))
def test_covariates_that_leave_an_area_free_are_fitted_as_before(three_areas, road, x, options):
    sample, census = three_areas
    result = ROADS[road](sample, census, x=x, **options)
    # The fit of the outcome the road models (log y for this EBP) is the exact REML optimum.
    X = sample.select(x).to_numpy()
    X = X if options else np.column_stack([np.ones(sample.height), X])
    y = np.log(sample["y"]) if road == "ebp" else sample["y"]
    sigma_e, sigma_u, beta = DenseNestedError(X, y, sample["area"]).optimum("REML")
    assert sigma_u > 0.5
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-3)
    np.testing.assert_allclose([fe.est for fe in result.fixed_effects], beta, rtol=1e-3)


@pytest.mark.parametrize("rescaling", RESCALINGS.values(), ids=RESCALINGS)
@pytest.mark.parametrize("x, options, named, fix", [case[1:] for case in FIXING], ids=[case[0] for case in FIXING])
def test_rescaled_covariates_that_fix_every_area_are_refused_alike(three_areas, rescaling, x, options, named, fix):
    err = _error(_eblup, *_rescaled(three_areas, x, rescaling), x=x, **options)
    assert (err.title, err.detail) == _refusal(x, named, fix)


@pytest.mark.parametrize("rescaling", RESCALINGS.values(), ids=RESCALINGS)
@pytest.mark.parametrize("x, options", [case[1:] for case in FREE], ids=[case[0] for case in FREE])
def test_rescaled_covariates_that_leave_an_area_free_are_fitted(three_areas, rescaling, x, options):
    sample, census = _rescaled(three_areas, x, rescaling)
    result = _eblup(sample, census, x=x, **options)
    assert len(result.prediction) == 3
    if not any(rescaling[1]):
        # Offsets of 1e12 leave the REML optimum itself to the fit's conditioning; units alone do not.
        X = sample.select(x).to_numpy()
        X = X if options else np.column_stack([np.ones(sample.height), X])
        sigma_e, sigma_u, beta = DenseNestedError(X, sample["y"], sample["area"]).optimum("REML")
        assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-3)


@pytest.mark.parametrize("x, options, named, fix", [case[1:] for case in FIXING], ids=[case[0] for case in FIXING])
def test_covariates_that_fix_every_area_are_refused_in_large_areas(three_large_areas, x, options, named, fix):
    frames = _rescaled(three_large_areas, x, RESCALINGS["each-its-own"])
    err = _error(_eblup, *frames, x=x, **options)
    assert (err.title, err.detail) == _refusal(x, named, fix)


@pytest.mark.parametrize("x, options", [case[1:] for case in FREE], ids=[case[0] for case in FREE])
def test_covariates_that_leave_an_area_free_are_fitted_in_large_areas(three_large_areas, x, options):
    result = _eblup(*_rescaled(three_large_areas, x, RESCALINGS["each-its-own"]), x=x, **options)
    assert len(result.prediction) == 3


def test_the_check_reads_the_units_in_any_order(three_large_areas):
    sample, _ = three_large_areas
    order = np.random.default_rng(3).permutation(sample.height)
    area = sample["area"].to_numpy()[order] - 1
    X = sample.select("x", "xz1", "xz2").to_numpy()[order]
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(X, area, 3, ["x", "xz1", "xz2"], True)
    assert (info.value.title, info.value.detail) == _refusal(["x", "xz1", "xz2"], *FIXING[-1][-2:])
    reject_area_determining_covariates(X[:, :2], area, 3, ["x", "xz1"], True)


@pytest.mark.parametrize("scale", [1e-200, 1e200, 1e-310, 1e-318])
def test_covariates_near_the_limits_of_float64_are_decided_as_at_order_one(three_areas, scale):
    # Their cross-products would leave float64's range.
    sample, _ = three_areas
    area = sample["area"].to_numpy() - 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _, x, options, named, fix in FIXING:
            with pytest.raises(ModelError) as info:
                reject_area_determining_covariates(sample.select(x).to_numpy() * scale, area, 3, x,
                                                   options.get("intercept", True))
            assert (info.value.title, info.value.detail) == _refusal(x, named, fix)
        for _, x, options in FREE:
            reject_area_determining_covariates(sample.select(x).to_numpy() * scale, area, 3, x,
                                               options.get("intercept", True))


def test_a_refused_combination_names_only_the_covariates_in_it(three_areas):
    # w2 and z3 take no part in the combinations x - xz1 and x - xz2 that fix the areas.
    x = ["w2", "x", "xz1", "z3", "xz2"]
    err = _error(_eblup, *three_areas, x=x)
    assert (err.title, err.detail) == _refusal(["x", "xz1", "xz2"], None, FIXING[-1][-1])


# Four areas of 30 units: with an intercept and x, the area-level z0, z1 and z2 fix them all.
_Z = np.array([(1, 3, -3), (2, -3, 3), (2, -2, -2), (1, 2, 1)])


@pytest.mark.parametrize("offset", [0, 10**11, 10**12, 10**13, 10**14])
def test_area_level_covariates_offset_but_stored_exactly_are_refused(offset):
    area = np.repeat(np.arange(4), 30)
    X = np.column_stack([np.random.default_rng(0).normal(size=area.size), _Z[area] + float(offset)])
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(X, area, 4, ["x", "z0", "z1", "z2"], True)
    assert info.value.detail.startswith("Covariate(s) z0, z1, z2 are constant within every sample area")


@pytest.mark.parametrize("difference", [1e-3, 1e-7, 1e-11])
def test_nearly_equal_covariates_beside_an_area_level_one_are_fitted(difference):
    # x2 varies within the areas as x does but for a little more: nothing fixes the third area.
    # (In areas of 40 units: with 6 the REML fit of so collinear a design does not converge.)
    frames = _three_areas(40)
    noise = np.random.default_rng(7).normal(size=frames[0].height)
    sample, census = (frame.with_columns(x2=pl.col("x") + difference * noise) for frame in frames)
    result = _eblup(sample, census, x=["x", "x2", "z1"])
    assert len(result.prediction) == 3 and result.stats.sigma_u > 0


# Rows of one block of the check's pass over the units.
_BLOCK = 4096
_OFFSETS = (0, 10**3, 10**6, 10**9, 10**11, 10**12)


def _integer_design(rng):
    """A small integer design, stored exactly, whose decision the exact rank gives: up to
    15 areas of 2 to 6 units, with or without an intercept; about as many columns
    constant within every area as there are areas, some of them a unit-level column
    plus an area-level one, and some of those off at one or two units; each column
    offset by up to 1e12; rows in any order. Now and then the first area is large and
    a column changes only between its blocks of rows. Returns the design, the areas,
    the intercept and which of these it holds."""
    n_areas = int(rng.integers(2, 16))
    sizes = rng.integers(2, 7, n_areas)
    kinds = set()
    if rng.random() < 0.15:
        sizes[0] = 2 * _BLOCK + int(rng.integers(1, 200))
        kinds.add("large area")
    area = np.repeat(np.arange(n_areas), sizes)
    intercept = bool(rng.random() < 0.6)
    kinds.add("intercept" if intercept else "no intercept")
    units = [rng.integers(-3, 4, area.size) for _ in range(int(rng.integers(1, 3)))]
    columns = list(units)
    for _ in range(max(0, n_areas - intercept - int(rng.integers(-1, 3)))):
        column, kind = rng.integers(-3, 4, n_areas)[area], rng.random()
        if kind > 0.6:
            column = column + units[int(rng.integers(len(units)))]
            kinds.add("combination")
            if kind < 0.75:
                hit = rng.choice(area.size, size=int(rng.integers(1, 3)), replace=False)
                column[hit] += rng.choice([-1, 1], size=len(hit))
                kinds.add("combination off at a few units")
        columns.append(column)
    if "large area" in kinds:
        blocks = np.zeros(area.size, np.int64)
        blocks[_BLOCK : sizes[0]] = 1
        columns.append(blocks)
    offsets = rng.choice(_OFFSETS, len(columns)) * rng.choice([-1, 1], len(columns))
    X = np.column_stack(columns) + offsets
    if np.abs(offsets).max() >= 10**11:
        kinds.add("offset 1e11 or more")
    if "large area" not in kinds and rng.random() < 0.5:
        order = rng.permutation(area.size)
        X, area = X[order], area[order]
        kinds.add("unsorted")
    return X, area, intercept, kinds


def test_the_check_decides_integer_designs_as_their_exact_rank():
    rng = np.random.default_rng(38)
    decided = {}
    for _ in range(150):
        X, area, intercept, kinds = _integer_design(rng)
        n_areas = int(area.max()) + 1
        try:
            reject_area_determining_covariates(X.astype(np.float64), area, n_areas,
                                               [f"x{j}" for j in range(X.shape[1])], intercept)
            refused = False
        except ModelError:
            refused = True
        exact = X.shape[1] + intercept >= n_areas and len(X) > X.shape[1] + intercept and spans_the_areas(
            X, area, intercept)
        assert refused == exact, (kinds, n_areas, X.shape, intercept)
        for kind in kinds:
            decided.setdefault(kind, set()).add(refused)
    # Every kind of design was met, and, but for the rare large area, both refused and fitted.
    assert set(decided) == {"intercept", "no intercept", "combination", "combination off at a few units",
                            "offset 1e11 or more", "unsorted", "large area"}
    assert all(outcomes == {True, False} for kind, outcomes in decided.items() if kind != "large area")


def test_a_covariate_constant_in_the_sample_keeps_its_ridge(three_areas):
    # Beside the intercept it is collinear, not area-determining: fitted as without it.
    sample, census = three_areas
    with_c, without = _eblup(sample, census, x=["x", "c", "z1"]), _eblup(sample, census, x=["x", "z1"])
    assert with_c.stats.sigma_u == pytest.approx(without.stats.sigma_u, rel=1e-5)
    np.testing.assert_allclose(_rows(with_c, "pred"), _rows(without, "pred"), rtol=1e-5)


# Three areas of five units without an intercept: x varies within the areas, z and w are
# area-level and x + z repeats them. z and w reach two dimensions of three: identifiable.
_AREA = np.repeat(np.arange(3), 5)


def _offset_float_design():
    rng = np.random.default_rng(41)
    x, z, w = rng.normal(1000, 10, 15), rng.normal(1000, 1, 3)[_AREA], rng.normal(0, 1, 3)[_AREA]
    return np.column_stack([x, z, x + z, w])


def _offset_integer_design():
    x = np.array([6621, 6926, 6611, 5566, 6979, 6686, 6056, 6772, 6633, 6588, 6418, 6750, 5929, 6296, 6091])
    z, w = np.array([6438, 6403, 6381])[_AREA], np.array([-50, -16, 1])[_AREA]
    return np.column_stack([x, z, x + z, w])


@pytest.mark.parametrize("design", [_offset_float_design, _offset_integer_design], ids=["float", "integer"])
def test_a_redundant_column_beside_area_level_ones_leaves_the_areas_free_without_an_intercept(design):
    X, names = design(), ["x", "z", "xz", "w"]
    reject_area_determining_covariates(X, _AREA, 3, names, False)
    # One more area-level column spans the third area, and any one of the three may stay.
    w2 = np.array([2.0, -1.0, 5.0])[_AREA]
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(np.column_stack([X, w2]), _AREA, 3, [*names, "w2"], False)
    assert (info.value.title, info.value.detail) == _refusal(None, "z, w, w2",
                                                             "Keep at most 1 of them in x and leave the others out")


def test_the_redundant_design_is_fitted_as_without_its_repeated_column():
    # x + z adds nothing the fit can use: it gives the fit of x, z and w.
    X = _offset_float_design()
    rng = np.random.default_rng(0)
    y = 0.1 * (X[:, 0] - 1000) + X[:, 3] + rng.normal(0, 2, 3)[_AREA] + rng.normal(0, 1, 15)
    sample = pl.DataFrame({"area": _AREA, "x": X[:, 0], "z": X[:, 1], "xz": X[:, 2], "w": X[:, 3], "y": y})
    result = _eblup(sample, sample.drop("y"), x=["x", "z", "xz", "w"], intercept=False)
    sigma_e, sigma_u, beta = DenseNestedError(X[:, [0, 1, 3]], y, _AREA).optimum("REML")
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-3)


def test_two_covariates_a_constant_apart_to_the_rounding_of_their_offset_count_as_a_constant():
    # Without an intercept, x2 - x1 is 1 but for 1e-7, below the rounding of values near
    # 1e12: a constant to the precision of the stored values, which joins z1, z2 and z3 in
    # spanning the four areas.
    area = np.repeat(np.arange(4), 8)
    rng = np.random.default_rng(2)
    x1 = 1e12 + 0.02 * rng.normal(size=area.size)
    x2 = x1 + 1 + 1e-7 * rng.normal(size=area.size)
    X = np.column_stack([x1, x2, rng.integers(-5, 6, (4, 3))[area]])
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(X, area, 4, ["x1", "x2", "z1", "z2", "z3"], False)
    assert info.value.detail.startswith("Covariate(s) z1, z2, z3 are constant within every sample area")
