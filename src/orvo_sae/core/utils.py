"""Shared helpers of the fits: model-matrix columns, prediction order, area
size buckets, the batch loop of the bootstraps and its progress, input shapes
of the area-level kernels and normal p-values."""

import decimal
import functools
import math
import numbers
from typing import Any, Callable, Iterable, NamedTuple, Sequence

import polars as pl
from orvo.core.terms import Cat, Feature
from orvo.errors.model_errors import ModelError


# What every fit takes as its covariates `x`: column names, `Feature` terms and
# categorical `Cat` terms, alone or in a list or tuple. `Cat` is named apart, as
# the parent package need not make it a `Feature`.
Covariates = str | Feature | Cat | Sequence[str | Feature | Cat]

# Error messages name this many offending areas or values, then count the rest.
_SHOWN = 5


def listing(items: Sequence[Any], shown: int = _SHOWN) -> str:
    """The first few items as text, with a count of the rest."""
    items = list(items)
    text = ", ".join(str(item) for item in items[:shown])
    rest = len(items) - shown
    return f"{text} and {rest} more" if rest > 0 else text


class CategoricalTerm(NamedTuple):
    """A `Cat` covariate as the sample defines it: its sorted distinct non-null levels,
    reference first, and its 0/1 model-matrix columns, one per level after the reference."""

    name: str
    levels: tuple
    columns: tuple


class ModelTerms(NamedTuple):
    """Model-matrix columns of a covariate specification: the expressions that build them
    on the sample, their names, and the categorical terms behind the dummy columns."""

    exprs: list
    names: list
    categoricals: tuple


def resolve_model_features(x: Covariates, df_lazy: pl.LazyFrame) -> tuple[list[pl.Expr], list[str]]:
    """Parse the `x` argument into model-matrix columns.

    `x` holds column names, `Feature` terms or categorical (`Cat`) terms, alone
    or in a list or tuple. Returns the Polars expressions that select or
    compute the features, dummy variables included, and the names of the
    final model-matrix columns.
    """
    if isinstance(x, (str, Cat)) or not isinstance(x, (list, tuple)):
        x = [x]
    # The fits refuse what is neither a name nor a term (see `covariate_terms` of the
    # models' input checks); here another object stands for the column of its text.
    items = [
        term if isinstance(term, (str, Cat)) else term.name if hasattr(term, "name") else str(term)
        for term in (x or [])
    ]
    terms = resolve_model_terms(items, df_lazy)
    return terms.exprs, terms.names


def resolve_model_terms(items: Sequence[str | Cat], df_lazy: pl.LazyFrame) -> ModelTerms:
    """The model-matrix columns of parsed covariates `items` (column names and `Cat`
    terms, in order), keeping the levels of each categorical term."""
    feature_exprs: list[pl.Expr] = []
    feature_names: list[str] = []
    categoricals = []
    for term in items:
        if isinstance(term, Cat):
            categorical = _categorical_term(term, df_lazy)
            categoricals.append(categorical)
            feature_exprs.extend(
                dummy_column(term.name, level, column)
                for level, column in zip(categorical.levels[1:], categorical.columns)
            )
            feature_names.extend(categorical.columns)
        else:
            feature_names.append(term)
            feature_exprs.append(pl.col(term))
    return ModelTerms(feature_exprs, feature_names, tuple(categoricals))


def dummy_column(name: str, level: Any, column: str) -> pl.Expr:
    """The 0/1 indicator of `level` in the column `name` (null where it is null)."""
    return (pl.col(name) == level).cast(pl.Float64).alias(column)


def _categorical_term(term: Cat, df_lazy: pl.LazyFrame) -> CategoricalTerm:
    name = term.name
    try:
        # One column's distinct values: small enough for the in-memory engine, which
        # answers it several times faster than the streaming one.
        distinct = df_lazy.select(name).unique().collect(engine="in-memory")
        levels = sorted(v for v in distinct.get_column(name).to_list() if v is not None)
    except Exception as exc:
        raise ModelError(title="Categorical Resolution Error", detail=str(exc)) from exc

    ref = term.ref
    # Without levels there is nothing to refer to; the sample's own checks refuse
    # a column that is all nulls, or a sample without rows.
    if ref is not None and levels:
        at = _reference_position(ref, levels)
        if at is None:
            raise _unknown_reference(name, ref, levels)
        # The level itself, in the column's own type, so that the sample's and the
        # census's queries compare like with like.
        levels = [levels[at], *levels[:at], *levels[at + 1 :]]
    # A single level has no contrast to estimate: no dummy column.
    columns = tuple(f"{name}_{level}" for level in levels[1:]) if len(levels) >= 2 else ()
    return CategoricalTerm(name, tuple(levels), columns)


def _reference_position(ref: Any, levels: list) -> int | None:
    """The position of the level equal in value to `ref` (1 names the level 1.0 of a
    column of floats). A bool names only a level of a Boolean column, whose levels are
    bools: elsewhere it would be read as 0 or 1."""
    import numpy as np

    is_flag = isinstance(ref, (bool, np.bool_))
    for at, level in enumerate(levels):
        if is_flag == isinstance(level, bool) and _equal(level, ref):
            return at
    return None


def _unknown_reference(name: str, ref: Any, levels: list) -> ModelError:
    """A reference level the column does not hold would silently leave the first level
    as the reference."""
    # A text "1" is no level of a column of numbers, nor True of a column of 0/1 numbers.
    same_text = [level for level in levels if str(level) == str(ref) or _equal(level, ref)]
    fix = f"Give ref={same_text[0]!r} (levels are compared with their type)" if same_text else (
        "Give one of them as ref"
    )
    return ModelError(
        title="Unknown categorical reference level",
        detail=(
            f"Cat('{name}', ref={ref!r}) names a reference level that column '{name}' does not hold; its "
            f"levels are {listing([repr(level) for level in levels])}. {fix}, or leave ref out "
            f"to take the first level, {levels[0]!r}, as the reference."
        ),
    )


def _equal(level: Any, ref: Any) -> bool:
    """`level == ref`, False where the two cannot be compared (a `ref` that is an array)."""
    try:
        return bool(level == ref)
    except (TypeError, ValueError):
        return False


def sort_predictions(predictions: Iterable[Any]) -> list[Any]:
    """Return predictions ordered by area (`area_order`); the indicator breaks ties
    and the sort is stable."""
    preds = list(predictions)
    order = area_order(p.area for p in preds)

    def key(p: Any) -> tuple[Any, str]:
        return order(p.area), getattr(p, "indicator", None) or ""

    return sorted(preds, key=key)


def area_order(labels: Iterable[Any]) -> Callable[[Any], Any]:
    """The sort key of the results' order of areas labelled `labels`: numerically
    where every label names a number, else as text, so that the keys are never a mix
    of numbers and texts. Lists of areas in messages follow it too."""
    number = _AreaNumbers()
    try:
        for label in labels:
            number[label]
    except (TypeError, ValueError):
        return str
    return number.__getitem__


class _AreaNumbers(dict):
    """`_area_number` of each label, worked out once per area however many rows name it."""

    def __missing__(self, label: Any) -> Any:
        self[label] = value = _area_number(label)
        return value


def in_area_order(labels: Iterable[Any], among: Iterable[Any] | None = None) -> list[Any]:
    """`labels` in the results' order of the areas `among` (default: `labels`)."""
    labels = list(labels)
    return sorted(labels, key=area_order(labels if among is None else among))


def _area_number(label: Any) -> Any:
    """The number an area label names, exactly: an integer, or a text of one, as a
    Python int, which compares exactly with every other number, where as a float the
    integers beyond 2**53 would fall together."""
    if isinstance(label, numbers.Integral):
        return int(label)
    if isinstance(label, str):
        try:
            return int(label)
        except ValueError:
            return float(label)
    if isinstance(label, numbers.Rational) or (isinstance(label, decimal.Decimal) and label.is_finite()):
        return label
    return float(label)


def two_sided_p_value(z: Any) -> Any:
    """Two-sided normal p-value 2·P(Z > |z|) = erfc(|z|/√2), element-wise.

    Taken from the upper tail itself: 2·(1 - Φ(|z|)) rounds to 0 beyond |z| ≈ 8.
    The standard library's erfc spares the first fit the import of SciPy.
    """
    import numpy as np

    return _erfc()(np.abs(np.asarray(z, dtype=float)) * _SQRT1_2)


_SQRT1_2 = math.sqrt(0.5)


@functools.cache
def _erfc():
    import numpy as np

    return np.vectorize(math.erfc, otypes=[float])


def check_area_shapes(X: Any, y: Any, D: Any) -> tuple[int, int]:
    """Shapes of an area-level problem: X (m, p) with m ≥ 1, y and D (m,).

    Returns (m, p). Works on NumPy and JAX arrays alike, tracers included, so
    that a mismatch fails here instead of broadcasting to an (m, m) answer.
    """
    import numpy as np

    if np.ndim(X) != 2:
        raise ValueError(f"X must be a matrix of shape (areas, columns); got shape {np.shape(X)}")
    m, p = np.shape(X)
    if m == 0:
        raise ValueError("X has no rows: there are no areas to fit")
    for name, value in (("y", y), ("D", D)):
        if np.shape(value) != (m,):
            raise ValueError(
                f"{name} must have shape ({m},), one value per row of X; "
                f"got shape {np.shape(value)}"
            )
    return m, p


def size_buckets(counts: Sequence[int], n_buckets: int) -> list:
    """Group area indices so that areas of similar size share a padded tensor.

    Areas are ordered from largest to smallest (ties keep their input order) and
    split into `n_buckets` groups of equal area counts.
    """
    import numpy as np

    sizes = np.asarray(counts)
    if sizes.size == 0:
        return []
    n = max(1, min(int(n_buckets), sizes.size))
    if sizes.dtype.kind in "ub":
        # Negating unsigned counts wraps around (and booleans refuse it).
        sizes = sizes.astype(np.int64)
    order = np.argsort(-sizes, kind="stable")
    return [part for part in np.array_split(order, n) if part.size]


def _progress_iterator(
    *,
    n_batches: int,
    batch_size: int,
    n_reps: int,
    enabled: Any,
    use_tqdm: Any,
    msg: dict[str, Any] | None,
) -> Iterable[int]:
    if not enabled:
        return range(n_batches)
    msg = msg or {}
    desc = msg.get("desc", "Bootstrap")
    fallback = msg.get("fallback", desc)

    if use_tqdm:
        try:
            from tqdm import tqdm

            return tqdm(range(n_batches), desc=f"{desc} (Batch size: {batch_size})", unit="batch")
        except ImportError:
            pass

    print_every = int(msg.get("print_every", 5))

    def batches():
        print(f"{fallback}: {n_reps} reps, batch_size={batch_size}, batches={n_batches}")
        for i in range(n_batches):
            yield i
            done = i + 1
            if done % print_every == 1 or done == n_batches:
                print(f"  Batch {done}/{n_batches} completed.")

    return batches()


# Labels of the bootstraps' progress when the caller names none of its own.
DEFAULT_PROGRESS_MSG = {"desc": "Bootstrap", "fallback": "Running bootstrap", "print_every": 5}


def _replicate_keys(rng_key: Any, n_reps: int, batch_size: int, keys_per_rep: int = 3):
    """`keys_per_rep` keys per replicate, padded with zero keys to whole batches.

    Replicate r always owns rows k·r .. k·r + k − 1 (k = `keys_per_rep`) of one
    split of k·`n_reps` keys, so results do not depend on the batch size.
    Returns (keys of shape (batches · `batch_size`, k, 2), number of batches,
    number of padding replicates in the last batch). The default k = 3 is the
    unit-level bootstraps' layout.
    """
    import jax
    import jax.numpy as jnp

    keys = jax.random.split(rng_key, n_reps * keys_per_rep).reshape(n_reps, keys_per_rep, 2)
    n_batches = -(-n_reps // batch_size)
    pad_len = n_batches * batch_size - n_reps
    if pad_len > 0:
        keys = jnp.concatenate([keys, jnp.zeros((pad_len, keys_per_rep, 2), dtype=keys.dtype)])
    return keys, n_batches, pad_len


def seed_key(seed: int) -> Any:
    """`jax.random.PRNGKey(seed)`, made on the host: with 64-bit integers and
    threefry keys (JAX's default) a key is the seed's two 32-bit halves, and making
    it there spares a fit the compiled conversion a new process would load."""
    import jax
    import numpy as np

    if jax.config.jax_default_prng_impl != "threefry2x32" or not jax.config.jax_enable_x64:
        return jax.random.PRNGKey(seed)
    bits = int(np.array(seed, dtype=np.int64).view(np.uint64))
    return np.array([bits >> 32, bits & 0xFFFFFFFF], dtype=np.uint32)


def plain_call(fn: Any, *args: Any, **static: Any) -> Any:
    """How a bootstrap runs its one program unless the caller keeps programs."""
    return fn(*args, **static)


def _valid_replicates(batch_res: Any, first: Any, n_reps: int) -> Any:
    """`batch_res` with the rows of padding replicates (index `first` + row at or
    past `n_reps`) set to zero.

    A select, not a product: a zero-key replicate that went non-finite must not
    poison the real ones (NaN * 0 is NaN).
    """
    import jax.numpy as jnp

    batch_size = batch_res.shape[0]
    valid = first + jnp.arange(batch_size) < n_reps
    return jnp.where(valid.reshape((batch_size,) + (1,) * (batch_res.ndim - 1)), batch_res, 0.0)


def mean_over_replicates(
    batch_fn: Any,
    rng_key: Any,
    n_reps: int,
    batch_size: int,
    out_shape: tuple[int, ...],
    progress_bar: Any,
    *,
    keys_per_rep: int = 3,
    msg: dict[str, Any] | None = DEFAULT_PROGRESS_MSG,
    count_shape: tuple[int, ...] | None = None,
) -> Any:
    """The batch loop of every bootstrap: the mean of `batch_fn`'s results over `n_reps` replicates.

    `batch_fn(batch_keys)` takes keys of shape (`batch_size`, `keys_per_rep`, 2)
    (layout in `_replicate_keys`) and returns the replicates' squared errors with
    the replicates on axis 0 and `out_shape` behind them. Every batch has the same
    shape (the last is padded with zero keys and their replicates dropped), so
    `batch_fn` compiles once. The host waits for each batch before adding it up;
    `compiled_mean_over_replicates` is the same loop inside one program. With
    `count_shape`, `batch_fn` returns (squared errors, counts), counts of shape
    `count_shape` per replicate, and the loop returns (their mean, the counts summed
    over the replicates).
    """
    import jax

    keys, n_batches, pad_len = _replicate_keys(rng_key, n_reps, batch_size, keys_per_rep)
    totals = _zero_totals(out_shape, count_shape)
    iterator = _progress_iterator(
        n_batches=n_batches,
        batch_size=batch_size,
        n_reps=n_reps,
        enabled=progress_bar,
        use_tqdm=True,
        msg=msg,
    )
    for i in iterator:
        batch_idx = i * batch_size
        batch_res = jax.block_until_ready(batch_fn(keys[batch_idx : batch_idx + batch_size]))
        if i == n_batches - 1 and pad_len > 0:
            batch_res = jax.tree.map(lambda res: _valid_replicates(res, batch_idx, n_reps), batch_res)
        totals = _add_batch(totals, batch_res)
    return _mean_and_counts(totals, n_reps, count_shape)


def _zero_totals(out_shape: tuple[int, ...], count_shape: tuple[int, ...] | None) -> Any:
    import jax.numpy as jnp

    if count_shape is None:
        return jnp.zeros(out_shape)
    return jnp.zeros(out_shape), jnp.zeros(count_shape)


def _add_batch(totals: Any, batch_res: Any) -> Any:
    """`totals` plus the sum over the replicates of a batch's results, tree by tree."""
    import jax
    import jax.numpy as jnp

    return jax.tree.map(lambda total, res: total + jnp.sum(res, axis=0), totals, batch_res)


def _mean_and_counts(totals: Any, n_reps: Any, count_shape: tuple[int, ...] | None) -> Any:
    if count_shape is None:
        return totals / n_reps
    sum_sq_errors, counts = totals
    return sum_sq_errors / n_reps, counts


def _batch_keys(rng_key: Any, first: Any, batch_size: int, n_reps: Any, keys_per_rep: int) -> Any:
    """The keys of replicates `first` .. `first` + `batch_size` − 1 in the layout of
    `_replicate_keys` (zero keys for padding replicates), made without splitting the
    keys of all replicates: row j of a split of threefry keys is `fold_in` of j, for
    any number of keys, when JAX's threefry keys are partitionable (its default)."""
    import jax
    import jax.numpy as jnp

    reps = first + jnp.arange(batch_size)
    rows = reps[:, None] * keys_per_rep + jnp.arange(keys_per_rep)
    keys = jax.vmap(jax.vmap(lambda row: jax.random.fold_in(rng_key, row)))(rows)
    return jnp.where((reps < n_reps)[:, None, None], keys, jnp.zeros_like(keys))


def compiled_mean_over_replicates(
    batch_fn: Any,
    rng_key: Any,
    n_reps: Any,
    batch_size: int,
    out_shape: tuple[int, ...],
    *,
    keys_per_rep: int = 3,
    count_shape: tuple[int, ...] | None = None,
) -> Any:
    """`mean_over_replicates` without progress, traced inside the caller's compiled
    program: the batches run one after another in a loop of the program, so memory
    stays that of one batch, and the key splitting, the loop and the mean are one
    program instead of a dozen small ones. `n_reps` may be traced, so one program
    serves every number of replicates at a batch size. The same keys and the same
    sums in the same order as the host loop, which callers use instead when JAX's
    threefry keys are not partitionable (see `_batch_keys`)."""
    import jax

    def add_batch(b, totals):
        first = b * batch_size
        batch_keys = _batch_keys(rng_key, first, batch_size, n_reps, keys_per_rep)
        batch_res = jax.tree.map(lambda res: _valid_replicates(res, first, n_reps), batch_fn(batch_keys))
        return _add_batch(totals, batch_res)

    n_batches = (n_reps + batch_size - 1) // batch_size
    totals = jax.lax.fori_loop(0, n_batches, add_batch, _zero_totals(out_shape, count_shape))
    return _mean_and_counts(totals, n_reps, count_shape)


def runs_as_one_program(progress_bar: bool) -> bool:
    """Whether a bootstrap runs as one compiled program (`compiled_mean_over_replicates`)
    rather than the host loop: only without a progress bar, which needs the host
    between batches, and only when `_batch_keys` makes the keys of `_replicate_keys`
    (JAX's partitionable threefry keys, its default)."""
    import jax

    return not progress_bar and bool(jax.config.jax_threefry_partitionable)
