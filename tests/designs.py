"""Random unit-level designs whose identifiability the exact rank decides: families
of covariates that a check for columns spanning the area indicators meets in
practice, every value stored exactly (integers, or dyadic shares such as k/8 whose
x100 is exact too), so that the rational rank of what the check reads is the answer.

Each generator returns a `Design`: the design X (int64 or float64, integer-valued
but for the dyadic shares), the areas 0 .. m-1 of its rows, the intercept, the set
of labels of what it holds, and `exact`, the same columns each scaled by a power of
two to integers, which `oracles.spans_the_areas` takes. Scaling a column leaves the
columns' span, and with it the decision, as it is.
"""

import math
from fractions import Fraction
from typing import NamedTuple

import numpy as np
from oracles import spans_the_areas


class Design(NamedTuple):
    X: np.ndarray
    area: np.ndarray
    intercept: bool
    kinds: set
    exact: np.ndarray
    names: list


def integer_matrix(X):
    """X with each column multiplied by the least power of two that makes it integer,
    as Python integers (an object array) unless every entry fits int64."""
    columns = []
    for column in np.asarray(X, np.float64).T:
        fractions = [Fraction(v) for v in column.tolist()]
        scale = math.lcm(*(f.denominator for f in fractions))
        columns.append([int(f * scale) for f in fractions])
    rows = np.array(columns, dtype=object).T if columns else np.zeros((len(X), 0), dtype=object)
    if all(abs(v) < 2**62 for v in rows.ravel()):
        return rows.astype(np.int64)
    return rows


def _design(X, area, intercept, kinds, names=None):
    X = np.asarray(X)
    names = list(names) if names is not None else [f"x{j}" for j in range(X.shape[1])]
    return Design(X, np.asarray(area, np.int64), bool(intercept), set(kinds), integer_matrix(X), names)


def refused_by_exact_rank(design):
    """Whether an exact check refuses the design: enough columns to span the areas'
    indicators, more units than columns, and the indicators in the columns' span."""
    X, area, intercept = design.X, design.area, design.intercept
    n_columns = X.shape[1] + intercept
    return bool(n_columns >= int(area.max()) + 1 and len(X) > n_columns
                and spans_the_areas(design.exact, area, intercept))


# ---------------------------------------------------------------------------
# Small integer designs with unit-level columns plus area-level ones

# Rows of one block of the check's pass over the units.
_BLOCK = 4096
_OFFSETS = (0, 10**3, 10**6, 10**9, 10**11, 10**12)


def _integer_design(rng):
    """A small integer design, stored exactly, whose decision the exact rank gives: up to
    15 areas of 2 to 6 units, with or without an intercept; about as many columns
    constant within every area as there are areas, some of them a unit-level column
    plus an area-level one, and some of those off at one or two units; each column
    offset by up to 1e12; rows in any order. Now and then the first area is large and
    a column changes only between its blocks of rows. Returns the design, the areas,
    the intercept and which of these it holds."""
    n_areas = int(rng.integers(2, 16))
    sizes = rng.integers(2, 7, n_areas)
    kinds = set()
    if rng.random() < 0.15:
        sizes[0] = 2 * _BLOCK + int(rng.integers(1, 200))
        kinds.add("large area")
    area = np.repeat(np.arange(n_areas), sizes)
    intercept = bool(rng.random() < 0.6)
    kinds.add("intercept" if intercept else "no intercept")
    units = [rng.integers(-3, 4, area.size) for _ in range(int(rng.integers(1, 3)))]
    columns = list(units)
    for _ in range(max(0, n_areas - intercept - int(rng.integers(-1, 3)))):
        column, kind = rng.integers(-3, 4, n_areas)[area], rng.random()
        if kind > 0.6:
            column = column + units[int(rng.integers(len(units)))]
            kinds.add("combination")
            if kind < 0.75:
                hit = rng.choice(area.size, size=int(rng.integers(1, 3)), replace=False)
                column[hit] += rng.choice([-1, 1], size=len(hit))
                kinds.add("combination off at a few units")
        columns.append(column)
    if "large area" in kinds:
        blocks = np.zeros(area.size, np.int64)
        blocks[_BLOCK : sizes[0]] = 1
        columns.append(blocks)
    offsets = rng.choice(_OFFSETS, len(columns)) * rng.choice([-1, 1], len(columns))
    X = np.column_stack(columns) + offsets
    if np.abs(offsets).max() >= 10**11:
        kinds.add("offset 1e11 or more")
    if "large area" not in kinds and rng.random() < 0.5:
        order = rng.permutation(area.size)
        X, area = X[order], area[order]
        kinds.add("unsorted")
    return X, area, intercept, kinds


def integer_design(rng):
    """`_integer_design` as a `Design`, its labels under the family "integer"."""
    X, area, intercept, kinds = _integer_design(rng)
    return _design(X, area, intercept, {"integer"} | kinds)


# ---------------------------------------------------------------------------
# Redundant columns beside area-level ones

LEVELS = {"offset 0": 0, "offset 1e3": 10**3, "offset 2020": 2020, "offset 1e5": 10**5, "offset 1e12": 10**12}
_LEVEL_WEIGHTS = (0.2, 0.25, 0.2, 0.25, 0.1)
REDUNDANT = ("x, z, x+z", "x, area mean, x - mean", "share, share x100")
UNIT_SPREADS, AREA_SPREADS = (3, 50, 1000), (1, 3, 30, 1000)


def _level(rng, level):
    """The offset of one column: the design's level, now and then none or its opposite."""
    return level * int(rng.choice([1, 1, 1, 0, -1])) if level != 2020 else level * int(rng.choice([1, 1, 0]))


def _area_sums(v, area, n_areas):
    sums = np.zeros(n_areas, np.int64)
    np.add.at(sums, area, v)
    return sums


def _share(rng, size, denominator=8):
    return rng.integers(0, denominator + 1, size) / denominator


def redundant_design(rng):
    """3 to 9 areas of 3 to 6 units, with or without an intercept, with one or more of
    these redundant sets of columns: (x, z, x+z), x unit-level and z area-level; (x,
    x̄, x - x̄), x̄ the area mean of x (whose area sums the area size divides); a share
    in eighths beside the same share x100, at the area or the unit level. Levels far
    from zero (x, z and the other columns offset by 0, 1e3, 2020, 1e5 or 1e12), the
    unit-level columns spread over ±3 to ±1000 and the area-level ones over ±1 to ±1000
    independently (the area-level ones now and then far less spread out), and
    area-level columns added up to one short of the areas (intercept included), two
    short, exactly as many, or one more. Columns in any order, rows now and then too."""
    n_areas = int(rng.integers(3, 10))
    sizes = rng.integers(3, 7, n_areas)
    area = np.repeat(np.arange(n_areas), sizes)
    n = area.size
    kinds = {"redundant"}
    intercept = bool(rng.random() < 0.5)
    kinds.add("intercept" if intercept else "no intercept")
    label = rng.choice(list(LEVELS), p=_LEVEL_WEIGHTS)
    level = LEVELS[label]
    kinds.add(str(label))
    spread, area_spread = int(rng.choice(UNIT_SPREADS)), int(rng.choice(AREA_SPREADS))
    if 10 * area_spread <= spread:
        kinds.add("areas vary less than units")

    families = [f for f in REDUNDANT if rng.random() < 0.4] or [REDUNDANT[int(rng.integers(len(REDUNDANT)))]]
    kinds |= set(families)
    named = []  # (name, column, area-level)
    area_level = int(intercept)
    if "x, z, x+z" in families:
        x = rng.integers(-spread, spread + 1, n) + _level(rng, level)
        z = (rng.integers(-area_spread, area_spread + 1, n_areas) + _level(rng, level))[area]
        named += [("x", x, False), ("z", z, True), ("xz", x + z, False)]
        area_level += 1
    if "x, area mean, x - mean" in families:
        v = rng.integers(-spread, spread + 1, n) + _level(rng, level)
        # The last unit of each area takes what makes the area's sum a multiple of its size.
        last = np.cumsum(sizes) - 1
        v[last] -= _area_sums(v, area, n_areas) % sizes
        mean = (_area_sums(v, area, n_areas) // sizes)[area]
        named += [("v", v, False), ("v_mean", mean, True), ("v_dev", v - mean, False)]
        area_level += 1
    if "share, share x100" in families:
        at_areas = rng.random() < 0.6
        share = _share(rng, n_areas)[area] if at_areas else _share(rng, n)
        kinds.add("share at the areas" if at_areas else "share at the units")
        named += [("share", share, at_areas), ("percent", 100 * share, at_areas)]
        area_level += at_areas
    if rng.random() < 0.4:
        named.append(("u", rng.integers(-spread, spread + 1, n) + _level(rng, level), False))

    short = int(rng.choice([1, 1, 2, 0, 0, -1]))
    extra = max(0, n_areas - short - area_level)
    short = n_areas - area_level - extra
    kinds.add({2: "area-level two short", 1: "area-level one short", 0: "area-level spanning"}.get(
        short, "area-level two or more short" if short > 2 else "area-level beyond spanning"))
    for j in range(extra):
        if rng.random() < 0.25:
            w = _share(rng, n_areas, 16)[area]
        else:
            w = (rng.integers(-area_spread, area_spread + 1, n_areas) + _level(rng, level))[area]
        named.append((f"w{j}", w, True))

    order = rng.permutation(len(named))
    names = [named[j][0] for j in order]
    X = np.column_stack([named[j][1] for j in order])
    X = X if X.dtype == np.float64 and not np.all(X == np.round(X)) else X.astype(np.int64)
    if rng.random() < 0.3:
        rows = rng.permutation(n)
        X, area = X[rows], area[rows]
        kinds.add("unsorted")
    return _design(X, area, intercept, kinds, names)


def rounded_sum_design(rng):
    """The first report redrawn: 3 to 5 areas of 5 units, no intercept, x ~ N(1000, 10)
    per unit, z ~ N(1000, 1) per area, xz = x + z rounded to float64, and one or two
    more N(0, 1) area-level columns (one short of the areas, or spanning them). Not
    stored exactly, but no combination comes near the indicators other than the ones
    that reach them, so the exact rank of the stored values is still the answer."""
    n_areas = int(rng.integers(3, 6))
    area = np.repeat(np.arange(n_areas), 5)
    spanning = bool(rng.random() < 0.5)
    x = rng.normal(1000.0, 10.0, area.size)
    z = rng.normal(1000.0, 1.0, n_areas)[area]
    w = [rng.normal(0.0, 1.0, n_areas)[area] for _ in range(n_areas - 1 - (not spanning))]
    X = np.column_stack([x, z, x + z, *w])
    kinds = {"rounded sum", "no intercept", "area-level spanning" if spanning else "area-level one short"}
    return _design(X, area, False, kinds, ["x", "z", "xz", *(f"w{j}" for j in range(len(w)))])


FAMILIES = {"redundant": (redundant_design, 0.7), "integer": (integer_design, 0.25),
            "rounded sum": (rounded_sum_design, 0.05)}


def random_design(rng):
    """A design from one of the families, drawn in their proportions; its labels say which."""
    names = list(FAMILIES)
    family = names[int(rng.choice(len(names), p=[FAMILIES[f][1] for f in names]))]
    return FAMILIES[family][0](rng)


# ---------------------------------------------------------------------------
# Designs of bug reports, each identifiable


def report_rounded_sum(seed=0):
    """3 areas of 5 units, no intercept: x ~ N(1000, 10) per unit, z ~ N(1000, 1) per
    area, xz = x + z, w ~ N(0, 1) per area. z and w take 2 dimensions of 3 areas."""
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(3), 5)
    x = rng.normal(1000.0, 10.0, area.size)
    z = rng.normal(1000.0, 1.0, 3)[area]
    w = rng.normal(0.0, 1.0, 3)[area]
    return _design(np.column_stack([x, z, x + z, w]), area, False, {"report", "rounded sum"}, ["x", "z", "xz", "w"])


def report_integer_sum():
    """The integer version of the same, stored exactly: x, z, x + z and w, no intercept."""
    area = np.repeat(np.arange(3), 5)
    x = np.array([6621, 6926, 6611, 5566, 6979, 6686, 6056, 6772, 6633, 6588, 6418, 6750, 5929, 6296, 6091])
    z = np.array([6438, 6403, 6381])[area]
    w = np.array([-50, -16, 1])[area]
    return _design(np.column_stack([x, z, x + z, w]), area, False, {"report", "x, z, x+z"}, ["x", "z", "xz", "w"])


def report_survey():
    """A survey-like design in 7 areas of 4 to 6 units, no intercept: the units' age,
    and at the level of the areas the survey year (2020 or 2021), the share of
    households renting (in eighths), the same share in percent, the median income in
    thousands, the population density in hundreds per km², the number of schools and
    the unemployment rate (in sixteenths): 6 dimensions of 7 areas."""
    sizes = np.array([5, 4, 6, 5, 4, 6, 5])
    area = np.repeat(np.arange(7), sizes)
    age = np.array([34, 51, 27, 62, 45, 38, 29, 71, 56, 23, 47, 33, 58, 41, 36, 66, 25, 49, 52, 31, 44, 60, 28, 39,
                    57, 35, 48, 26, 63, 42, 37, 54, 30, 46, 59])
    by_area = np.array([
        # year, renting, income (thousands), density (hundreds per km²), schools, unemployment
        (2020, 3 / 8, 31, 18, 12, 5 / 16),
        (2021, 5 / 8, 27, 31, 19, 7 / 16),
        (2020, 2 / 8, 37, 4, 4, 2 / 16),
        (2021, 4 / 8, 30, 23, 15, 6 / 16),
        (2020, 1 / 8, 41, 2, 3, 1 / 16),
        (2021, 6 / 8, 25, 46, 23, 9 / 16),
        (2021, 3 / 8, 34, 10, 8, 4 / 16),
    ])[area]
    year, renting, income, density, schools, unemployment = by_area.T
    X = np.column_stack([age, year, renting, 100 * renting, income, density, schools, unemployment])
    names = ["age", "year", "renting", "renting_pct", "income", "density", "schools", "unemployment"]
    return _design(X.astype(np.float64), area, False, {"report", "share, share x100"}, names)


REPORTS = {"rounded sum": report_rounded_sum, "integer sum": report_integer_sum, "survey": report_survey}


def outcome(design, seed=2):
    """An outcome for fitting the design: 10, plus area effects N(0, 3²) and unit errors
    N(0, 1); the covariates do not move it."""
    rng = np.random.default_rng(seed)
    m = int(design.area.max()) + 1
    return 10.0 + 3.0 * rng.normal(size=m)[design.area] + rng.normal(size=len(design.X))


def independent_columns(design):
    """The indices of the first columns of the design (left to right) that are linearly
    independent to float64's precision, each scaled to unit length first: the same span
    without the redundant columns, x + z rounded to float64 among them."""
    X = np.asarray(design.X, np.float64)
    X = X / np.maximum(np.linalg.norm(X, axis=0), np.finfo(np.float64).tiny)
    keep = []
    for j in range(X.shape[1]):
        if np.linalg.matrix_rank(X[:, keep + [j]]) == len(keep) + 1:
            keep.append(j)
    return keep


# ---------------------------------------------------------------------------
# One quantity twice, and parts beside their total: relations that hold only within
# the rounding of the stored values


def _derived(X, area, intercept, kinds, names, derived):
    """A `Design` whose columns `derived` are, as constructed, combinations of the others
    that the stored values keep only to their rounding."""
    design = _design(X, area, intercept, kinds, names)
    return design._replace(kinds=design.kinds | {"derived"}), list(derived)


def without(design, columns):
    """The design without the given columns: the design as constructed, where they are
    combinations of the others."""
    keep = [j for j in range(design.X.shape[1]) if j not in set(columns)]
    return _design(design.X[:, keep], design.area, design.intercept, design.kinds,
                   [design.names[j] for j in keep])


UNITS = {"miles": 0.621371, "metres": 1000.0, "nautical miles": 1 / 1.852}


def two_units_design(rng):
    """A distance that varies mostly between areas (levels 5 to 500 per area, a spread of
    0.01 to 1 within them, rounded to metres) beside the same distance in another unit,
    with the intercept and m-2 or m-1 area-level covariates N(0, 1), in 3 to 11 areas of
    3 to 8 units."""
    n_areas = int(rng.integers(3, 12))
    area = np.repeat(np.arange(n_areas), rng.integers(3, 9, n_areas))
    unit = str(rng.choice(list(UNITS)))
    spread = float(rng.choice([0.01, 0.03, 0.1, 0.3, 1.0]))
    km = np.round(rng.uniform(5, 500, n_areas)[area] + rng.normal(0, spread, area.size), 3)
    spanning = bool(rng.random() < 0.5)
    z = rng.normal(size=(n_areas, n_areas - 2 + spanning))[area]
    X = np.column_stack([km, km * UNITS[unit], z])
    kinds = {"two units", unit, "area-level one short" if spanning else "area-level two short", "intercept"}
    names = ["km", unit.replace(" ", "_"), *(f"z{j}" for j in range(z.shape[1]))]
    return _derived(X, area, True, kinds, names, [1])


def parts_design(rng):
    """Two incomes per household that vary mostly between areas (levels 1e3 to 1e5, a
    spread of 1e-4 of the level within areas, rounded to cents) beside their total, with
    or without the intercept, and m-2 to m area-level covariates N(0, 1) less the
    intercept, in 3 to 9 areas of 3 to 8 units."""
    n_areas = int(rng.integers(3, 10))
    area = np.repeat(np.arange(n_areas), rng.integers(3, 9, n_areas))
    level = 10.0 ** rng.uniform(3, 5)
    parts = [np.round(rng.uniform(level, 3 * level, n_areas)[area] + rng.normal(0, 1e-4 * level, area.size), 2)
             for _ in range(2)]
    intercept = bool(rng.random() < 0.5)
    n_z = max(0, n_areas - 2 - intercept + int(rng.integers(0, 3)))
    z = rng.normal(size=(n_areas, n_z))[area]
    X = np.column_stack([*parts, parts[0] + parts[1], z])
    kinds = {"parts and total", "intercept" if intercept else "no intercept"}
    return _derived(X, area, intercept, kinds, ["wages", "other", "total", *(f"z{j}" for j in range(n_z))], [2])


AREA_UNITS = {"degrees and radians": np.pi / 180, "population in millions": 1e-6, "x and x/3": 1 / 3,
              "share and percent": 100.0}


def area_units_design(rng):
    """One area-level quantity in two units, the second rounded as stored (radians of
    degrees, a population in millions, x/3, a share of hundredths in percent), beside
    m-3 area-level covariates and a unit-level one, with the intercept: one dimension
    short of the areas as constructed, spanning them by the stored values' exact rank."""
    n_areas = int(rng.integers(3, 10))
    area = np.repeat(np.arange(n_areas), rng.integers(3, 8, n_areas))
    kind = str(rng.choice(list(AREA_UNITS)))
    if kind == "share and percent":
        q = rng.integers(1, 100, n_areas) / 100
    elif kind == "population in millions":
        q = rng.integers(10**4, 10**7, n_areas).astype(np.float64)
    else:
        q = rng.uniform(-80, 80, n_areas)
    z = rng.normal(size=(n_areas, n_areas - 3))[area]
    X = np.column_stack([rng.normal(size=area.size), q[area], (q * AREA_UNITS[kind])[area], z])
    names = ["x", "q", "q2", *(f"z{j}" for j in range(n_areas - 3))]
    return _derived(X, area, True, {"area quantity in two units", kind, "intercept"}, names, [2])


def extreme_level_design(rng):
    """No intercept, covariates at levels 1e13 to 1e14 spread over 0.5 to 50, stored
    exactly: a pair a constant apart (x2 = x1 + 1) beside two or three area-level
    integer columns in 4 areas, or region dummies that sum to one beside a column at the level
    plus small integers per area and a unit-level one, in 4 to 6 areas."""
    level = float(rng.choice([1e13, 3e13, 1e14]))
    spread = float(rng.choice([0.5, 5.0, 50.0]))
    if rng.random() < 0.5:
        area = np.repeat(np.arange(4), rng.integers(3, 8, 4))
        x1 = level + np.round(rng.normal(0, spread, area.size))
        n_z = int(rng.integers(2, 4))
        X = np.column_stack([x1, x1 + 1, rng.integers(-5, 6, (4, n_z))[area]])
        return _design(X, area, False, {"extreme level", "pair a constant apart", "no intercept"},
                       ["x1", "x2", *(f"z{j}" for j in range(n_z))])
    n_areas = int(rng.integers(4, 7))
    area = np.repeat(np.arange(n_areas), rng.integers(3, 8, n_areas))
    # Regions of the areas, each region at least one area: their dummies sum to one.
    n_regions = n_areas - 1 - int(rng.integers(0, 2))
    region = np.r_[np.arange(n_regions), rng.integers(0, n_regions, n_areas - n_regions)]
    dummies = (region[:, None] == np.arange(n_regions)).astype(np.float64)[area]
    w = (level + rng.integers(-int(spread), int(spread) + 1, n_areas))[area]
    x = level + np.round(rng.normal(0, spread, area.size))
    X = np.column_stack([dummies, w, x])
    names = [*(f"r{j}" for j in range(n_regions)), "w", "x"]
    return _design(X, area, False, {"extreme level", "region dummies", "no intercept"}, names)
