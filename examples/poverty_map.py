"""A poverty map: EBP estimates of poverty and inequality in 100 areas from a 2 % survey.

The census of 200,000 households (synthetic_census.py) holds four covariates per
household for every area; the survey, 2 % of the households of 90 areas, adds
their income. Ten areas have no survey households at all. `UnitLevel.ebp` fits a
nested-error model to the Box-Cox transformed income of the survey, simulates the
income of every census household 100 times to estimate each area's poverty
headcount and gap (at 60 % of the median survey income), mean income and Gini
coefficient, and takes their MSEs from a parametric bootstrap of 50 replicates.

Because the census is generated, its true incomes are known: the example ends by
comparing the estimates with the census truth.

Run it with:  python examples/poverty_map.py
"""

import time

import polars as pl

from orvo_sae import Indicator, UnitLevel
from synthetic_census import area_truth, make_census

INDICATORS = [Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP, Indicator.MEAN, Indicator.GINI]
HEADCOUNT = Indicator.POVERTY_HEADCOUNT.value


def main() -> None:
    start = time.perf_counter()
    data = make_census(200_000, 100, n_covariates=4, largest=8_000, unsampled_areas=10)
    sample, census = data.sample, data.census
    threshold = 0.6 * sample["income"].median()
    sizes = census.group_by("area").agg(pl.len().alias("N"))
    sampled = sample.group_by("area").agg(pl.len().alias("n"))
    print(
        f"Census: {census.height:,} households in {sizes.height} areas of {sizes['N'].min():,} to "
        f"{sizes['N'].max():,}; survey: {sample.height:,} households in {sampled.height} areas."
    )
    print(f"Poverty line: 60 % of the median survey income, {threshold:,.0f}.\n")

    fit_start = time.perf_counter()
    result = UnitLevel(sample).ebp(
        "income",
        x=data.covariates,
        area="area",
        pop_data=census.drop("income"),  # what a census holds: the covariates only
        indicators=INDICATORS,
        threshold=threshold,
        n_mc=100,
        n_reps=50,
        rstate=2024,
    )
    fit_seconds = time.perf_counter() - fit_start
    print(result)

    estimates = result.to_polars("predictions")
    truth = area_truth(census, threshold).unpivot(index="area", variable_name="indicator", value_name="true")
    compared = estimates.join(truth, on=["area", "indicator"])
    _print_poorest(compared, sizes, sampled)
    _print_accuracy(compared, sample, threshold)
    print(f"\nThe EBP fit took {fit_seconds:.1f} s, the whole example {time.perf_counter() - start:.1f} s.")


def _print_poorest(compared: pl.DataFrame, sizes: pl.DataFrame, sampled: pl.DataFrame) -> None:
    wide = (
        compared.filter(pl.col("indicator") == HEADCOUNT)
        .select("area", "pred", (100 * pl.col("cv")).alias("cv %"), "lci", "uci", "true")
        .join(
            compared.filter(pl.col("indicator") != HEADCOUNT)
            .pivot("indicator", index="area", values="pred"),
            on="area",
        )
        .join(sizes, on="area")
        .join(sampled, on="area", how="left")
        .with_columns(pl.col("n").fill_null(0))
        .sort("pred", descending=True)
        .head(10)
        .rename({"pred": "headcount", "true": "true headcount"})
    )
    print("\nThe ten poorest areas by estimated headcount (interval: estimate ± 1.96 root MSE):")
    with pl.Config(tbl_rows=10, tbl_cols=-1, tbl_hide_dataframe_shape=True, tbl_hide_column_data_types=True,
                   float_precision=3, tbl_width_chars=160):
        print(wide.select("area", "N", "n", "headcount", "cv %", "lci", "uci", "true headcount",
                          "Poverty Gap", "Mean", "Gini Coefficient"))


def _print_accuracy(compared: pl.DataFrame, sample: pl.DataFrame, threshold: float) -> None:
    headcount = compared.filter(pl.col("indicator") == HEADCOUNT)
    error = (headcount["pred"] - headcount["true"]).abs()
    # The survey's own estimate, where there is one: the share of sampled households below the line.
    direct = (
        sample.group_by("area")
        .agg((pl.col("income") < threshold).mean().alias("direct"))
        .join(headcount, on="area")
    )
    print(f"\nAgainst the census truth, over all {headcount.height} areas:")
    print(
        f"  headcount: mean absolute error {error.mean():.4f}; in the {direct.height} sampled areas "
        f"{(direct['pred'] - direct['true']).abs().mean():.4f}, against "
        f"{(direct['direct'] - direct['true']).abs().mean():.4f} for the survey's direct estimate"
    )
    covered = compared.group_by("indicator").agg(
        pl.col("true").is_between(pl.col("lci"), pl.col("uci")).mean().alias("coverage")
    )
    coverage = dict(covered.iter_rows())
    shares = ", ".join(f"{ind.value} {100 * coverage[ind.value]:.0f} %" for ind in INDICATORS)
    print(f"  coverage of the 95 % intervals: {shares}")


if __name__ == "__main__":
    main()
