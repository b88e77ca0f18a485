"""Case-insensitive normalisation for the string options in the public API.

Every table maps the folded spelling of an accepted name (trimmed, lower case,
spaces as underscores) to its canonical value; `normalize` is the one way a
caller's string is resolved against a table.
"""

from .enumerations import INDICATORS

METHOD: dict[str, str] = {
    "reml": "REML",
    "ml": "ML",
    "maximum-likelihood": "ML",
    "maximum_likelihood": "ML",
    "restricted-maximum-likelihood": "REML",
    "restricted_maximum_likelihood": "REML",
}

MSE: dict[str, str] = {
    "analytical": "analytical",
    "prasad_rao": "analytical",
    "prasad-rao": "analytical",
    "prasadrao": "analytical",
    "bootstrap": "bootstrap",
    "boot": "bootstrap",
    "parametric-bootstrap": "bootstrap",
    "parametric_bootstrap": "bootstrap",
}

STATISTIC: dict[str, str] = {
    "mean": "mean",
    "total": "total",
    "sum": "total",
    "proportion": "proportion",
    "prop": "proportion",
    "ratio": "ratio",
}

TRANSFORMATION: dict[str, str] = {
    "boxcox": "boxcox",
    "box-cox": "boxcox",
    "box_cox": "boxcox",
    "log": "log",
    "logarithm": "log",
    "none": "none",
    "identity": "none",
}

# Read from the indicator table, so that a new indicator is declared in one place.
INDICATOR: dict[str, str] = {name: str(entry.member) for entry in INDICATORS for name in entry.names}


def option_key(text: str) -> str:
    """The folded spelling under which the tables list an option."""
    return text.strip().lower().replace(" ", "_")


def normalize(value: str, table: dict[str, str], param: str) -> str:
    """Resolve `value` against `table`, ignoring case and surrounding space."""
    if not isinstance(value, str):
        value = str(value)
    try:
        return table[option_key(value)]
    except KeyError:
        pass
    # Raised outside the handler: the failed lookup is no news to the caller.
    expected = sorted(set(table.values()))
    raise ValueError(f"{param}={value!r} is not recognised. Expected one of {expected} (case-insensitive).")
