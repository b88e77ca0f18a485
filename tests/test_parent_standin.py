"""The stand-in for the parent survey package offers what orvo_sae relies on."""

import numpy as np
import pytest

import orvo
from orvo.errors.model_errors import ModelError


def test_top_level_names():
    for name in ("RE", "Feature", "Cat", "ModelError", "RandomState", "seed_from_random_state", "Sample"):
        assert hasattr(orvo, name), name
    assert orvo.ModelError is ModelError
    assert not hasattr(orvo, "PopParam")


def test_model_error_takes_keywords_only():
    err = ModelError(title="Empty dataset", detail="no rows", code="E1")
    assert (err.title, err.detail, err.code) == ("Empty dataset", "no rows", "E1")
    with pytest.raises(TypeError):
        ModelError("Empty dataset", "no rows")


@pytest.mark.parametrize(
    "make_state",
    [lambda: np.random.default_rng(7), lambda: np.random.RandomState(7)],
    ids=["Generator", "RandomState"],
)
def test_seed_from_numpy_states(make_state):
    seed = orvo.seed_from_random_state(make_state())
    assert isinstance(seed, int) and 0 <= seed < 2**30
    assert orvo.seed_from_random_state(make_state()) == seed  # equal states, equal seeds


@pytest.mark.parametrize("bad", ["7", 1.5, None, object()])
def test_seed_refuses_other_states(bad):
    with pytest.raises(TypeError):
        orvo.seed_from_random_state(bad)


def test_integer_is_its_own_seed():
    assert orvo.seed_from_random_state(12345) == 12345
    assert orvo.seed_from_random_state(np.int64(3)) == 3
