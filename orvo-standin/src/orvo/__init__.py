"""Stand-in for the parent survey package: the few names orvo_sae imports.

The real package carries much more; only what orvo_sae relies on is offered
here, with the behaviour orvo_sae expects of it.
"""

from orvo.core.terms import RE, Cat, Feature
from orvo.errors.model_errors import ModelError
from orvo.random import RandomState, seed_from_random_state
from orvo.sample import Sample

__all__ = [
    "RE",
    "Cat",
    "Feature",
    "ModelError",
    "RandomState",
    "Sample",
    "seed_from_random_state",
]
