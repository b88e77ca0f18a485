"""Model terms: a plain covariate, a categorical covariate, a random effect."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Feature:
    """A covariate column used as it stands."""

    name: str


@dataclass(frozen=True)
class Cat:
    """A categorical covariate, expanded into dummies against ``ref``."""

    name: str
    ref: Any = None


@dataclass(frozen=True)
class RE:
    """A random-effect (grouping) column."""

    name: str
