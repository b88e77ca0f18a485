"""Every operation of a fit runs inside the fit's own compiled programs: one for the
Fay-Herriot fit, two for the unit-level EBLUP (the fit and its analytical MSE), and one
more for a bootstrap MSE, key splitting and batches included; one per stage of an EBP
(the Box-Cox search, the fit and its evaluation, the point estimates, the bootstrap). A repeated fit of the same
shapes compiles nothing, and the first fit loads nothing of SciPy's statistics. Programs are counted by JAX's own compile requests (one per executable, whether
compiled or loaded from the persistent cache)."""

import collections
import json
from pathlib import Path

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pytest  # noqa: E402
from jax import monitoring  # noqa: E402

from orvo import Cat  # noqa: E402

from orvo_sae import AreaLevel, UnitLevel  # noqa: E402

MILK = Path(__file__).parent / "data" / "milk.csv"

_PROGRAMS = collections.Counter()


def _count_program(event, **_):
    if event == "/jax/compilation_cache/compile_requests_use_cache":
        _PROGRAMS["programs"] += 1


def _programs_compiled(fit):
    _PROGRAMS.clear()
    monitoring.register_event_listener(_count_program)
    try:
        fit()
    finally:
        monitoring.unregister_event_listener(_count_program)
    return _PROGRAMS["programs"]


def test_area_fit_is_one_program_and_loads_no_scipy_statistics(run_python):
    done = run_python(
        """
        import json, sys
        from pathlib import Path
        import polars as pl
        from jax import monitoring
        from orvo import Cat
        from orvo_sae import AreaLevel

        compiled = []
        monitoring.register_event_listener(
            lambda event, **_: compiled.append(event)
            if event == "/jax/compilation_cache/compile_requests_use_cache" else None
        )
        milk = pl.read_csv(Path(sys.argv[1]))
        counts = []
        for data in (milk, milk.with_columns(pl.col("yi") * 1.1)):
            compiled.clear()
            AreaLevel(data).fh("yi", x=[Cat("MajorArea")], area="SmallArea", variance="var")
            counts.append(len(compiled))
        loaded = [m for m in ("scipy.stats", "scipy.special") if m in sys.modules]
        print(json.dumps({"programs": counts, "scipy": loaded}))
        """,
        args=[str(Path(__file__).parent / "data" / "milk.csv")],
    )
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"programs": [1, 0], "scipy": []}


def _sample_and_census(seed):
    """Thirteen sampled areas of 4 to 9 units and a census of 30 units in each of 15 areas."""
    rng = np.random.default_rng(seed)
    n_i = np.arange(4, 17) % 6 + 4
    area = np.repeat(np.arange(1, 14), n_i)
    x = rng.normal(size=area.size)
    y = 1.0 + 0.5 * x + rng.normal(0, 0.7, 13)[area - 1] + rng.normal(size=area.size)
    pop_area = np.repeat(np.arange(1, 16), 30)
    census = pl.DataFrame({"area": pop_area, "x": rng.normal(size=pop_area.size)})
    return pl.DataFrame({"area": area, "y": y, "x": x}), census


def test_unit_eblup_is_two_programs_and_a_repeated_shape_compiles_none():
    first = _sample_and_census(1)
    again = _sample_and_census(2)

    def eblup(data):
        sample, census = data
        return lambda: UnitLevel(sample).eblup("y", ["x"], "area", census, method="ml")

    # Whatever earlier tests compiled, the first fit here compiles its own programs.
    jax.clear_caches()
    assert _programs_compiled(eblup(first)) == 2
    assert _programs_compiled(eblup(again)) == 0


def _bootstrap_fit(kind, seed, n_reps=30):
    if kind == "area":
        milk = pl.read_csv(MILK).with_columns(pl.col("yi") * (1.0 + seed / 10))
        return lambda: AreaLevel(milk).fh(
            "yi", x=[Cat("MajorArea")], area="SmallArea", variance="var", mse="bootstrap",
            n_reps=n_reps, rstate=seed,
        )
    sample, census = _sample_and_census(seed)
    return lambda: UnitLevel(sample).eblup(
        "y", ["x"], "area", census, mse="bootstrap", n_reps=n_reps, rstate=seed
    )


@pytest.mark.parametrize("kind", ["unit", "area"])
def test_a_bootstrap_fit_is_the_fit_and_one_bootstrap_program(kind):
    # The fit and the bootstrap (its batches, key splitting and mean); the seed's key
    # is made on the host.
    jax.clear_caches()
    assert _programs_compiled(_bootstrap_fit(kind, 1)) == 2
    assert _programs_compiled(_bootstrap_fit(kind, 2)) == 0


def _ebp_fit(seed, **options):
    sample, census = _sample_and_census(seed)
    sample = sample.with_columns(pl.col("y").exp())
    return lambda: UnitLevel(sample).ebp(
        "y", x=["x"], area="area", pop_data=census, threshold=2.0, n_mc=20, n_reps=6, rstate=seed, **options
    )


@pytest.mark.parametrize(
    "options, programs",
    [
        # The fit with its evaluation at the unscaled components, the point estimates
        # (key splitting included) and the bootstrap.
        (dict(transformation="log"), 3),
        # And the Box-Cox search's profile and the transformation at its optimum.
        (dict(transformation="boxcox"), 5),
    ],
    ids=["log", "boxcox"],
)
def test_an_ebp_fit_is_one_program_per_stage(options, programs):
    jax.clear_caches()
    assert _programs_compiled(_ebp_fit(1, **options)) == programs
    assert _programs_compiled(_ebp_fit(2, **options)) == 0


def test_a_bootstrap_program_serves_every_replicate_count_of_its_batch_size():
    # Batches of 100 from 100 replicates on: the warm-up's count warms them all.
    for kind in ("unit", "area"):
        _programs_compiled(_bootstrap_fit(kind, 1, n_reps=100))
        assert _programs_compiled(_bootstrap_fit(kind, 2, n_reps=230)) == 0
