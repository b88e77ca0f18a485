"""Provides the custom enums used throughout the SAE module."""

from enum import StrEnum, unique
from typing import NamedTuple


@unique
class Indicator(StrEnum):
    """Standard Poverty and Inequality Indicators."""

    MEAN = "Mean"
    MEDIAN = "Median"
    POVERTY_HEADCOUNT = "Poverty Headcount"
    POVERTY_GAP = "Poverty Gap"
    POVERTY_SEVERITY = "Poverty Severity"
    GINI = "Gini Coefficient"
    QSR = "Quintile Share Ratio"

    def __str__(self) -> str:
        return self.value


class IndicatorEntry(NamedTuple):
    """What the library knows of one built-in indicator.

    `names`: the folded spellings a caller may use for it (trimmed, lower case,
    spaces as underscores); `function`: the name of its function in
    `kernels.simulations.ebp_monte_carlo` (a name, so that the core stays free
    of JAX); `code`: the number the extension's Monte Carlo kernel knows it by.
    """

    member: Indicator
    names: tuple[str, ...]
    function: str
    code: int


# The one declaration of the built-in indicators: the option table `INDICATOR`,
# the registry of the bootstraps and the native kernel's codes are read from it.
INDICATORS: tuple[IndicatorEntry, ...] = (
    IndicatorEntry(Indicator.MEAN, ("mean",), "calc_mean", 0),
    IndicatorEntry(Indicator.MEDIAN, ("median",), "calc_median", 1),
    IndicatorEntry(
        Indicator.POVERTY_HEADCOUNT,
        ("headcount", "poverty_headcount", "poverty-headcount", "fgt0"),
        "calc_headcount",
        2,
    ),
    IndicatorEntry(Indicator.POVERTY_GAP, ("gap", "poverty_gap", "poverty-gap", "fgt1"), "calc_poverty_gap", 3),
    IndicatorEntry(
        Indicator.POVERTY_SEVERITY,
        ("severity", "poverty_severity", "poverty-severity", "fgt2"),
        "calc_poverty_severity",
        4,
    ),
    IndicatorEntry(Indicator.GINI, ("gini", "gini_coefficient"), "calc_gini", 5),
    IndicatorEntry(Indicator.QSR, ("qsr", "quintile_share_ratio"), "calc_qsr", 6),
)


@unique
class ImputationType(StrEnum):
    """Strategy for Mass Imputation (Census generation)."""

    PARAMETRIC = "Parametric"
    RESIDUAL = "Residual Bootstrap"

    def __str__(self) -> str:
        return self.value
