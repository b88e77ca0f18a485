"""The check that covariates leave the area effects something to fit: covariates that,
with the intercept, span the area indicators take up every area effect, so sigma_u
cannot be identified.
"""

from typing import NamedTuple, Sequence

import numpy as np

from orvo import ModelError

from orvo_sae.core.utils import listing


def reject_area_determining_covariates(
    X: np.ndarray, area_indices: np.ndarray, n_areas: int, feature_names: Sequence[str], intercept: bool
) -> None:
    """Covariates that span the area indicators leave the area effects nothing to fit
    beside the fixed effects, so sigma_u cannot be identified.

    Tested without forming the indicators or a float64 copy of the whole design (rows
    not sorted by area are copied once, in area order): the part of the design's
    column space that lies in the indicators' is what the combinations of columns
    without variation within any area reach, and it holds every indicator exactly
    when its dimension is the number of areas. The combinations come from the columns
    x columns cross-products of the deviations from the area means, gathered with the
    area means in one pass over the units, block by block; the few that the
    cross-products cannot tell from nil are measured on the units themselves in a
    second pass. Covariates constant within every area are such combinations on their
    own, and the ones that fix the areas; one constant over the whole sample is an
    intercept. What the stored values and the arithmetic leave uncertain is set out
    with the allowances below, and the dimension counts only what stands above it.
    """
    n_columns = X.shape[1] + intercept
    if n_columns < n_areas or len(X) <= n_columns:
        # Fewer columns than areas cannot span the indicators: the usual case, at no
        # cost. No more units than columns span everything: a sample too small for
        # its fixed effects, which the fit refuses as such.
        return
    design = _within_areas(X, area_indices, n_areas)
    nil = _nil_combinations(design, X, area_indices)
    every = np.ones(X.shape[1], bool)
    dimension, involved = _indicator_span(design, nil, every, intercept)
    if dimension < n_areas:
        return
    fixing = design.area_level & ~design.constant
    named = [name for name, f in zip(feature_names, fixing) if f]
    # Any `keep` of them leave the indicators unspanned: each adds at most one dimension.
    keep = n_areas - 1 - _indicator_span(design, nil, ~fixing, intercept)[0]
    if named and keep >= 0:
        what = f"Covariate(s) {listing(named)} are constant within every sample area"
        fix = (
            f"Leave {'it' if len(named) == 1 else 'them'} out of x"
            if keep == 0
            else f"Keep at most {keep} of them in x and leave the others out"
        )
    else:
        combined = [name for name, i in zip(feature_names, involved) if i]
        what = f"Combinations of the covariates {listing(combined)} are constant within every sample area"
        fix = "Leave out the covariates that differ from another one by an amount constant within each area"
    raise ModelError(
        title="Variance components not identifiable",
        detail=(
            f"{what} and, with the rest of the model, fix the level of each of the {n_areas} sample areas: the "
            "fixed effects take up every area effect, so sigma_u cannot be estimated. "
            f"{fix}, or add sample areas."
        ),
    )


class _WithinAreas(NamedTuple):
    """A design's columns as the check for area-determining covariates sees them."""

    units: int
    cross: np.ndarray  # columns x columns: products of the deviations from the area means
    means: np.ndarray  # areas x columns: the area means, less `centre`
    centre: np.ndarray  # a value of each column (its first)
    magnitude: np.ndarray  # the largest absolute value of each column
    ulp: np.ndarray  # the spacing of the stored values near `magnitude`: their rounding's unit
    constant: np.ndarray  # one value over the whole sample
    area_level: np.ndarray  # one value within every area (constant columns included)
    shift: np.ndarray  # each column is taken times 2**shift, and so are all of the above


# Rows of a block of `_within_areas`: about a MiB for dozens of columns, read from
# memory once and worked on in cache.
_BLOCK_ROWS = 4096
# Columns whose largest value lies beyond 2**±this are taken in units of a power of two
# near it: the cross-products of a covariate near 1e-170 or 1e170 (or subnormal) would
# leave float64's range.
_EXPONENT_RANGE = 256

# --- rounding allowances ---------------------------------------------------------------
#
# The error model. A stored value is exact as stored, but may be the rounding of what it
# stands for: within half its `ulp`. The arithmetic of the check adds a few units in the
# last place of what it sums. A combination is nil within the areas when the rounding of
# the values it combines explains its variation there, and a column takes part in it only
# where the data can tell that part from none. The dimension that the nil combinations
# reach is the number of singular values of one matrix, their area means in units of what
# the stored values and the arithmetic leave uncertain in each entry (bounded entry by
# entry in `_indicator_span`), that stand above every error those bounds allow (Weyl: no
# singular value moves further than the error's norm), with and without an intercept. No
# singular vector is trusted beyond that.
_EPS = np.finfo(np.float64).eps

# Variation within the areas below this many `ulp` per unit is the rounding of stored
# values (a covariate offset by 1e12 holds its spread to about 1e-4), not data: half a
# unit each, and ample room for the two passes' sums.
_WITHIN_ULPS = 32
# Eigenvalues of the within-area correlations (which sum to the number of columns)
# below this share per column mark the combinations that may be nil, which the units
# decide. The cross-products square the data: their rounding, some 1e-16 on a million
# units, hides whether a combination varies by less than about 1e-8 of its columns'
# spread or not at all. The eigenvectors above it are known well enough to take out of
# the candidates what that rounding mixed in.
_CANDIDATE = 2.0**-20
# A column's part in a nil combination that varies within the areas by at most this
# share of the rounding the combination is allowed is none: the data cannot tell it
# from none, and an offset of the column would lend the combination a level of its own.
# Half, so that a part the combination needs, near the limit of what the stored values
# resolve, is kept.
_NO_PART = 0.5
# An area mean of a nil combination is known to this many `ulp` of the columns it
# combines: half for the rounding of the stored values, half for that of the means
# taken of them. An area-level column's area means are its stored values, less one of
# them: known to this many units in the last place of those differences.
_MEAN_ULPS = 1
# The decomposition's own error: a backward error of some this many units in the last
# place of the largest singular value per row or column of the matrix decomposed.
_DECOMPOSITION_ULPS = 4
# Columns of the decomposed matrix are scaled down to at most this norm, which scales
# their uncertainty with them: the decomposition's error, relative to the largest, then
# stays far below the entries' own, whatever the ratio of the largest to the rest.
_RESOLVED = 1e13
# A covariate is named in a refused combination where its part, in units of its variation
# within the areas, is above this share of the largest: rounding leaves some 1e-16 where
# a column takes no part.
_NAMED_PART = 1e-6


def _within_areas(X: np.ndarray, area_indices: np.ndarray, n_areas: int) -> _WithinAreas:
    """One pass over the units, area by area and in blocks of rows, merging the blocks'
    means and cross-products of deviations (Chan, Golub and LeVeque's update).

    The cross-products come from the deviations themselves, never as the difference
    of two large sums, and the area means are kept less one value of each column, so
    that an offset such as 1e12 costs no more than the rounding of the stored values.
    Rows not yet in area order (the fits sort them so already) are copied in it.
    """
    if np.any(area_indices[1:] < area_indices[:-1]):
        order = np.argsort(area_indices, kind="stable")
        X, area_indices = X[order], area_indices[order]
    no_shift = np.zeros(X.shape[1], np.int64)
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        design = _gathered(X, area_indices, n_areas, no_shift)
    exponents = np.frexp(design.magnitude)[1]
    if np.any(np.abs(exponents) > _EXPONENT_RANGE):
        # Powers of two change no rounding; ldexp on the values themselves reaches
        # subnormal ones, whose power of two is not a float.
        design = _gathered(X, area_indices, n_areas, -exponents)
    return design


def _gathered(X: np.ndarray, area_indices: np.ndarray, n_areas: int, shift: np.ndarray) -> _WithinAreas:
    """The pass of `_within_areas` over rows sorted by area, each column times
    2**`shift`."""
    p = X.shape[1]
    shifted = np.any(shift != 0)
    centre = np.ldexp(X[0].astype(np.float64), shift)
    cross, means = np.zeros((p, p)), np.zeros((n_areas, p))
    low, high = centre.copy(), centre.copy()
    varies = np.zeros(p, bool)
    ends = np.cumsum(np.bincount(area_indices, minlength=n_areas))
    for area, (start, end) in enumerate(zip(np.concatenate([[0], ends[:-1]]), ends)):
        first, seen, mean = np.ldexp(X[start].astype(np.float64), shift), 0, np.zeros(p)
        for rows in range(start, end, _BLOCK_ROWS):
            # Rows in float64 and contiguous, whatever the caller's layout and type.
            block = np.ascontiguousarray(X[rows : min(rows + _BLOCK_ROWS, end)], dtype=np.float64)
            if shifted:
                block = np.ldexp(block, shift)
            block_low, block_high = block.min(axis=0), block.max(axis=0)
            varies |= (block_low != first) | (block_high != first)
            np.minimum(low, block_low, out=low)
            np.maximum(high, block_high, out=high)
            # A second mean, of the small deviations, corrects the rounding of the first,
            # which an offset makes large (the mean of a constant column is its value).
            rough = block.mean(axis=0)
            deviations = block - rough
            correction = deviations.mean(axis=0)
            block_mean = (rough - centre) + correction
            merged = seen + len(block)
            step = block_mean - mean
            cross += (
                deviations.T @ deviations
                - len(block) * np.outer(correction, correction)
                + (seen * len(block) / merged) * np.outer(step, step)
            )
            mean += step * (len(block) / merged)
            seen = merged
        means[area] = mean
    magnitude = np.maximum(np.abs(low), np.abs(high))
    # Near zero a stored value is known to the smallest subnormal, whatever its size; a
    # column of zeros is known exactly, and reaches nothing.
    subnormal = np.ldexp(np.finfo(np.float64).smallest_subnormal, shift)
    ulp = np.where(magnitude > 0, np.maximum(_EPS * magnitude, subnormal), 0.0)
    return _WithinAreas(len(X), cross, means, centre, magnitude, ulp, low == high, ~varies, shift)


def _within_rounding(design: _WithinAreas, columns: np.ndarray, coefficients: np.ndarray) -> np.ndarray:
    """The variation within the areas that the rounding of the stored values explains,
    for each combination (a column of `coefficients`) of the design's `columns`."""
    return design.units * (_WITHIN_ULPS * (design.ulp[columns] @ np.abs(coefficients))) ** 2


def _nil_combinations(design: _WithinAreas, X: np.ndarray, area_indices: np.ndarray) -> np.ndarray:
    """The combinations of the columns that vary within some area whose variation within
    the areas is only the rounding of the stored values: their coefficients, one
    combination a column, zero on the area-level columns.

    Candidates are the eigenvectors of the within-area correlations with the smallest
    eigenvalues. Each is measured again on the units, with what the other eigenvectors
    take up of it (the rounding of the cross-products mixes them in), so that only what
    is its own counts.
    """
    p = X.shape[1]
    varying = np.flatnonzero(~design.area_level)
    if not len(varying):
        return np.zeros((p, 0))
    spread = np.sqrt(np.diag(design.cross)[varying])
    eigenvalues, vectors = np.linalg.eigh(design.cross[np.ix_(varying, varying)] / np.outer(spread, spread))
    rounding = _within_rounding(design, varying, vectors / spread[:, None])
    candidate = eigenvalues <= np.maximum(_CANDIDATE * len(varying), rounding)
    if not np.any(candidate):
        return np.zeros((p, 0))
    own, taken = _measured_within(design, X, area_indices, varying, spread, vectors[:, candidate])
    others = vectors[:, ~candidate]
    # The least squares of the candidates' deviations on the other eigenvectors', whose
    # cross-products are their eigenvalues: the residual is the candidates' own.
    overlap = others.T @ taken
    coefficients = overlap / eigenvalues[~candidate, None]
    own = own - overlap.T @ coefficients
    combined = (vectors[:, candidate] - others @ coefficients) / spread[:, None]
    _, rotation = np.linalg.eigh((own + own.T) / 2)
    # From the least variation up, each is judged against the rounding of the stored
    # values it combines, less what the nil ones found before it may take away: a nil
    # combination of columns with a large offset must not lend its rounding to one that
    # varies by a little more.
    weight = design.ulp[varying]
    kept = np.zeros((len(rotation), 0))
    for direction in rotation.T:
        if kept.shape[1]:
            taken_away = np.linalg.lstsq(
                weight[:, None] * (combined @ kept), -weight * (combined @ direction), rcond=None
            )[0]
            direction = direction + kept @ taken_away
        within = direction @ own @ direction
        if within <= _within_rounding(design, varying, combined @ direction):
            kept = np.column_stack([kept, direction])
    combinations = np.zeros((p, kept.shape[1]))
    # Reported as orthonormal combinations of the scaled columns, as the eigenvectors are.
    chosen = combined @ np.linalg.qr(kept)[0]
    allowed = np.sqrt(_within_rounding(design, varying, chosen))
    chosen[np.abs(chosen) * spread[:, None] <= _NO_PART * allowed] = 0.0
    combinations[varying] = chosen
    return combinations


def _measured_within(
    design: _WithinAreas, X: np.ndarray, area_indices: np.ndarray, columns: np.ndarray, spread: np.ndarray,
    candidates: np.ndarray,
) -> tuple[np.ndarray, np.ndarray]:
    """The cross-products of the `candidates`' deviations from the area means, and those
    of every column of `columns` (scaled by its `spread`) with them, from the units: a
    second pass in blocks of rows, in any order."""
    own, taken = np.zeros((candidates.shape[1],) * 2), np.zeros(candidates.shape)
    centre, means, shift = design.centre[columns], design.means[:, columns], design.shift[columns]
    # The columns' scaling goes into the candidates, and out of what they take, once.
    scaled = candidates / spread[:, None]
    every = len(columns) == X.shape[1]
    for rows in range(0, len(X), _BLOCK_ROWS):
        block = X[rows : rows + _BLOCK_ROWS]
        # A float64 copy of the rows, whatever the caller's layout and type.
        block = np.array(block if every else block[:, columns], dtype=np.float64, order="C")
        if np.any(shift):
            np.ldexp(block, shift, out=block)
        # Less one stored value of each column first, so that an offset stays out of
        # the deviations.
        block -= centre
        block -= means.take(area_indices[rows : rows + _BLOCK_ROWS], axis=0)
        combined = block @ scaled
        own += combined.T @ combined
        taken += block.T @ combined
    taken /= spread[:, None]
    return own, taken


def _indicator_span(
    design: _WithinAreas, nil: np.ndarray, columns: np.ndarray, intercept: bool
) -> tuple[int, np.ndarray]:
    """The dimension of the part of the column space of the intercept (with `intercept`)
    and the chosen `columns` that lies in the area indicators' span: the rank of the
    area means of the combinations without variation within any area (the area-level
    columns among `columns`, and the `nil` combinations). Also which columns the `nil`
    combinations that reach it combine.

    The area means, offsets included, are G = means @ basis + 1 (centre @ basis). Their
    rank is that of the matrix stacking G less its mean over the areas (free of any
    offset) over that mean, the level: the stacking is a map of full rank, of norm one.
    With an intercept, whose area means are exactly one, the level is its own
    dimension, counted exactly, and only the rest is decomposed.
    """
    at_area_level = np.flatnonzero(columns & design.area_level)
    basis = np.zeros((len(columns), len(at_area_level)))
    basis[at_area_level, np.arange(len(at_area_level))] = 1.0
    basis = np.hstack([basis, nil])
    involved = np.zeros(len(columns), bool)
    # Each combination's unit: what its area means may be off by. A nil combination's
    # are known to the rounding of the stored values it combines; an area-level column's
    # are its stored values, whose differences carry only the rounding of taking them. A
    # combination of columns that are all zero reaches nothing.
    unit = _MEAN_ULPS * (np.abs(basis).T @ design.ulp)
    differences = np.abs(design.means[:, at_area_level]).max(axis=0, initial=0.0)
    unit[: len(at_area_level)] = np.where(
        differences > 0, _MEAN_ULPS * _EPS * differences, unit[: len(at_area_level)]
    )
    basis = basis[:, unit > 0] / unit[unit > 0]
    if not basis.size:
        return int(intercept), involved
    terms = np.count_nonzero(basis, axis=0)
    # Forming a sum of `terms` products rounds it by at most this share of the sum of their
    # sizes (the dot product's classical bound, with room for the mean over the areas).
    summing = (terms + 2) * _EPS
    area_part = design.means @ basis
    level = area_part.mean(axis=0)
    area_part -= level
    # In units: each area mean is off by at most one, its part less the mean by two, and
    # by what forming them rounds.
    sizes = np.abs(design.means) @ np.abs(basis)
    area_error = 2 + summing * sizes.max(axis=0)
    rows, errors = [area_part], [np.broadcast_to(area_error, area_part.shape)]
    if not intercept:
        offset = design.centre @ basis
        level_error = 1 + summing * (np.abs(design.centre) @ np.abs(basis) + sizes.max(axis=0))
        level = level + offset
        level_error = level_error + _EPS * np.abs(level)
        # The level's row, scaled to errors of at most one: a row's scale changes no rank.
        weight = 1 / level_error.max()
        rows.append(weight * level[None])
        errors.append(weight * level_error[None])
    stacked, errors = np.vstack(rows), np.vstack(errors)
    # Scaling a column down changes no rank and scales its entries' errors with it.
    shrink = np.minimum(1.0, _RESOLVED / np.maximum(np.linalg.norm(stacked, axis=0), _RESOLVED))
    stacked, errors, basis = stacked * shrink, errors * shrink, basis * shrink
    _, singular, directions = np.linalg.svd(stacked)
    # No singular value moves further than the errors' norm (at most their Frobenius
    # norm), nor further than the decomposition's own error.
    bound = np.linalg.norm(errors) + _DECOMPOSITION_ULPS * _EPS * max(stacked.shape) * singular[0]
    directions = directions[: int(np.sum(singular > bound))]
    varying = ~design.area_level
    within_spread = np.sqrt(np.diag(design.cross))
    for direction in directions:
        weights = np.abs(basis[varying] @ direction) * within_spread[varying]
        if weights.max(initial=0.0) > 0:
            involved[np.flatnonzero(varying)[weights > _NAMED_PART * weights.max()]] = True
    return int(intercept) + len(directions), involved
