import pytest

from orvo_sae.core.enumerations import ImputationType, Indicator
from orvo_sae.core.options import INDICATOR, METHOD, MSE, STATISTIC, TRANSFORMATION, normalize


@pytest.mark.parametrize(
    "value, table, expected",
    [
        ("  REML\n", METHOD, "REML"),
        ("Ml", METHOD, "ML"),
        ("Maximum Likelihood", METHOD, "ML"),
        ("Maximum-Likelihood", METHOD, "ML"),
        ("restricted maximum likelihood", METHOD, "REML"),
        ("Prasad Rao", MSE, "analytical"),
        ("PRASAD-RAO", MSE, "analytical"),
        ("prasadrao", MSE, "analytical"),
        ("Parametric Bootstrap", MSE, "bootstrap"),
        ("\tboot ", MSE, "bootstrap"),
        ("Box Cox", TRANSFORMATION, "boxcox"),
        ("Identity", TRANSFORMATION, "none"),
        (None, TRANSFORMATION, "none"),
        ("FGT0", INDICATOR, "Poverty Headcount"),
        ("fgt1", INDICATOR, "Poverty Gap"),
        ("FGT2", INDICATOR, "Poverty Severity"),
        ("Sum", STATISTIC, "total"),
    ],
)
def test_normalize_folds_case_space_and_aliases(value, table, expected):
    assert normalize(value, table, "param") == expected


@pytest.mark.parametrize("member", list(Indicator))
def test_every_indicator_value_and_member_resolves_to_itself(member):
    assert normalize(member.value, INDICATOR, "indicator") == member.value
    assert normalize(member, INDICATOR, "indicator") == member.value


@pytest.mark.parametrize(
    "value, table, param, message",
    [
        ("Bayes ", METHOD, "method",
         "method='Bayes ' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        (1, METHOD, "method",
         "method='1' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        (None, METHOD, "method",
         "method='None' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        ("maximum  likelihood", METHOD, "method",
         "method='maximum  likelihood' is not recognised. Expected one of ['ML', 'REML'] "
         "(case-insensitive)."),
        ("", MSE, "mse",
         "mse='' is not recognised. Expected one of ['analytical', 'bootstrap'] (case-insensitive)."),
        ("   ", MSE, "mse",
         "mse='   ' is not recognised. Expected one of ['analytical', 'bootstrap'] "
         "(case-insensitive)."),
        ("box\tcox", TRANSFORMATION, "transformation",
         "transformation='box\\tcox' is not recognised. Expected one of ['boxcox', 'log', 'none'] "
         "(case-insensitive)."),
        ("count", STATISTIC, "statistic",
         "statistic='count' is not recognised. Expected one of "
         "['mean', 'proportion', 'ratio', 'total'] (case-insensitive)."),
        ("gini-coefficient", INDICATOR, "indicator",
         "indicator='gini-coefficient' is not recognised. Expected one of ['Gini Coefficient', "
         "'Mean', 'Median', 'Poverty Gap', 'Poverty Headcount', 'Poverty Severity', "
         "'Quintile Share Ratio'] (case-insensitive)."),
    ],
)
def test_normalize_rejects_unknown_values_with_clean_error(value, table, param, message):
    with pytest.raises(ValueError) as err:
        normalize(value, table, param)
    assert str(err.value) == message
    # The failed lookup is an implementation detail, not the error's origin.
    assert err.value.__cause__ is None and err.value.__context__ is None


def test_normalize_lets_other_lookup_failures_through():
    with pytest.raises(TypeError):
        normalize("reml", ["REML"], "method")


def test_tables_use_folded_keys_only():
    for table in (METHOD, MSE, STATISTIC, TRANSFORMATION, INDICATOR):
        assert all(key == key.strip().lower() and " " not in key for key in table)


def test_indicator_members_behave_as_their_texts():
    assert str(Indicator.QSR) == "Quintile Share Ratio"
    assert f"{Indicator.GINI}" == "Gini Coefficient"
    assert repr(Indicator.GINI) == "<Indicator.GINI: 'Gini Coefficient'>"
    assert Indicator("Poverty Gap") is Indicator.POVERTY_GAP
    assert {Indicator.MEAN: 1}["Mean"] == 1
    assert [m.value for m in Indicator] == [
        "Mean", "Median", "Poverty Headcount", "Poverty Gap", "Poverty Severity",
        "Gini Coefficient", "Quintile Share Ratio",
    ]
    assert [str(m) for m in ImputationType] == ["Parametric", "Residual Bootstrap"]
