"""Covariates the fit leaves out as repeats of the others on the sample: a population
that departs from the relation beyond the rounding of its values is refused on every
road, naming the covariate, the relation and the areas; one that keeps it is fitted as
without the covariate, bit for bit."""

import numpy as np
import polars as pl
import pytest
from test_unit_inputs import _ebp, _eblup, _error

AREAS, UNITS, SAMPLED = 10, 20, 5
# The last households of an area are never sampled.
UNSAMPLED = 4
TITLE = "Left-out covariate breaks its relation in the population"


@pytest.fixture(scope="module")
def villages():
    """Ten areas of twenty census households, the first five of each sampled, and an
    eleventh area without sample: x and the distance a vary within the areas, no
    sampled household fishes, z = a, and w = 1.5 + x - 2a."""
    rng = np.random.default_rng(23)
    area = np.repeat(np.arange(1, AREAS + 2), UNITS)
    x, a = rng.normal(size=area.size), np.round(rng.uniform(1, 3, area.size), 2)
    y = np.exp(1 + 0.4 * x + 0.2 * a + rng.normal(0, 0.3, AREAS + 1)[area - 1] + rng.normal(0, 0.3, area.size))
    census = pl.DataFrame({"area": area, "x": x, "a": a, "fishing": np.zeros(area.size), "z": a,
                           "w": 1.5 + x - 2 * a, "y": y})
    sample = census.filter(pl.int_range(pl.len()).over("area") < SAMPLED, pl.col("area") <= AREAS)
    return sample, census.drop("y")


def _in_last_households(areas, value, otherwise):
    """`value` in the unsampled last households of `areas`, `otherwise` elsewhere."""
    last = (pl.int_range(pl.len()).over("area") >= UNITS - UNSAMPLED) & pl.col("area").is_in(areas)
    return pl.when(last).then(value).otherwise(otherwise)


def _in_household(area, household, value, otherwise):
    """`value` in one household of `area` (counted from 0), `otherwise` elsewhere."""
    there = (pl.int_range(pl.len()).over("area") == household) & (pl.col("area") == area)
    return pl.when(there).then(value).otherwise(otherwise)


def _means(census):
    """One row per area: its size and covariate means."""
    return census.group_by("area").agg(pl.len().alias("N"), pl.exclude("area").mean())


FITS = {
    "eblup": lambda sample, pop, **kw: _eblup(sample, pop, **kw),
    "eblup-bootstrap": lambda sample, pop, **kw: _eblup(sample, pop, mse="bootstrap", n_reps=3, rstate=1, **kw),
    "eblup-area-means": lambda sample, pop, **kw: _eblup(sample, _means(pop), pop_size="N", **kw),
    "ebp": lambda sample, pop, **kw: _ebp(sample, pop, **kw),
    "ebp-bootstrap": lambda sample, pop, **kw: _ebp(sample, pop, n_reps=3, **kw),
}

_NOTHING = "the sample cannot estimate its coefficient, and the estimates there would take it as zero"
# Covariates, the census's change and the refusal's text.
BROKEN = {
    "dummy-never-sampled": (
        ["x", "fishing"], dict(fishing=_in_last_households([3, 5, 7, 8, 9], 1.0, pl.col("fishing"))),
        "Covariate 'fishing' is constant (0) on the sample, so the model is fitted without it, but it differs "
        f"from 0 in the population of area(s) 3, 5, 7, 8, 9: {_NOTHING}. Leave it out of x, or add sample units "
        "where it differs from 0.",
    ),
    "copy-that-differs": (
        ["x", "a", "z"], dict(z=_in_last_households([2, 6, 10, 11], pl.col("a") + 0.5, pl.col("z"))),
        "Covariate 'z' repeats a combination of the other covariates and the intercept on the sample (z = 1·a), "
        "so the model is fitted without it, but the population of area(s) 2, 6, 10, 11 departs from that "
        f"relation: {_NOTHING}. Leave it out of x, or add sample units where the relation does not hold.",
    ),
    "combination-off-by-a-millionth": (
        ["x", "a", "w"], dict(w=_in_last_households([4], pl.col("w") * (1 + 1e-6), pl.col("w"))),
        "Covariate 'w' repeats a combination of the other covariates and the intercept on the sample "
        "(w = 1.5 + 1·x - 2·a), so the model is fitted without it, but the population of area(s) 4 departs from "
        f"that relation: {_NOTHING}. Leave it out of x, or add sample units where the relation does not hold.",
    ),
    # An area's decimals are the most among its units: one whole x beside full precision
    # records none of area 4 to fewer decimals.
    "combination-off-by-a-millionth-beside-a-whole-number": (
        ["x", "a", "w"], dict(x=_in_household(4, 15, 1.0, pl.col("x")),
                              w=(1.5 + _in_household(4, 15, 1.0, pl.col("x")) - 2 * pl.col("a"))
                              * _in_last_households([4], 1 + 1e-6, 1.0)),
        "Covariate 'w' repeats a combination of the other covariates and the intercept on the sample "
        "(w = 1.5 + 1·x - 2·a), so the model is fitted without it, but the population of area(s) 4 departs from "
        f"that relation: {_NOTHING}. Leave it out of x, or add sample units where the relation does not hold.",
    ),
}


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize("case", BROKEN)
def test_a_population_that_breaks_a_left_out_covariates_relation_is_refused(villages, case, fit):
    sample, census = villages
    x, change, detail = BROKEN[case]
    err = _error(FITS[fit], sample, census.with_columns(**change), x=x)
    assert (err.title, err.detail) == (TITLE, detail)


def test_a_constant_without_an_intercept_is_refused_alike(villages):
    sample, census = villages
    x, change, detail = BROKEN["dummy-never-sampled"]
    err = _error(_eblup, sample, census.with_columns(**change), x=x, intercept=False)
    assert (err.title, err.detail) == (TITLE, detail)


def test_every_broken_relation_is_named_in_one_refusal(villages):
    sample, census = villages
    changes = {**BROKEN["dummy-never-sampled"][1], **BROKEN["copy-that-differs"][1]}
    err = _error(_eblup, sample, census.with_columns(**changes), x=["x", "fishing", "a", "z"])
    assert err.detail.startswith(
        "Covariate 'fishing' is constant (0) on the sample, so the model is fitted without it, but it differs "
        "from 0 in the population of area(s) 3, 5, 7, 8, 9; covariate 'z' repeats a combination of the other "
        "covariates and the intercept on the sample (z = 1·a), so the model is fitted without it, but the "
        "population of area(s) 2, 6, 10, 11 departs from that relation. The sample cannot estimate their "
        "coefficients")


def _in_miles(km):
    return km / 1.609344


# The unsampled last households hold larger amounts than any sampled one.
_LARGER = _in_last_households(list(range(1, AREAS + 2)), 1.5, 1.0)
# Far larger, in one area only: the check must read the largest where it is.
_FAR_LARGER_IN_ONE_AREA = _in_last_households([4], 2.0**20, 1.0)
# Far larger in every area, where the rounding of the largest amounts decides.
_FAR_LARGER = _in_last_households(list(range(1, AREAS + 2)), 2.0**20, 1.0)

# Covariates, the one the fit leaves out, the census's values of the others and of it, and
# the type the census stores it in: each keeps its relation to the rounding of what it stores.
KEPT = {
    "km-and-miles": (["x", "km", "miles"], "miles", dict(km=pl.col("a") * 40 * _LARGER),
                     dict(miles=_in_miles(pl.col("km"))), pl.Float64),
    "miles-stored-in-single-precision": (["x", "km", "miles"], "miles", dict(km=pl.col("a") * 40 * _LARGER),
                                         dict(miles=_in_miles(pl.col("km"))), pl.Float32),
    # Amounts in cents and their total, which rounds the sum of the two.
    "total-beside-its-parts": (
        ["x", "wages", "other", "total"], "total",
        dict(wages=(pl.col("a") * 13_000.37 * _LARGER).round(2), other=(pl.col("x").abs() * 7_000.11).round(2)),
        dict(total=pl.col("wages") + pl.col("other")), pl.Float64,
    ),
    "km-and-miles-far-larger-in-one-area": (["x", "km", "miles"], "miles",
                                            dict(km=pl.col("a") * 40 * _FAR_LARGER_IN_ONE_AREA),
                                            dict(miles=_in_miles(pl.col("km"))), pl.Float64),
    # Losses, below zero: their largest size is that of the least value.
    "losses-far-larger-below-zero": (["x", "km", "miles"], "miles", dict(km=pl.col("a") * -40 * _FAR_LARGER),
                                     dict(miles=_in_miles(pl.col("km"))), pl.Float64),
}


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize("case", KEPT)
def test_a_population_that_keeps_the_relation_is_fitted_as_without_the_covariate(villages, case, fit):
    x, left_out, parts, derived, stored = KEPT[case]
    # The sample's values are those of its census households, computed in float64.
    sample, census = (frame.with_columns(**parts).with_columns(**derived) for frame in villages)
    census = census.with_columns(pl.col(left_out).cast(stored))
    result = FITS[fit](sample, census, x=x)
    plain = FITS[fit](sample, census, x=[c for c in x if c != left_out])
    assert [fe.est for fe in result.fixed_effects] == [fe.est for fe in plain.fixed_effects]
    assert result.to_polars("predictions").equals(plain.to_polars("predictions"))


@pytest.mark.parametrize("fit", ["eblup", "ebp"])
def test_left_out_covariates_are_said_to_be_constant_or_a_combination(villages, fit, caplog):
    sample, census = villages
    with caplog.at_level("WARNING", logger="orvo_sae.models.unit"):
        result = FITS[fit](sample, census, x=["x", "fishing", "a", "z"])
    plain = FITS[fit](sample, census, x=["x", "a"])
    assert [r.getMessage() for r in caplog.records] == [
        "Covariate(s) fishing are constant on the sample: their coefficients cannot be estimated beside the "
        "intercept, so the model is fitted without them (the same fit, predictions and MSEs).",
        "Covariate(s) z repeat a combination of the other covariates and the intercept to the precision of their "
        "stored values: their coefficients cannot be estimated apart, so the model is fitted without them (the "
        "same fit, predictions and MSEs).",
    ]
    assert result.to_polars("predictions").equals(plain.to_polars("predictions"))


def _as_read(fit, census, decimals):
    """The census as `fit` reads it, units or one row of means per area, as published:
    each column of `decimals` rounded to its decimals, or to those of each area's group
    in {areas: decimals} (None: full precision)."""
    pop = _means(census) if fit == "eblup-area-means" else census
    return pop.with_columns(_rounded(c, d) for c, d in decimals.items())


def _rounded(column, decimals):
    if isinstance(decimals, int):
        return pl.col(column).round(decimals)
    rounded = pl.col(column)
    for areas, d in decimals.items():
        if d is not None:
            rounded = pl.when(pl.col("area").is_in(areas)).then(pl.col(column).round(d)).otherwise(rounded)
    return rounded


# As FITS, for a census already as the road reads it.
AS_READ = {**FITS, "eblup-area-means": lambda sample, means, **kw: _eblup(sample, means, pop_size="N", **kw)}

_MILES = dict(miles=10 * pl.col("x").exp())
_KM = dict(km=1.609344 * pl.col("miles"))

# Covariates, the one the fit leaves out, the columns the sample and the census share at
# full precision (in order), and the decimals the census publishes some of them to.
RECORDED = {
    **{f"km-and-miles-to-{d}-decimals": (["a", "miles", "km"], "km", [_MILES, _KM], dict(km=d, miles=d))
       for d in (2, 4, 11)},
    "km-from-miles-read-to-2-decimals": (["a", "miles", "km"], "km",
                                         [dict(miles=(10 * pl.col("x").exp()).round(2)), _KM], dict(km=2)),
    "parts-and-their-sum-to-4-decimals": (
        ["a", "parts", "more", "sum"], "sum",
        [dict(parts=pl.col("x").exp(), more=pl.col("x").abs().sqrt()), dict(sum=pl.col("parts") + pl.col("more"))],
        dict(parts=4, more=4, sum=4),
    ),
    "mean-of-three-to-4-decimals": (["a", "total", "mean"], "mean",
                                    [dict(total=(100 * pl.col("x").exp()).round()), dict(mean=pl.col("total") / 3)],
                                    dict(mean=4)),
    "constant-to-2-decimals": (["x", "a", "rate"], "rate", [dict(rate=pl.lit(np.pi))], dict(rate=2)),
    # Each column the relation involves is read, the copy's or the original's, at one
    # decimal fewer than the sample's.
    **{f"copy-at-3-decimals-census-{c}-to-2": (["x", "thou", "copy"], "copy",
                                               [dict(thou=(10 * pl.col("x").exp()).round(3)),
                                                dict(copy=pl.col("thou"))], {c: 2})
       for c in ("copy", "thou")},
    "copy-at-1-decimal-census-to-whole-numbers": (["x", "tenths", "copy"], "copy",
                                                  [dict(tenths=(10 * pl.col("x").exp()).round(1)),
                                                   dict(copy=pl.col("tenths"))], dict(copy=0)),
    # Areas recorded apart: each is allowed its own rounding.
    "km-and-miles-to-2-decimals-in-half-the-areas": (["a", "miles", "km"], "km", [_MILES, _KM],
                                                     dict(km={(1, 2, 3, 4, 5): 2}, miles={(1, 2, 3, 4, 5): 2})),
    "km-and-miles-to-1-or-3-decimals": (["a", "miles", "km"], "km", [_MILES, _KM],
                                        {c: {(1, 3, 5, 7, 9, 11): 1, (2, 4, 6, 8, 10): 3} for c in ("km", "miles")}),
}


def _fitted_as_without(fit, sample, pop, x, left_out):
    result = fit(sample, pop, x=x)
    plain = fit(sample, pop, x=[c for c in x if c != left_out])
    assert [fe.est for fe in result.fixed_effects] == [fe.est for fe in plain.fixed_effects]
    assert result.to_polars("predictions").equals(plain.to_polars("predictions"))


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize("case", RECORDED)
def test_a_census_keeps_the_relation_to_the_decimals_it_is_recorded_to(villages, case, fit):
    x, left_out, columns, decimals = RECORDED[case]
    sample, census = villages
    for change in columns:
        sample, census = sample.with_columns(**change), census.with_columns(**change)
    _fitted_as_without(AS_READ[fit], sample, _as_read(fit, census, decimals), x, left_out)


# The decimals the census publishes km and miles to, and the rounding the refusal names.
PUBLISHED = {"alike": (dict(km=2, miles=2), "to 2 decimals"),
             "apart": (dict(km=2, miles=3), "of km to 2 decimals, miles to 3 decimals"),
             # Area 7 is recorded to full precision: no rounding is allowed there.
             "in-one-of-the-areas": (dict(km={(3,): 2}, miles={(3,): 2}),
                                     "of km to 2 decimals in area(s) 3, miles to 2 decimals in area(s) 3")}


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize("published", PUBLISHED)
def test_a_census_that_departs_beyond_its_recorded_decimals_is_refused(villages, published, fit):
    decimals, rounding = PUBLISHED[published]
    sample, census = (frame.with_columns(**_MILES).with_columns(**_KM) for frame in villages)
    # Ten times the rounding of km's last decimal, in every household of two areas.
    census = census.with_columns(km=pl.when(pl.col("area").is_in([3, 7])).then(pl.col("km") + 0.05).otherwise("km"))
    err = _error(AS_READ[fit], sample, _as_read(fit, census, decimals), x=["a", "miles", "km"])
    assert (err.title, err.detail) == (TITLE, (
        "Covariate 'km' repeats a combination of the other covariates and the intercept on the sample "
        "(km = 1.60934·miles), so the model is fitted without it, but the population of area(s) 3, 7 departs from "
        f"that relation beyond the census's rounding {rounding}: {_NOTHING}. Leave it out of x, or add sample "
        "units where the relation does not hold."
    ))


@pytest.mark.parametrize("fit", FITS)
def test_an_area_recorded_to_full_precision_takes_no_rounding_from_other_areas(villages, fit):
    sample, census = (frame.with_columns(**_MILES).with_columns(**_KM) for frame in villages)
    # A fiftieth of the rounding of km's second decimal, in area 8 at full precision.
    census = census.with_columns(km=pl.when(pl.col("area") == 8).then(pl.col("km") + 1e-4).otherwise("km"))
    published = _as_read(fit, census, dict(km={(1, 2, 3, 4, 5): 2}, miles={(1, 2, 3, 4, 5): 2}))
    err = _error(AS_READ[fit], sample, published, x=["a", "miles", "km"])
    assert (err.title, err.detail) == (TITLE, (
        "Covariate 'km' repeats a combination of the other covariates and the intercept on the sample "
        "(km = 1.60934·miles), so the model is fitted without it, but the population of area(s) 8 departs from "
        f"that relation: {_NOTHING}. Leave it out of x, or add sample units where the relation does not hold."
    ))


@pytest.fixture(scope="module")
def regions(villages):
    """The villages' households in three regions, a full set of dummies beside the
    intercept, and one row per area as a statistics office publishes it: its households
    (not those of the villages), x's mean, and each region's share to 4 decimals."""
    sample, census = villages
    region = (pl.col("x") * 1e3).floor() % 3
    sample = sample.with_columns(**{f"r{k}": (region == k).cast(pl.Float64) for k in range(3)})
    rng = np.random.default_rng(7)
    households = rng.integers(150, 400, AREAS + 1)
    counts = np.array([rng.multinomial(n, [0.3, 0.3, 0.4]) for n in households])
    shares = {f"r{k}": pl.Series(counts[:, k] / households) for k in range(3)}
    published = _means(census).sort("area").select("area", "x").with_columns(
        N=pl.Series(households), **{c: share.round(4) for c, share in shares.items()})
    return sample, published


def _from_area_rows(sample, rows, **kw):
    return _eblup(sample, rows, pop_size="N", **kw)


def test_shares_published_to_4_decimals_keep_the_dummies_relation(regions):
    sample, published = regions
    # Rounded, the shares sum to 0.9999 to 1.0001; no household is a share.
    assert published.select((pl.col("r0") + pl.col("r1") + pl.col("r2") - 1).abs().max()).item() > 5e-5
    _fitted_as_without(_from_area_rows, sample, published, ["x", "r0", "r1", "r2"], "r2")


def test_a_share_a_hundredth_off_is_refused_in_its_area_only(regions):
    sample, published = regions
    published = published.with_columns(r0=pl.when(pl.col("area") == 4).then(pl.col("r0") + 0.01).otherwise("r0"))
    err = _error(_from_area_rows, sample, published, x=["x", "r0", "r1", "r2"])
    assert (err.title, err.detail) == (TITLE, (
        "Covariate 'r2' repeats a combination of the other covariates and the intercept on the sample "
        "(r2 = 1 - 1·r0 - 1·r1), so the model is fitted without it, but the population of area(s) 4 departs from "
        f"that relation beyond the census's rounding to 4 decimals: {_NOTHING}. Leave it out of x, or add sample "
        "units where the relation does not hold."
    ))


# A sampled household whose copy z of a is 2e-14 off, about forty units in their last
# place: a census departing by less than four times the sample's own departure keeps the
# relation, one departing by more breaks it.
_OFF_ON_THE_SAMPLE = 2e-14
# The census's departure, in every household of area 6, and the areas refused for it: to
# full precision, as the sample's copy is, so that no rounding of the census's is allowed.
SAMPLES_OWN = {"within-four-times-the-samples-own": (4.7e-14, None), "beyond-four-times": (1.93e-13, "6")}


@pytest.mark.parametrize("fit", FITS)
@pytest.mark.parametrize("case", SAMPLES_OWN)
def test_a_census_may_depart_as_the_sample_does_and_no_more(villages, case, fit):
    departure, refused = SAMPLES_OWN[case]
    sample, census = villages
    sample = sample.with_columns(z=pl.when(pl.int_range(pl.len()) == 0).then(pl.col("a") + _OFF_ON_THE_SAMPLE)
                                 .otherwise("z"))
    census = census.with_columns(z=pl.when(pl.col("area") == 6).then(pl.col("a") + departure).otherwise("z"))
    if refused is None:
        _fitted_as_without(FITS[fit], sample, census, ["x", "a", "z"], "z")
        return
    err = _error(FITS[fit], sample, census, x=["x", "a", "z"])
    assert (err.title, err.detail) == (TITLE, (
        "Covariate 'z' repeats a combination of the other covariates and the intercept on the sample (z = 1·a), "
        f"so the model is fitted without it, but the population of area(s) {refused} departs from that relation: "
        f"{_NOTHING}. Leave it out of x, or add sample units where the relation does not hold."
    ))


@pytest.mark.parametrize("fit", ["eblup", "eblup-bootstrap"])
def test_census_units_without_the_left_out_covariate_keep_its_relation(villages, fit):
    sample, census = villages
    # The census's means are taken over the units that hold a value.
    census = census.with_columns(z=_in_last_households([5], None, pl.col("z")))
    _fitted_as_without(FITS[fit], sample, census, ["x", "a", "z"], "z")


def test_a_constant_recorded_to_fewer_decimals_may_differ_by_their_rounding_and_no_more(villages):
    sample, census = (frame.with_columns(rate=pl.lit(np.pi)) for frame in villages)
    # 3.1 is pi to 1 decimal; 3.2 is not.
    census = census.with_columns(rate=pl.when(pl.col("area") == 2).then(3.2).otherwise(3.1))
    err = _error(_eblup, sample, census, x=["x", "a", "rate"])
    assert (err.title, err.detail) == (TITLE, (
        "Covariate 'rate' is constant (3.14159) on the sample, so the model is fitted without it, but it differs "
        "from 3.14159 beyond the census's rounding to 1 decimal in the population of area(s) 2: "
        f"{_NOTHING}. Leave it out of x, or add sample units where it differs from 3.14159."
    ))
