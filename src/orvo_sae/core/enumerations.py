"""Provides the custom enums used throughout the SAE module."""

from enum import StrEnum, unique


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


@unique
class ImputationType(StrEnum):
    """Strategy for Mass Imputation (Census generation)."""

    PARAMETRIC = "Parametric"
    RESIDUAL = "Residual Bootstrap"

    def __str__(self) -> str:
        return self.value
