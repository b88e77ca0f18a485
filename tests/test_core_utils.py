import decimal
import sys

import numpy as np
import polars as pl
import pytest
from orvo import Cat, Feature, ModelError

from orvo_sae.core.containers import SAEPred
from orvo_sae.core.utils import (
    in_area_order,
    mean_over_replicates,
    _progress_iterator,
    resolve_model_features,
    resolve_model_terms,
    size_buckets,
    sort_predictions,
    two_sided_p_value,
)


@pytest.fixture(scope="module")
def frame():
    return pl.LazyFrame(
        {
            "income": [1.0, 2.0, 3.0, 4.0, 5.0],
            "age": [30, 40, 50, 60, 70],
            "region": ["b", "a", "c", "a", None],
            "size": [10, 2, 1, 2, 10],
            "x_[low]": [0.5, 0.5, 0.5, 0.5, 0.5],
            "const": ["k", "k", None, "k", "k"],
            "empty": pl.Series([None] * 5, dtype=pl.String),
        }
    )


@pytest.mark.parametrize(
    "x, names",
    [
        ("income", ["income"]),
        (("age", "income"), ["age", "income"]),
        ([], []),
        ((), []),
        (Feature("age"), ["age"]),
        (["income", Feature("age")], ["income", "age"]),
        (Cat("region"), ["region_b", "region_c"]),
        (Cat("region", ref="c"), ["region_a", "region_b"]),
        (Cat("size", ref=10.0), ["size_1", "size_2"]),
        ([Cat("size"), "income"], ["size_2", "size_10", "income"]),
        ([Cat("const"), Cat("empty"), "age"], ["age"]),
        (None, ["None"]),
        ("missing", ["missing"]),
    ],
)
def test_resolve_model_features_names(frame, x, names):
    exprs, out = resolve_model_features(x, frame)
    assert out == names
    assert len(exprs) == len(names)


def test_resolve_model_features_expressions_build_the_design(frame):
    exprs, names = resolve_model_features(["x_[low]", Cat("region", ref="b")], frame)
    design = frame.select(exprs).collect()
    assert design.columns == names == ["x_[low]", "region_a", "region_c"]
    assert design["region_a"].to_list() == [0.0, 1.0, 0.0, 1.0, None]
    assert design["region_c"].to_list() == [0.0, 0.0, 1.0, 0.0, None]
    assert design["region_a"].dtype == pl.Float64


def test_resolve_model_features_missing_categorical_column(frame):
    with pytest.raises(ModelError) as err:
        resolve_model_features(Cat("nope"), frame)
    assert err.value.title == "Categorical Resolution Error"
    assert "nope" in err.value.detail
    assert err.value.__context__ is not None


@pytest.mark.parametrize(
    "term, detail",
    [
        (Cat("region", ref="z"),
         "Cat('region', ref='z') names a reference level that column 'region' does not hold; its levels are "
         "'a', 'b', 'c'. Give one of them as ref, or leave ref out to take the first level, 'a', as the "
         "reference."),
        (Cat("size", ref="10"),
         "Cat('size', ref='10') names a reference level that column 'size' does not hold; its levels are "
         "1, 2, 10. Give ref=10 (levels are compared with their type), or leave ref out to take the first "
         "level, 1, as the reference."),
        (Cat("age", ref=35),
         "Cat('age', ref=35) names a reference level that column 'age' does not hold; its levels are "
         "30, 40, 50, 60, 70. Give one of them as ref, or leave ref out to take the first level, 30, as the "
         "reference."),
        (Cat("size", ref=True),
         "Cat('size', ref=True) names a reference level that column 'size' does not hold; its levels are 1, 2, 10. "
         "Give ref=1 (levels are compared with their type), or leave ref out to take the first level, 1, as the "
         "reference."),
        (Cat("income", ref=np.False_),
         "Cat('income', ref=np.False_) names a reference level that column 'income' does not hold; its levels are "
         "1.0, 2.0, 3.0, 4.0, 5.0. Give one of them as ref, or leave ref out to take the first level, 1.0, as the "
         "reference."),
        (Cat("income", ref="2.0"),
         "Cat('income', ref='2.0') names a reference level that column 'income' does not hold; its levels are "
         "1.0, 2.0, 3.0, 4.0, 5.0. Give ref=2.0 (levels are compared with their type), or leave ref out to take "
         "the first level, 1.0, as the reference."),
        (Cat("region", ref=1),
         "Cat('region', ref=1) names a reference level that column 'region' does not hold; its levels are "
         "'a', 'b', 'c'. Give one of them as ref, or leave ref out to take the first level, 'a', as the "
         "reference."),
    ],
    ids=["text-not-held", "text-of-a-number", "number-not-held", "bool-on-integers", "bool-on-floats",
         "text-on-floats", "number-on-texts"],
)
def test_a_reference_level_the_column_does_not_hold_is_refused(frame, term, detail):
    with pytest.raises(ModelError) as err:
        resolve_model_features(["income", term], frame)
    assert (err.value.title, err.value.detail) == ("Unknown categorical reference level", detail)


@pytest.mark.parametrize(
    "term, level",
    [
        (Cat("size", ref=10.0), 10),
        (Cat("size", ref=np.float32(2.0)), 2),
        (Cat("income", ref=3), 3.0),
        (Cat("income", ref=decimal.Decimal("4")), 4.0),
        (Cat("age", ref=np.int8(40)), 40),
    ],
)
def test_a_reference_equal_in_value_to_a_level_takes_that_level_in_the_columns_type(frame, term, level):
    (categorical,) = resolve_model_terms([term], frame).categoricals
    first = categorical.levels[0]
    assert (first, type(first)) == (level, type(level))
    assert all(type(other) is type(level) for other in categorical.levels)


def test_a_flag_refers_to_a_level_of_a_boolean_column():
    flags = pl.LazyFrame({"urban": [True, False, None]})
    (categorical,) = resolve_model_terms([Cat("urban", ref=np.True_)], flags).categoricals
    assert categorical.levels == (True, False) and categorical.columns == ("urban_False",)


def test_a_refused_reference_names_the_first_few_levels():
    many = pl.LazyFrame({"code": list(range(1, 9))})
    with pytest.raises(ModelError, match="its levels are 1, 2, 3, 4, 5 and 3 more. "):
        resolve_model_features(Cat("code", ref=0), many)


def test_a_reference_on_a_column_without_levels_is_left_to_the_sample_checks(frame):
    assert resolve_model_features(Cat("empty", ref="a"), frame)[1] == []


def _preds(*pairs):
    return [SAEPred(area, float(i), 0.0, 0.0, 0.0, 0.0, indicator=ind)
            for i, (area, ind) in enumerate(pairs)]


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([("10", "m"), ("2", "m"), ("1", "m")], [2, 1, 0]),
        ([(10, "m"), ("2", "m"), (1.5, "m")], [2, 1, 0]),
        ([("10", "m"), ("2", "m"), ("A", "m")], [0, 1, 2]),
        ([(10, "m"), (None, "m"), (2, "m")], [0, 2, 1]),  # '10' < '2' < 'None'
        ([(3, "Mean"), (3, "Gini Coefficient")], [1, 0]),
        ([(3, "Mean"), (3, "Mean"), (1, "Mean")], [2, 0, 1]),
        ([(3, "Mean"), (3, None)], [1, 0]),
        ([("1", "Mean"), ("01", "Gini Coefficient"), ("1", "Gini Coefficient")], [1, 2, 0]),
        ([([1], "m"), ("2", "m")], [1, 0]),  # unhashable: as text, "2" < "[1]"
        # Integers beyond 2**53 stay apart, which as floats they would not.
        ([(2**53 + 2, "Mean"), (2**53 + 1, "Mean"), (2**53 + 1, "Gini")], [2, 1, 0]),
        ([(2**53 + 1, "m"), (float(2**53), "m"), (2**53 + 1.5, "m")], [1, 0, 2]),
        ([(str(2**53 + 2), "Mean"), (str(2**53 + 1), "Mean"), (" 9", "Mean")], [2, 1, 0]),
        ([(decimal.Decimal(2**53 + 1), "m"), (2**53, "m"), (decimal.Decimal("9007199254740992.5"), "m")], [1, 2, 0]),
    ],
)
def test_sort_predictions(pairs, expected):
    preds = _preds(*pairs)
    before = list(preds)
    out = sort_predictions(preds)
    assert [int(p.pred) for p in out] == expected
    assert preds == before


def test_sort_predictions_empty():
    assert sort_predictions(iter([])) == []


@pytest.mark.parametrize(
    "labels, among, expected",
    [
        ([10, 2, 2**53 + 2, 2**53 + 1], None, [2, 10, 2**53 + 1, 2**53 + 2]),
        (["10", "2", "1"], None, ["1", "2", "10"]),
        # The rule is the results' own, decided by every area of them.
        (["10", "2"], ["10", "2", "A"], ["10", "2"]),
        (["10", "2"], ["10", "2", "3"], ["2", "10"]),
    ],
)
def test_areas_are_listed_in_the_results_order(labels, among, expected):
    assert in_area_order(labels, among) == expected


def test_two_sided_p_value_is_twice_the_normal_upper_tail_elementwise():
    from scipy.stats import norm

    z = np.array([0.0, 1e-8, -0.5, 1.96, -4.0, 8.5, 30.0, -37.5, np.inf, np.nan])
    p = two_sided_p_value(z)
    assert p.shape == z.shape
    # Far in the tail, 2·(1 - Φ(|z|)) would round to 0; the upper tail keeps it.
    np.testing.assert_allclose(p, 2 * norm.sf(np.abs(z)), rtol=1e-12)
    assert float(two_sided_p_value(-1.96)) == pytest.approx(0.04999579029644087, rel=1e-12)


@pytest.mark.parametrize(
    "counts, n, expected",
    [
        ([5, 50, 7, 50, 1], 2, [[1, 3, 2], [0, 4]]),
        (np.array([5, 50, 7, 50, 1], dtype=np.uint32), 2, [[1, 3, 2], [0, 4]]),
        (np.array([0, 3, 4_000_000_000], dtype=np.uint32), 3, [[2], [1], [0]]),
        ([3, 1, 2], 4, [[0], [2], [1]]),
        ([3, 1, 2], 0, [[0, 2, 1]]),
        ([3, 1, 2], 2.9, [[0, 2], [1]]),
        ([], 4, []),
    ],
)
def test_size_buckets(counts, n, expected):
    out = size_buckets(counts, n)
    assert [part.tolist() for part in out] == expected


def test_size_buckets_equal_counts():
    out = size_buckets(np.arange(10), 4)
    assert [len(part) for part in out] == [3, 3, 2, 2]
    assert sorted(np.concatenate(out).tolist()) == list(range(10))


def _run(it, capsys):
    """Iterate, recording after which index each printed line appeared."""
    seen = []
    for i in it:
        seen.append((i, capsys.readouterr().out))
    return seen, capsys.readouterr().out


def test_progress_disabled_is_plain_range(capsys):
    it = _progress_iterator(n_batches=3, batch_size=10, n_reps=30, enabled=False,
                            use_tqdm=True, msg={"print_every": "bad"})
    assert it == range(3)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "n_batches, msg, header, batch_lines",
    [
        (3, None, "Bootstrap: 250 reps, batch_size=100, batches=3", [1, 3]),
        (12, {}, "Bootstrap: 250 reps, batch_size=100, batches=12", [1, 6, 11, 12]),
        (1, None, "Bootstrap: 250 reps, batch_size=100, batches=1", [1]),
        (4, {"desc": "EBP"}, "EBP: 250 reps, batch_size=100, batches=4", [1, 4]),
        (4, {"desc": "EBP", "fallback": "Running bootstrap", "print_every": "2"},
         "Running bootstrap: 250 reps, batch_size=100, batches=4", [1, 3, 4]),
    ],
)
def test_progress_printed_lines(capsys, n_batches, msg, header, batch_lines):
    it = _progress_iterator(n_batches=n_batches, batch_size=100, n_reps=250, enabled=True,
                            use_tqdm=False, msg=msg)
    assert capsys.readouterr().out == ""  # nothing before the first batch is asked for
    seen, tail = _run(it, capsys)
    assert [i for i, _ in seen] == list(range(n_batches))
    assert seen[0][1] == header + "\n"
    printed = "".join(out for _, out in seen[1:]) + tail
    assert printed == "".join(f"  Batch {b}/{n_batches} completed.\n" for b in batch_lines)
    # Each line follows its own batch: the line for batch i shows up once i is done.
    for b in batch_lines[:-1]:
        assert seen[b][1] == f"  Batch {b}/{n_batches} completed.\n"


def test_progress_zero_batches_prints_header_only(capsys):
    it = _progress_iterator(n_batches=0, batch_size=1, n_reps=0, enabled=True,
                            use_tqdm=False, msg=None)
    assert list(it) == []
    assert capsys.readouterr().out == "Bootstrap: 0 reps, batch_size=1, batches=0\n"


def test_progress_uses_tqdm_when_present(capsys):
    tqdm = pytest.importorskip("tqdm")
    it = _progress_iterator(n_batches=2, batch_size=100, n_reps=200, enabled=True,
                            use_tqdm=True, msg=None)
    assert isinstance(it, tqdm.tqdm)
    assert it.desc == "Bootstrap (Batch size: 100)" and it.unit == "batch"
    assert list(it) == [0, 1]
    assert capsys.readouterr().out == ""


def test_progress_without_tqdm_falls_back_to_lines(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    it = _progress_iterator(n_batches=2, batch_size=100, n_reps=200, enabled=True,
                            use_tqdm=True, msg={"desc": "Running bootstrap"})
    assert list(it) == [0, 1]
    assert capsys.readouterr().out == (
        "Running bootstrap: 200 reps, batch_size=100, batches=2\n"
        "  Batch 1/2 completed.\n"
        "  Batch 2/2 completed.\n"
    )


@pytest.mark.parametrize("keys_per_rep", [1, 2, 3])
@pytest.mark.parametrize("batch_size", [1, 3, 7, 20])
def test_batch_loop_gives_replicate_r_its_own_rows_of_one_split(keys_per_rep, batch_size):
    import jax
    import jax.numpy as jnp

    n_reps, key = 7, jax.random.PRNGKey(3)
    rows = np.asarray(jax.random.split(key, n_reps * keys_per_rep), dtype=np.float64)
    # Replicate r owns rows k·r .. k·r + k − 1: its "squared error" is the sum of their words.
    expected = rows.reshape(n_reps, keys_per_rep * 2).sum(axis=1).mean()
    shapes = []

    def batch_fn(batch_keys):
        shapes.append(batch_keys.shape)
        return jnp.sum(batch_keys.astype(jnp.float64), axis=(1, 2))[:, None] * jnp.ones((1, 2))

    mean = mean_over_replicates(batch_fn, key, n_reps, batch_size, (2,), False,
                                 keys_per_rep=keys_per_rep)
    np.testing.assert_allclose(np.asarray(mean), [expected, expected], rtol=1e-12)
    # Every batch has one shape, the last one padded.
    assert set(shapes) == {(batch_size, keys_per_rep, 2)}
    assert len(shapes) == -(-n_reps // batch_size)
