"""The check for covariates that fix the areas: covariates that, with the intercept,
span the area indicators leave sigma_u nothing to estimate and are refused, naming
them and how many may stay; all others are fitted. Decided as the exact rank decides,
whatever the covariates' units, offsets, row order and layout."""

import re
import warnings

import numpy as np
import polars as pl
import pytest
from designs import (REPORTS, Design, area_units_design, extreme_level_design, integer_design, parts_design, random_design,
                     refused_by_exact_rank, two_units_design, without)
from oracles import DenseNestedError, exact_rank, indicator_span_dimension, spans_the_areas
from test_unit_inputs import ROADS, _ebp, _eblup, _error, _rows
from orvo import ModelError

from orvo_sae.models._identifiability import _BLOCK_ROWS, reject_area_determining_covariates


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
    if options and rescaling == RESCALINGS["offset"]:
        # Without an intercept, columns that all lie near 1e12 part from each other by
        # less than float64 resolves at that scale: the areas stay free, and the fit
        # refuses the column it cannot tell apart rather than ridge it.
        X = sample.select(x).to_numpy()
        assert reject_area_determining_covariates(X, sample["area"].to_numpy() - 1, 3, x, False) == []
        error = _error(_eblup, sample, census, x=x, **options)
        assert error.title == "Covariate nearly repeats others"
        return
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


@pytest.mark.parametrize("scale", [1e-300, 1e-250, 1e-200, 1e-100, 1e100, 1e200, 1e250, 1e300, 1e-310, 1e-318])
def test_covariates_near_the_limits_of_float64_are_decided_as_at_order_one(three_areas, scale):
    # Their cross-products would leave float64's range; whatever NumPy's error state, the
    # check neither warns nor raises on them.
    sample, _ = three_areas
    area = sample["area"].to_numpy() - 1
    with np.errstate(under="ignore"):
        fixing = [(sample.select(x).to_numpy() * scale, x, options, named, fix) for _, x, options, named, fix in FIXING]
        free = [(sample.select(x).to_numpy() * scale, x, options) for _, x, options in FREE]
    with warnings.catch_warnings(), np.errstate(all="raise"):
        warnings.simplefilter("error")
        for X, x, options, named, fix in fixing:
            with pytest.raises(ModelError) as info:
                reject_area_determining_covariates(X, area, 3, x, options.get("intercept", True))
            assert (info.value.title, info.value.detail) == _refusal(x, named, fix)
        for X, x, options in free:
            reject_area_determining_covariates(X, area, 3, x, options.get("intercept", True))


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


def test_the_check_decides_integer_designs_as_their_exact_rank():
    rng = np.random.default_rng(38)
    decided = {}
    for _ in range(150):
        X, area, intercept, kinds, *_ = integer_design(rng)
        kinds = kinds - {"integer"}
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


def _keep(design):
    """How many of the covariates constant within every area, but not over the whole
    sample, may stay beside the rest of the design without spanning the areas, exactly."""
    X, area = design.exact, design.area
    m = int(area.max()) + 1
    area_level = np.array([all(len(set(X[area == a, j].tolist())) == 1 for a in range(m)) for j in range(X.shape[1])])
    constant = np.array([len(set(X[:, j].tolist())) == 1 for j in range(X.shape[1])])
    rest = ~(area_level & ~constant)
    reached = indicator_span_dimension(X[:, rest], area, design.intercept) if rest.any() else int(design.intercept)
    return m - 1 - reached


def test_the_check_decides_random_designs_as_their_exact_rank_and_counts_what_may_stay():
    # Redundant columns (x, z, x + z; x, its area mean and the rest; a share beside it in
    # per cent) beside area-level ones two short of spanning the areas up to beyond, at
    # levels up to 1e12, with and without an intercept, and the integer designs above.
    rng = np.random.default_rng(41)
    decided, counted = {}, 0
    for _ in range(400):
        design = random_design(rng)
        m = int(design.area.max()) + 1
        try:
            reject_area_determining_covariates(design.X.astype(np.float64), design.area, m, design.names,
                                               design.intercept)
            refusal = None
        except ModelError as error:
            refusal = error.detail
        assert (refusal is not None) == refused_by_exact_rank(design), (design.kinds, m, design.intercept)
        for kind in design.kinds:
            decided.setdefault(kind, set()).add(refusal is not None)
        # Where the sum was rounded as stored, the exact rank of the stored values is not
        # what the check counts: the covariates may stay as the check says.
        if refusal and refusal.startswith("Covariate(s)") and "rounded sum" not in design.kinds:
            keep = re.search(r"Keep at most (\d+) of them", refusal)
            assert (int(keep.group(1)) if keep else 0) == _keep(design), (design.kinds, refusal)
            counted += 1
    assert counted > 50
    for kind in ("intercept", "no intercept", "x, z, x+z", "x, area mean, x - mean", "share, share x100",
                 "area-level spanning", "offset 1e3", "offset 2020", "offset 1e5", "offset 1e12",
                 "areas vary less than units", "integer"):
        assert decided[kind] == {True, False}, kind
    # One short of spanning the areas is identifiable however it is offset.
    assert decided["area-level one short"] == {False}


@pytest.mark.parametrize("report", REPORTS.values(), ids=REPORTS)
def test_reported_designs_that_leave_an_area_free_are_fitted(report):
    design = report()
    reject_area_determining_covariates(design.X.astype(np.float64), design.area, int(design.area.max()) + 1,
                                       design.names, design.intercept)


def test_a_combination_lends_no_level_to_a_column_it_takes_no_part_in():
    # percent - 100 share is nil and reaches nothing. The arithmetic leaves a trace of u
    # in it, some 1e-19, which u's offset of 1e12 would turn into a level of its own:
    # one dimension too many, and one covariate fewer said to be allowed to stay.
    rng = np.random.default_rng(38)
    area = np.repeat(np.arange(8), rng.integers(3, 7, 8))
    share = rng.integers(0, 9, area.size) / 8
    u = -(10**12) + rng.integers(-3, 4, area.size)
    W = rng.integers(-900, 900, (8, 8))[area] + 10**12
    names = ["share", "percent", "u", *(f"w{j}" for j in range(8))]
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(np.column_stack([share, 100 * share, u, W]), area, 8, names, False)
    assert "Keep at most 7 of them in x" in info.value.detail


def _decided(design):
    """The check's refusal (None where it fits) and the columns it leaves out."""
    try:
        left_out = reject_area_determining_covariates(design.X.astype(np.float64), design.area,
                                                      int(design.area.max()) + 1, design.names, design.intercept)
        return None, left_out
    except ModelError as error:
        return error.detail, None


def _exactly_repeated(design, derived):
    """The columns, from the left, that add nothing to the exact rank of those before
    them (and the intercept), the `derived` ones taken as repeating the others."""
    rows = [[1] * design.intercept for _ in range(len(design.X))]
    repeated, rank = [], int(design.intercept)
    for j in range(design.X.shape[1]):
        grown = [row + [int(v)] for row, v in zip(rows, design.exact[:, j])]
        if j in derived or exact_rank(grown) == rank:
            repeated.append(j)
        else:
            rows, rank = grown, rank + 1
    return repeated


ROUNDED_FAMILIES = {"two units": two_units_design, "parts and total": parts_design,
                    "area quantity in two units": area_units_design, "extreme level": extreme_level_design}


@pytest.mark.parametrize("family", ROUNDED_FAMILIES.values(), ids=ROUNDED_FAMILIES)
def test_relations_within_the_rounding_are_decided_as_constructed(family):
    # Two references: the exact rank of the stored values, and the design as constructed,
    # without the columns that repeat others to their rounding. They differ where an
    # area-level quantity is given twice: the check follows the construction, which
    # counts it once. Elsewhere they agree, and the check decides as both do, with the
    # count of covariates that may stay, and leaves out exactly the repeated column.
    rng = np.random.default_rng(44)
    outcomes, missed = set(), 0
    for _ in range(60):
        made = family(rng)
        design, derived = (made, []) if isinstance(made, Design) else made
        refusal, left_out = _decided(design)
        built = without(design, derived) if derived else design
        if family is extreme_level_design and (refusal is not None) != refused_by_exact_rank(built):
            # At 1e14 the offsets' rounding is within a factor of a few of the levels the
            # rule must see: a few such designs are missed.
            missed += 1
            continue
        assert (refusal is not None) == refused_by_exact_rank(built), (design.kinds, refusal)
        if family is not area_units_design:
            assert (refusal is not None) == refused_by_exact_rank(design)
        if refusal is None:
            assert left_out == _exactly_repeated(design, derived), (design.kinds, left_out)
        elif refusal.startswith("Covariate(s)"):
            keep = re.search(r"Keep at most (\d+) of them", refusal)
            assert (int(keep.group(1)) if keep else 0) == _keep(built), (design.kinds, refusal)
        outcomes.add(refusal is not None)
    if family is not area_units_design:
        assert outcomes == {True, False}
    assert missed <= 2


def test_an_area_level_quantity_in_two_units_counts_once():
    # Intercept, x, one more area-level column and a distance in km and miles over four
    # areas: as stored, the miles would add the fourth area's dimension.
    area = np.repeat(np.arange(4), 5)
    rng = np.random.default_rng(5)
    km = np.array([120.0, 45.5, 310.25, 87.0])[area]
    X = np.column_stack([rng.normal(size=area.size), rng.normal(size=4)[area], km, km * 0.621371])
    assert reject_area_determining_covariates(X, area, 4, ["x", "z", "km", "miles"], True) == [3]
    # A relation that holds only to 1e-12 of the level is data: then the areas are fixed.
    X[:, 3] *= 1 + 1e-12 * np.array([1.0, -2.0, 3.0, 0.5])[area]
    with pytest.raises(ModelError, match="Covariate\\(s\\) z, km, miles are constant"):
        reject_area_determining_covariates(X, area, 4, ["x", "z", "km", "miles"], True)


def test_a_pair_a_constant_apart_is_told_from_one_equal_within_the_rounding():
    # Without an intercept, x2 = x1 + 1 exactly at 1e14 is a constant, which with the
    # three area-level columns fixes the four areas; km and miles, whose difference from
    # a multiple holds only within the rounding, are no constant.
    area = np.repeat(np.arange(4), 6)
    rng = np.random.default_rng(9)
    Z = rng.integers(-5, 6, (4, 3))[area].astype(np.float64)
    x1 = 1e14 + np.round(rng.normal(0, 5, area.size))
    with pytest.raises(ModelError, match="z1, z2, z3 are constant"):
        reject_area_determining_covariates(np.column_stack([x1, x1 + 1, Z]), area, 4, ["x1", "x2", "z1", "z2", "z3"],
                                           False)
    km = np.round(np.array([120.0, 45.5, 310.25, 87.0])[area] + rng.normal(0, 0.1, area.size), 3)
    X = np.column_stack([km, km * 0.621371, Z])
    assert reject_area_determining_covariates(X, area, 4, ["km", "miles", "z1", "z2", "z3"], False) == [1]


@pytest.mark.parametrize("intercept", [True, False])
def test_a_value_off_by_a_subnormal_raises_no_floating_point_error(three_areas, intercept):
    # An area-level column with one value off by the smallest subnormal, and a column of
    # subnormals and zeros: decided, whichever way, without a warning or an error.
    sample, _ = three_areas
    area = sample["area"].to_numpy() - 1
    X = sample.select("x", "z1", "z2", "z3").to_numpy()
    X[4, 1] = np.nextafter(X[4, 1], 1.0)
    X[:, 3] = 0.0
    X[7, 3] = 5e-324
    with warnings.catch_warnings(), np.errstate(all="raise"):
        warnings.simplefilter("error")
        for columns in ([0, 1], [0, 1, 3], [1, 2, 3]):
            try:
                reject_area_determining_covariates(X[:, columns], area, 3, ["x", "z1", "z2", "z3"], intercept)
            except ModelError:
                pass


def _villages(seed):
    """The report: 4 villages of 6 households, wages and other income that vary mostly
    between villages, rounded to cents, their total, and two village-level covariates."""
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(4), 6)
    wages = np.round(rng.uniform(2e4, 6e4, 4)[area] + rng.normal(0, 2, area.size), 2)
    other = np.round(rng.uniform(2e4, 4e4, 4)[area] + rng.normal(0, 2, area.size), 2)
    y = 10 + rng.normal(0, 2, 4)[area] + rng.normal(0, 1, area.size)
    return pl.DataFrame({"area": area, "wages": wages, "other": other, "total": wages + other,
                         "z1": rng.normal(size=4)[area], "z2": rng.normal(size=4)[area], "y": y})


@pytest.mark.parametrize("seed", range(6))
def test_a_total_beside_its_parts_is_fitted_as_without_it_and_said(seed, caplog):
    sample = _villages(seed)
    x = ["wages", "other", "total", "z1", "z2"]
    with caplog.at_level("WARNING", logger="orvo_sae.models.unit"):
        result = _eblup(sample, sample.drop("y"), x=x)
    plain = _eblup(sample, sample.drop("y"), x=["wages", "other", "z1", "z2"])
    assert [r.getMessage() for r in caplog.records if "total" in r.getMessage()] == [
        "Covariate(s) total repeat a combination of the other covariates and the intercept to the precision of "
        "their stored values: their coefficients cannot be estimated apart, so the model is fitted without them "
        "(the same fit, predictions and MSEs)."]
    assert result.stats.sigma_u == plain.stats.sigma_u
    np.testing.assert_array_equal(_rows(result, "pred"), _rows(plain, "pred"))
    np.testing.assert_array_equal(_rows(result, "mse"), _rows(plain, "mse"))


@pytest.mark.parametrize("road, options", [
    ("eblup-bootstrap", dict(mse="bootstrap", n_reps=5, rstate=4)),
    ("ebp-bootstrap", dict(threshold=10.0, n_reps=3)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_total_beside_its_parts_is_fitted_as_without_it_on_every_road(road, options):
    # The bootstrap refits and the EBP's census read the design the fit left.
    sample = _villages(1).with_columns(pl.col("y").abs() + 1)
    fit = _ebp if road.startswith("ebp") else _eblup
    x = ["wages", "other", "total", "z1", "z2"]
    result = fit(sample, sample.drop("y"), x=x, **options)
    plain = fit(sample, sample.drop("y"), x=[c for c in x if c != "total"], **options)
    assert [fe.est for fe in result.fixed_effects] == [fe.est for fe in plain.fixed_effects]
    assert result.to_polars("predictions").equals(plain.to_polars("predictions"))


def test_a_collinear_design_that_fixes_the_areas_is_refused_as_such():
    sample = _villages(0).with_columns(z3=pl.col("z1") ** 2)
    err = _error(_eblup, sample, sample.drop("y"), x=["wages", "other", "total", "z1", "z2", "z3"])
    assert err.title == "Variance components not identifiable"
    assert "Covariate(s) z1, z2, z3 are constant" in err.detail and "Keep at most 2 of them" in err.detail


@pytest.mark.parametrize("part", [1e-9, 1e-12])
def test_a_refused_combination_names_a_covariate_with_a_small_part_in_it(three_areas, part):
    # xz1 - x - part * w is constant within the areas: w takes part, however small its
    # part, and w2, which takes none, is not named though rounding leaves it a trace.
    sample, census = three_areas
    w = np.random.default_rng(3).normal(size=sample.height)
    frames = [frame.with_columns(w=pl.Series(w), xz1=pl.col("xz1") + part * pl.Series(w))
              for frame in (sample, census)]
    x = ["w2", "x", "xz1", "z3", "xz2", "w"]
    err = _error(_eblup, *frames, x=x)
    assert (err.title, err.detail) == _refusal(["x", "xz1", "xz2", "w"], None, FIXING[-1][-1])


def test_values_one_unit_apart_count_as_one_value(three_areas):
    # A value one unit in the last place from the others of its area (or of the sample)
    # is within their rounding: z1 is still constant within the areas and c a constant.
    sample, census = three_areas
    area = sample["area"].to_numpy() - 1
    z1, c = sample["z1"].to_numpy().copy(), np.full(sample.height, 1e12)
    z1[1], c[5] = np.nextafter(z1[1], 9.0), np.nextafter(1e12, 0.0)
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(np.column_stack([z1, sample["z2"]]), area, 3, ["z1", "z2"], True)
    assert info.value.detail == _refusal(["z1", "z2"], *FIXING[0][3:])[1]
    with pytest.raises(ModelError) as info:
        reject_area_determining_covariates(np.column_stack([c, z1, sample["z2"]]), area, 3, ["c", "z1", "z2"], False)
    assert info.value.detail == _refusal(["c", "z1", "z2"], *FIXING[4][3:])[1]


@pytest.fixture(scope="module")
def split_area(three_large_areas):
    """The large areas with `urban`, 0 but for the units of area 2 (rows 9,000 to 17,999)
    from the first row of the check's second block of rows on: within each block it is
    constant in every area, and only where area 2's two parts meet does it vary."""
    area = three_large_areas[0]["area"].to_numpy()
    urban = pl.Series("urban", ((area == 2) & (np.arange(area.size) >= _BLOCK_ROWS)).astype(np.float64))
    assert 9000 < _BLOCK_ROWS < 18000
    return tuple(frame.with_columns(urban) for frame in three_large_areas)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shift", [1.0, 5e-13], ids=["by-one", "by-5e-13"])
def test_a_covariate_that_varies_only_across_the_split_of_an_area_leaves_the_areas_free(split_area, road, shift):
    # x2 - x varies within area 2 only, so z1 fixes two areas of three and the intercept,
    # x, z1 and x2 are all fitted. The difference of the parts' means joins the sum of
    # squares with the weight sqrt(n1 n2 / n): a shift of 5e-13, over 500 units in the
    # last place of x, then stands above x2's rounding, where at 1 / sqrt(n) of that
    # weight it would sink into it and z1 would fix the third area.
    sample, census = (frame.with_columns(x2=pl.col("x") + shift * pl.col("urban")) for frame in split_area)
    if shift < 1e-9:
        # The areas are free, but x2's part apart from x, some 500 units in the last
        # place of x, is below what the fit's factorization resolves: it is refused,
        # naming x2 and x, where a ridge would have shrunk its coefficient.
        X = sample.select("x", "z1", "x2").to_numpy()
        assert reject_area_determining_covariates(X, sample["area"].to_numpy() - 1, 3, ["x", "z1", "x2"], True) == []
        error = _error(ROADS[road], sample, census, x=["x", "z1", "x2"])
        assert error.title == "Covariate nearly repeats others"
        assert error.detail.startswith("Covariate 'x2' departs from a combination of 'x' and the intercept")
        return
    result = ROADS[road](sample, census, x=["x", "z1", "x2"])
    assert len(result.fixed_effects) == 4 and result.stats.sigma_u > 0.1
    assert {p.area for p in result.prediction} == {1, 2, 3}


_NAN_TOTAL_EBP = ("Population data contains missing values",
                  "Population column(s) 'total' (1 non-finite) hold null, NaN or infinite values. They would make the "
                  "simulated outcomes of their areas NaN or infinite and distort every indicator there. Fill or drop "
                  "those rows (drop_nulls=True drops rows with nulls).")
_NAN_TOTAL_EBLUP = ("Population data contains NaNs",
                    "NaN or infinite values found in the population column(s) 'total'. Clean them in pop_data: "
                    "drop_nulls=True drops nulls, not NaN.")


@pytest.mark.parametrize("road, census, refusal", [
    ("ebp", "units", _NAN_TOTAL_EBP),
    ("eblup", "units", _NAN_TOTAL_EBLUP),
    ("eblup", "area means", _NAN_TOTAL_EBLUP),
], ids=["ebp", "eblup", "eblup-area-means"])
def test_a_census_is_checked_for_a_covariate_the_fit_left_out(road, census, refusal):
    # The fit leaves out the total, but the census given for it is read: a NaN there is
    # an error in the caller's data, not something the fit's choice may hide.
    sample = _villages(1).with_columns(pl.col("y").abs() + 1)
    x = ["wages", "other", "total", "z1", "z2"]
    pop = sample.drop("y")
    options = dict(threshold=10.0) if road == "ebp" else {}
    if census == "area means":
        pop, options = pop.group_by("area").agg(pl.col(x).mean(), pl.len().alias("N")), dict(pop_size="N")
    nan = pl.when(pl.int_range(pl.len()) == 3).then(float("nan")).otherwise(pl.col("total")).alias("total")
    err = _error(ROADS[road], sample, pop.with_columns(nan), x=x, **options)
    assert (err.title, err.detail) == refusal
