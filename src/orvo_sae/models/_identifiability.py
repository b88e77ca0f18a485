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

    Tested without forming the indicators, nor any copy of the design: the part of
    the design's column space that lies in the indicators' is what the combinations
    of columns without variation within any area reach, and it holds every indicator
    exactly when its dimension is the number of areas. The combinations come from the
    columns x columns cross-products of the deviations from the area means, gathered
    with the area means in one pass over the units; the few that the cross-products
    cannot tell from nil are measured on the units themselves in a second pass.
    Covariates constant within every area are such combinations on their own, and the
    ones that fix the areas; one constant over the whole sample is an intercept.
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
    constant: np.ndarray  # one value over the whole sample
    area_level: np.ndarray  # one value within every area (constant columns included)
    scale: np.ndarray  # the power of two each column is taken in, and all of the above


# Rows of a block of `_within_areas`: about a MiB for dozens of columns, read from
# memory once and worked on in cache.
_BLOCK_ROWS = 4096


def _within_areas(X: np.ndarray, area_indices: np.ndarray, n_areas: int) -> _WithinAreas:
    """One pass over the units, area by area and in blocks of rows, merging the blocks'
    means and cross-products of deviations (Chan, Golub and LeVeque's update).

    The cross-products come from the deviations themselves, never as the difference
    of two large sums, and the area means are kept less one value of each column, so
    that an offset such as 1e12 costs no more than the rounding of the stored values.
    Rows are taken by area (the fits sort them so already).
    """
    if np.any(area_indices[1:] < area_indices[:-1]):
        order = np.argsort(area_indices, kind="stable")
        X, area_indices = X[order], area_indices[order]
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        design = _gathered(X, area_indices, n_areas, np.ones(X.shape[1]))
    exponents = np.frexp(design.magnitude)[1]
    if np.any(np.abs(exponents) > 256):
        # The products of a covariate near 1e-170 or 1e170 leave float64's range: the
        # pass again, each column in units of the power of two nearest its largest value,
        # which changes no rounding.
        design = _gathered(X, area_indices, n_areas, np.ldexp(1.0, -exponents))
    return design


def _gathered(X: np.ndarray, area_indices: np.ndarray, n_areas: int, scale: np.ndarray) -> _WithinAreas:
    """The pass of `_within_areas` over rows sorted by area, each column in units of
    `scale`."""
    p = X.shape[1]
    scaled = np.any(scale != 1.0)
    centre = X[0].astype(np.float64) * scale
    cross, means = np.zeros((p, p)), np.zeros((n_areas, p))
    low, high = centre.copy(), centre.copy()
    varies = np.zeros(p, bool)
    ends = np.cumsum(np.bincount(area_indices, minlength=n_areas))
    for area, (start, end) in enumerate(zip(np.concatenate([[0], ends[:-1]]), ends)):
        first, seen, mean = X[start].astype(np.float64) * scale, 0, np.zeros(p)
        for rows in range(start, end, _BLOCK_ROWS):
            # Rows in float64 and contiguous, whatever the caller's layout and type.
            block = np.ascontiguousarray(X[rows : min(rows + _BLOCK_ROWS, end)], dtype=np.float64)
            if scaled:
                block = block * scale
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
    return _WithinAreas(len(X), cross, means, centre, magnitude, low == high, ~varies, scale)


# Variation within the areas below this share of a combination's magnitude is the
# rounding of stored values (a covariate offset by 1e12 holds its spread to about
# 1e-4), not data.
_ROUNDING = 32 * np.finfo(np.float64).eps
# Eigenvalues of the within-area correlations (which sum to the number of columns)
# below this share per column mark the combinations that may be nil, which the units
# decide. The cross-products square the data: their rounding, some 1e-16 on a million
# units, hides whether a combination varies by less than about 1e-8 of its columns'
# spread or not at all. The eigenvectors above it are known well enough to take out of
# the candidates what that rounding mixed in.
_CANDIDATE = 2.0**-20
# Each area mean of a combination is known to this share of its magnitude: twice the
# rounding of the stored values it combines (half a unit in the last place each),
# which leaves room for that of the means taken of them.
_AREA_ROUNDING = np.finfo(np.float64).eps
# Area means of a combination further above their rounding than this are scaled down
# to it: the decomposition resolves some 1e-16 of the largest, which must leave the
# others their precision, and a combination so scaled still stands far above its own.
_RESOLVED = 1e13


def _within_rounding(design: _WithinAreas, columns: np.ndarray, coefficients: np.ndarray) -> np.ndarray:
    """The variation within the areas that the rounding of the stored values explains,
    for each combination (a column of `coefficients`) of the design's `columns`."""
    return _ROUNDING**2 * design.units * (design.magnitude[columns] @ np.abs(coefficients)) ** 2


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
    shares = overlap / eigenvalues[~candidate, None]
    own = own - overlap.T @ shares
    combined = (vectors[:, candidate] - others @ shares) / spread[:, None]
    _, rotation = np.linalg.eigh((own + own.T) / 2)
    # From the least variation up, each is judged against the rounding of the stored
    # values it combines, less what the nil ones found before it may take away: a nil
    # combination of columns with a large offset must not lend its rounding to one that
    # varies by a little more.
    weight = design.magnitude[varying]
    kept = np.zeros((len(rotation), 0))
    for direction in rotation.T:
        if kept.shape[1]:
            shares = np.linalg.lstsq(
                weight[:, None] * (combined @ kept), -weight * (combined @ direction), rcond=None
            )[0]
            direction = direction + kept @ shares
        within = direction @ own @ direction
        if within <= _within_rounding(design, varying, combined @ direction):
            kept = np.column_stack([kept, direction])
    combinations = np.zeros((p, kept.shape[1]))
    # Reported as orthonormal combinations of the scaled columns, as the eigenvectors are.
    combinations[varying] = combined @ np.linalg.qr(kept)[0]
    return combinations


def _measured_within(
    design: _WithinAreas, X: np.ndarray, area_indices: np.ndarray, columns: np.ndarray, spread: np.ndarray,
    candidates: np.ndarray,
) -> tuple[np.ndarray, np.ndarray]:
    """The cross-products of the `candidates`' deviations from the area means, and those
    of every column of `columns` (scaled by its `spread`) with them, from the units: a
    second pass in blocks of rows, in any order."""
    own, taken = np.zeros((candidates.shape[1],) * 2), np.zeros(candidates.shape)
    centre, means = design.centre[columns], design.means[:, columns]
    # The columns' scaling goes into the candidates, and out of what they take, once.
    scaled = candidates / spread[:, None]
    every = len(columns) == X.shape[1]
    for rows in range(0, len(X), _BLOCK_ROWS):
        block = X[rows : rows + _BLOCK_ROWS]
        # A float64 copy of the rows, whatever the caller's layout and type.
        block = np.array(block if every else block[:, columns], dtype=np.float64, order="C")
        block *= design.scale[columns]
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
    and the chosen `columns` that lies in the area indicators' span: what the
    combinations without variation within any area (the area-level columns among
    `columns`, and the `nil` combinations) reach, read from their area means. Also
    which columns the `nil` combinations that reach it combine.
    """
    at_area_level = np.flatnonzero(columns & design.area_level)
    basis = np.zeros((len(columns), len(at_area_level)))
    basis[at_area_level, np.arange(len(at_area_level))] = 1.0
    basis = np.hstack([basis, nil])
    involved = np.zeros(len(columns), bool)
    # Each combination's area means in units of their rounding, which then is at most
    # one for every entry. A nil combination is known to the rounding of the stored
    # values it combines; an area-level column's area means are its stored values,
    # whose differences carry only the rounding of taking them. A combination of
    # columns that are all zero reaches nothing.
    rounding = _AREA_ROUNDING * (np.abs(basis).T @ design.magnitude)
    differences = np.abs(design.means[:, at_area_level]).max(axis=0, initial=0.0)
    rounding[: len(at_area_level)] = np.where(
        differences > 0, _AREA_ROUNDING * differences, rounding[: len(at_area_level)]
    )
    basis = basis[:, rounding > 0] / rounding[rounding > 0]
    if not basis.size:
        return int(intercept), involved
    # The area means less their mean over the areas, free of any offset; with an
    # intercept, whose area means are exactly one, that is all there is beside it.
    area_part = design.means @ basis
    level = area_part.mean(axis=0)
    area_part -= level
    # Scaling a column down changes no rank and grows no entry's rounding: the bound
    # below holds as it is.
    shrink = np.minimum(1.0, _RESOLVED / np.maximum(np.linalg.norm(area_part, axis=0), _RESOLVED))
    basis, area_part, level = basis * shrink, area_part * shrink, level * shrink
    _, singular, directions = np.linalg.svd(area_part)
    # Rounding of every area mean moves no singular value further than this bound,
    # nor does the decomposition's own, some `resolution` of the largest.
    resolution = 4 * np.finfo(np.float64).eps * max(area_part.shape)
    bound = max(np.sqrt(area_part.size), resolution * singular[0])
    reached = int(np.sum(singular > bound))
    directions, unreached = directions[:reached], directions[reached:]
    if not intercept:
        # Their mean, offset included, adds a dimension where it does not vanish on the
        # combinations that reach none: taken there directly, since the offset would
        # leave a difference from its projection on the others too little precision.
        level = level + design.centre @ basis
        rest = unreached @ level
        projected = resolution * np.abs(unreached) @ np.abs(level)
        if np.linalg.norm(rest) > max(bound, np.linalg.norm(projected)):
            directions = np.vstack([directions, unreached.T @ rest / np.linalg.norm(rest)])
    varying = ~design.area_level
    within_spread = np.sqrt(np.diag(design.cross))
    for direction in directions:
        # Each column's part in the combination, in units of its variation within the
        # areas: rounding leaves some 1e-16 where a column takes no part.
        weights = np.abs(basis[varying] @ direction) * within_spread[varying]
        if weights.max(initial=0.0) > 0:
            involved[np.flatnonzero(varying)[weights > 1e-6 * weights.max()]] = True
    return int(intercept) + len(directions), involved
