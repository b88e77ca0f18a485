"""The check for covariates that fix the areas against the exact rank: random small
designs stored exactly (tests/designs.py), each decided by the check and by the
rational rank of its columns with and without the area indicators (tests/oracles.py),
counted per family and kind of design where the two differ.

A design is "identifiable refused" when the check refuses it although the indicators
lie outside its columns' span, "unidentifiable accepted" when it lets through one
whose columns span them. Any other exception the check raises (not `ModelError`) is
counted by its type, and so are the warnings it leaves. Then the designs of three bug
reports, each identifiable: the check's decision and what `UnitLevel.eblup` makes of
them (sigma_u, or the refusal), beside the REML sigma_u of the dense likelihood.

Then the families whose relations hold only within the rounding of the stored values
(a distance in two units, parts beside their total, an area-level quantity in two units)
and designs at levels 1e13 to 1e14 without an intercept, each against two references:
the exact rank of the stored values and the design as constructed, without its
repeated columns. Last, designs near the limits of float64 under
`np.errstate(all="raise")`, counting what the check raises or warns.

Runs with any build of the package, the check imported from where that build keeps it,
or from the source file of another build's check (the check needs only NumPy and the
installed package's helpers):

    python -P benchmarks/bench_area_check_rank.py [--designs 3000] [--seed 41] [--no-fits]
    python -P benchmarks/bench_area_check_rank.py --check OLD_SOURCE.py --no-fits
    python -P benchmarks/bench_area_check_rank.py --show INDEX   (one design, as drawn)
"""

import argparse
import collections
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from _coldwarm import print_header  # noqa: E402
from designs import (REPORTS, Design, area_units_design, extreme_level_design, independent_columns,  # noqa: E402
                     outcome, parts_design, random_design, refused_by_exact_rank, two_units_design, without)
from oracles import DenseNestedError  # noqa: E402


def _the_check(source=None):
    if source is not None:
        import importlib.util

        import orvo_sae.models  # noqa: F401 - the package the source's imports name

        spec = importlib.util.spec_from_file_location("orvo_sae.models._check_under_test", source)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module.reject_area_determining_covariates
    try:
        from orvo_sae.models._identifiability import reject_area_determining_covariates
    except ImportError:
        from orvo_sae.models._inputs import reject_area_determining_covariates
    return reject_area_determining_covariates


def _decide(check, design):
    """'refused', 'accepted' or the type of the exception the check raised, with the
    warnings' types it left."""
    from orvo import ModelError

    X, area = design.X.astype(np.float64), design.area
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            check(X, area, int(area.max()) + 1, design.names, design.intercept)
            decision = "accepted"
        except ModelError:
            decision = "refused"
        except Exception as error:  # noqa: BLE001 - what the check must never raise
            decision = type(error).__name__
    return decision, {w.category.__name__ for w in caught}


class Tally:
    def __init__(self):
        self.designs = self.unidentifiable = self.wrongly_refused = self.wrongly_accepted = 0
        self.raised, self.warned = collections.Counter(), collections.Counter()
        self.first = None

    def add(self, index, exact, decision, warned):
        self.designs += 1
        self.unidentifiable += exact
        wrong = False
        if decision == "refused" and not exact:
            self.wrongly_refused += 1
            wrong = True
        elif decision == "accepted" and exact:
            self.wrongly_accepted += 1
            wrong = True
        elif decision not in ("refused", "accepted"):
            self.raised[decision] += 1
            wrong = True
        self.warned.update(warned)
        if wrong and self.first is None:
            self.first = index

    def row(self, name, width):
        def listing(counter):
            return ", ".join(f"{k} {v}" for k, v in sorted(counter.items())) or "-"

        first = "-" if self.first is None else f"#{self.first}"
        return (f"{name:<{width}} {self.designs:>7} {self.unidentifiable:>7} {self.wrongly_refused:>10} "
                f"{self.wrongly_accepted:>12}  {first:>6}  {listing(self.raised)}; {listing(self.warned)}")


def _sweep(check, n_designs, seed):
    rng = np.random.default_rng(seed)
    total, kinds = Tally(), collections.defaultdict(Tally)
    for index in range(n_designs):
        design = random_design(rng)
        exact = refused_by_exact_rank(design)
        decision, warned = _decide(check, design)
        total.add(index, exact, decision, warned)
        for kind in design.kinds:
            kinds[kind].add(index, exact, decision, warned)
    width = max(map(len, kinds)) + 1
    print(f"\n{'kind':<{width}} {'designs':>7} {'unident':>7} {'ident ref':>10} {'unident acc':>12}  "
          f"{'first':>6}  other exceptions; warnings")
    for kind in sorted(kinds):
        print(kinds[kind].row(kind, width))
    print(total.row("all", width))
    print("(unident: designs whose columns span the indicators; ident ref: identifiable refused; unident acc: "
          "unidentifiable accepted; first: the first such design, or one that raised, in the order drawn)")


CONSTRUCTED = {"two units": two_units_design, "parts and total": parts_design,
               "area quantity in two units": area_units_design, "extreme level": extreme_level_design}


def _sweep_constructed(check, n_designs, seed):
    """Each family against the exact rank of the stored values and the design as constructed."""
    rng = np.random.default_rng(seed)
    print(f"\n{'family':<28} {'designs':>7} {'vs exact rank':>14} {'vs constructed':>15}  other exceptions; warnings")
    for name, family in CONSTRUCTED.items():
        counts = collections.Counter()
        raised, warned_all = collections.Counter(), collections.Counter()
        for _ in range(n_designs):
            made = family(rng)
            design, derived = (made, []) if isinstance(made, Design) else made
            decision, warned = _decide(check, design)
            warned_all.update(warned)
            if decision not in ("refused", "accepted"):
                raised[decision] += 1
                continue
            refused = decision == "refused"
            counts["exact"] += refused != refused_by_exact_rank(design)
            counts["built"] += refused != refused_by_exact_rank(without(design, derived) if derived else design)

        def listing(counter):
            return ", ".join(f"{k} {v}" for k, v in sorted(counter.items())) or "-"

        print(f"{name:<28} {n_designs:>7} {counts['exact']:>14} {counts['built']:>15}  {listing(raised)}; "
              f"{listing(warned_all)}")


def _near_the_limits(check):
    """Designs of the tests' three areas scaled to 1e-300 ... 1e300, and with a value off
    by the smallest subnormal, under np.errstate(all="raise"): what the check raises."""
    from orvo import ModelError

    rng = np.random.default_rng(16)
    area = np.repeat(np.arange(3), 6)
    x = rng.normal(size=area.size)
    z = np.array([[0.3, 1.1, 2.0], [5.0, 1.0, 3.0], [1.0, 1.0, 3.0]]).T[area]
    base = np.column_stack([x, z, x + z[:, 0]])
    designs = [base * scale for scale in (1e-300, 1e-250, 1e-100, 1e100, 1e250, 1e300, 1e-310, 1e-318)]
    off = base.copy()
    off[4, 1] = np.nextafter(off[4, 1], 2.0)
    off[:, 3] = 0.0
    off[7, 3] = 5e-324
    designs.append(off)
    outcomes = collections.Counter()
    for X in designs:
        for intercept in (True, False):
            with warnings.catch_warnings(), np.errstate(all="raise"):
                warnings.simplefilter("error")
                try:
                    check(X, area, 3, ["x", "z1", "z2", "z3", "xz"], intercept)
                    outcomes["decided"] += 1
                except ModelError:
                    outcomes["decided"] += 1
                except Exception as error:  # noqa: BLE001 - what the check must never raise
                    outcomes[type(error).__name__] += 1
    print(f"\nnear the limits of float64, np.errstate(all='raise'), {sum(outcomes.values())} calls: "
          + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))


def _show(check, seed, index):
    """The design drawn `index`-th, with both decisions, to look into a count."""
    rng = np.random.default_rng(seed)
    for _ in range(index + 1):
        design = random_design(rng)
    exact = "unidentifiable" if refused_by_exact_rank(design) else "identifiable"
    decision, warned = _decide(check, design)
    print(f"\ndesign #{index}: {', '.join(sorted(design.kinds))}; intercept {design.intercept}; {exact}; check "
          f"{decision}{'; warnings ' + ', '.join(sorted(warned)) if warned else ''}")
    with np.printoptions(linewidth=120, threshold=200, floatmode="unique"):
        print("areas", design.area.tolist())
        print(" ".join(design.names))
        print(design.X)


def _fit(design):
    """What `UnitLevel.eblup` makes of the design, and the REML sigma_u of the dense
    likelihood on its independent columns (the same span: what a fit should find)."""
    import polars as pl
    from orvo import ModelError

    from orvo_sae import UnitLevel

    y = outcome(design)
    keep = independent_columns(design)
    reference = DenseNestedError(design.X[:, keep].astype(np.float64), y, design.area).optimum("REML")[1]
    sample = pl.DataFrame({"area": design.area + 1, **dict(zip(design.names, design.X.astype(np.float64).T)),
                           "y": y})
    try:
        result = UnitLevel(sample).eblup("y", x=design.names, area="area", pop_data=sample.drop("y"),
                                         intercept=design.intercept)
        fitted = f"fitted, sigma_u {result.stats.sigma_u:.4f}"
    except ModelError as error:
        fitted = f"refused: {error.title}: {error.detail}"
    return f"{fitted} (dense REML without the redundant columns: sigma_u {reference:.4f})"


def _reports(check, fits):
    from orvo import ModelError

    print()
    for name, report in REPORTS.items():
        design = report()
        X, area = design.X.astype(np.float64), design.area
        try:
            check(X, area, int(area.max()) + 1, design.names, design.intercept)
            decided = "accepted"
        except ModelError as error:
            decided = f"refused: {error.detail}"
        exact = "unidentifiable" if refused_by_exact_rank(design) else "identifiable"
        print(f"report {name!r} ({len(X)} units, {int(area.max()) + 1} areas, {exact}): check {decided}")
        if fits:
            print(f"report {name!r}: eblup {_fit(design)}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--designs", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=41)
    parser.add_argument("--no-fits", action="store_true", help="the reports' check only, no eblup")
    parser.add_argument("--show", type=int, metavar="INDEX", help="print this design and its decisions only")
    parser.add_argument("--check", metavar="SOURCE", help="the check's function from this source file")
    parser.add_argument("--constructed", type=int, default=300, help="designs per family of relations in rounding")
    args = parser.parse_args()
    if args.show is not None:
        _show(_the_check(args.check), args.seed, args.show)
        return

    print_header()
    check = _the_check(args.check)
    print(f"check: {check.__module__}.{check.__name__}; {args.designs:,} designs, seed {args.seed}", flush=True)
    start = time.perf_counter()
    _sweep(check, args.designs, args.seed)
    print(f"({time.perf_counter() - start:.1f} s)", flush=True)
    _sweep_constructed(check, args.constructed, args.seed)
    _near_the_limits(check)
    _reports(check, not args.no_fits)


if __name__ == "__main__":
    main()
