"""A synthetic household census and its survey sample, with the census truth per area.

Shared by the poverty-map example and the unit-level benchmarks, which import it
by path. Everything is drawn from one NumPy generator seeded by `seed`, so a call
with the same arguments returns the same frames.

The census has `n_units` households in `n_areas` areas of skewed (log-normal)
sizes. Each household has `n_covariates` covariates x1, x2, ... (odd ones 0/1
indicators, even ones continuous), both with area-level differences so that
the covariates explain part of the variation between areas, and an income from
a nested-error model on the log scale:

    log(income) = 9.5 + sum_j beta_j * x_j + u_area + e,   u ~ N(0, 0.2²), e ~ N(0, 0.5²)

The survey sample draws `sample_fraction` of the households of each area, without
replacement; `unsampled_areas` areas, chosen at random, get no sample at all.
"""

from typing import NamedTuple

import numpy as np
import polars as pl

SIGMA_U, SIGMA_E = 0.2, 0.5


class Census(NamedTuple):
    census: pl.DataFrame  # area, x1 .. xp, income: one row per household, by area
    sample: pl.DataFrame  # the sampled rows of `census`, same columns, by area
    covariates: list[str]


def area_sizes(rng, n_units, n_areas, *, largest=None, smallest=100, skew=1.0):
    """Log-normal area sizes of at least `smallest`, summing to `n_units`.

    With `largest`, one area has exactly that size and the others stay below it.
    """
    weights = rng.lognormal(0.0, skew, n_areas)
    cap = np.full(n_areas, np.inf)
    fixed = np.zeros(n_areas)
    if largest is not None:
        top = np.argmax(weights)
        fixed[top] = cap[top] = largest
        weights[top] = 0.0
        cap[np.arange(n_areas) != top] = largest - 1
    free = np.where(fixed > 0, 0.0, 1.0)
    spare = n_units - fixed.sum() - smallest * free.sum()
    room = (cap - fixed - smallest * free) * free
    if not 0 <= spare <= room.sum():
        raise ValueError(f"{n_units} households do not fit {n_areas} areas of {smallest} to {largest}")
    # Share the spare units by weight, moving what a capped area cannot hold to the others.
    extra = np.zeros(n_areas)
    open_ = free > 0
    while spare > 1e-9:
        share = np.where(open_, weights, 0.0)
        share = spare * share / share.sum()
        take = np.minimum(share, room - extra)
        extra += take
        spare -= take.sum()
        open_ &= extra < room - 1e-9
    sizes = fixed + smallest * free + extra
    floors = np.floor(sizes).astype(np.int64)
    # Largest remainders absorb the rounding, so the total stays exact.
    short = n_units - floors.sum()
    floors[np.argsort(floors - sizes)[:short]] += 1
    return floors


def make_census(
    n_units=200_000,
    n_areas=100,
    *,
    n_covariates=4,
    largest=None,
    smallest=100,
    sample_fraction=0.02,
    unsampled_areas=0,
    seed=20240601,
) -> Census:
    rng = np.random.default_rng(seed)
    sizes = area_sizes(rng, n_units, n_areas, largest=largest, smallest=smallest)
    area = np.repeat(np.arange(n_areas), sizes)

    names = [f"x{j + 1}" for j in range(n_covariates)]
    X = np.empty((n_units, n_covariates))
    for j in range(n_covariates):
        if j % 2 == 0:
            share = rng.uniform(0.15, 0.85, n_areas)
            X[:, j] = rng.random(n_units) < share[area]
        else:
            level = rng.normal(0.0, 0.5, n_areas)
            X[:, j] = level[area] + rng.normal(0.0, 1.0, n_units)
    # Alternating signs, scaled so the covariates explain a similar share for any count.
    beta = np.array([0.5, 0.25] * n_covariates)[:n_covariates] * (-1.0) ** np.arange(n_covariates)
    beta *= np.sqrt(4.0 / n_covariates)
    u = rng.normal(0.0, SIGMA_U, n_areas)
    log_income = 9.5 + X @ beta + u[area] + rng.normal(0.0, SIGMA_E, n_units)

    census = pl.DataFrame({"area": area + 1, **dict(zip(names, X.T)), "income": np.exp(log_income)})
    return Census(census, census[_sample_rows(rng, area, sizes, sample_fraction, unsampled_areas)], names)


def _sample_rows(rng, area, sizes, fraction, unsampled_areas):
    n_i = np.round(fraction * sizes).astype(np.int64)
    n_i[rng.choice(sizes.size, unsampled_areas, replace=False)] = 0
    # A random order within each area; its first n_i households are the sample.
    order = np.lexsort((rng.random(area.size), area))
    start = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    position = np.arange(area.size) - start[area[order]]
    return np.sort(order[position < n_i[area[order]]])


def area_truth(census: pl.DataFrame, threshold: float) -> pl.DataFrame:
    """Census value per area of the mean income, the poverty headcount and gap at
    `threshold`, and the Gini coefficient."""
    return (
        census.lazy()
        .group_by("area")
        .agg(
            pl.col("income").mean().alias("Mean"),
            (pl.col("income") < threshold).mean().alias("Poverty Headcount"),
            (1.0 - pl.col("income") / threshold).clip(lower_bound=0.0).mean().alias("Poverty Gap"),
            _gini(pl.col("income")).alias("Gini Coefficient"),
        )
        .sort("area")
        .collect()
    )


def _gini(y: pl.Expr) -> pl.Expr:
    # G = 2·Σ r·y(r) / (N·Σ y) − (N + 1)/N over the ascending incomes y(1) .. y(N).
    y = y.sort()
    n = y.len()
    return 2.0 * (pl.int_range(1, n + 1) * y).sum() / (n * y.sum()) - (n + 1) / n
