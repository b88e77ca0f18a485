"""What the covariates leave the model to estimate, decided by ranks: covariates that, with
the intercept, span the area indicators take up every area effect (sigma_u cannot be
identified) and are refused; covariates that repeat a combination of the others have no
coefficient of their own and are left out of the fit.

The error model, the one source of every tolerance here: a stored value stands for
anything within half a unit in the last place of its column's largest value, rounded
independently of the other values, and every rank counts the singular values that stand
above the norm of that rounding plus the backward error of the arithmetic that computed
them.

The dimension of the indicators' span that the design reaches is rank(design) less
rank(deviations from the area means). Both ranks come from one pass over the units:
the columns in units of their rounding, less their first stored value, give the area
means and, block by block, the R factor of a QR of the deviations from them; the area
means, weighted by the square roots of the area sizes, stacked over R have the design's
cross-products without forming them.
"""

from typing import NamedTuple, Sequence

import numpy as np
import scipy.linalg.lapack

from orvo import ModelError

from orvo_sae.core.utils import listing

_EPS = np.finfo(np.float64).eps
# Rows of a block of the pass over the units: a few MiB for dozens of columns.
_BLOCK_ROWS = 16384
# The backward error of the pass over the units (the means, the deviations from them and
# the QR that takes them in), in units of eps times the Frobenius norm of the result:
# each step rounds each entry by about eps of its size, and the QR's reflections add a
# few such roundings more.
_PASS_BACKWARD = 8.0
# The backward error of a singular value decomposition of the small matrices that the
# pass leaves, in units of eps times their largest singular value.
_SVD_BACKWARD = 8.0


def reject_area_determining_covariates(
    X: np.ndarray, area_indices: np.ndarray, n_areas: int, feature_names: Sequence[str], intercept: bool
) -> list[int]:
    """Refuse covariates that, with the rest of the model, span the area indicators,
    naming them and how many of them may stay; else return the positions of the
    columns of `X` that repeat a combination of the columns before them (and the
    intercept), which the fit leaves out: its fixed effects, EBLUPs and MSEs are those
    of the design without them.

    A sample with no more units than fixed effects is left to the fit to refuse.
    Rows need not be sorted by area.
    """
    n_columns = X.shape[1] + intercept
    if X.shape[1] == 0 or len(X) <= n_columns:
        return []
    with np.errstate(all="ignore"):
        ranks = _Ranks(_gathered(X, area_indices, n_areas), intercept)
        every = np.ones(X.shape[1], bool)
        if n_columns >= n_areas and ranks.reached(every) >= n_areas:
            _refuse(ranks, n_areas, feature_names)
        return ranks.redundant()


def _refuse(ranks: "_Ranks", n_areas: int, feature_names: Sequence[str]) -> None:
    units = ranks.units
    fixing = units.area_level & ~units.constant
    named = [name for name, f in zip(feature_names, fixing) if f]
    # Any `keep` of them leave the indicators unspanned: each adds at most one dimension.
    keep = n_areas - 1 - ranks.reached(~fixing)
    if named and keep >= 0:
        what = f"Covariate(s) {listing(named)} are constant within every sample area"
        fix = (
            f"Leave {'it' if len(named) == 1 else 'them'} out of x"
            if keep == 0
            else f"Keep at most {keep} of them in x and leave the others out"
        )
    else:
        combined = [name for name, i in zip(feature_names, ranks.combined()) if i]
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


class _Units(NamedTuple):
    """The design's columns in units of their rounding (a power of two each), less their
    first stored value, as one pass over the units gathers them."""

    units: int
    within: np.ndarray  # columns x columns: R of a QR of the deviations from the area means
    between: np.ndarray  # areas x columns: the area means, times the square root of the area's size
    sizes: np.ndarray  # units per area
    offset: np.ndarray  # the first stored value of each column, exact
    constant: np.ndarray  # within one unit over the whole sample
    area_level: np.ndarray  # within one unit in every area (constant columns included)


def _gathered(X: np.ndarray, area_indices: np.ndarray, n_areas: int) -> _Units:
    """One pass over the units in blocks of rows, each block's areas' deviations from
    their means taken to the R of a QR; then one QR of the blocks' R factors. An area
    split between blocks is merged as Chan, Golub and LeVeque merge sums of squares, by
    one row for the difference of the two parts' means."""
    if np.any(area_indices[1:] < area_indices[:-1]):
        order = np.argsort(area_indices, kind="stable")
        X, area_indices = X[order], area_indices[order]
    p = X.shape[1]
    # As float64 before the sign changes: an unsigned or Boolean column has no negative.
    largest = np.maximum(np.max(X, axis=0).astype(np.float64), -np.min(X, axis=0).astype(np.float64))
    # In units of the spacing of the stored values near the largest (a subnormal's is the
    # smallest subnormal): every value is then within 2**53, and ldexp is exact.
    shift = np.where(largest > 0, np.minimum(53 - np.frexp(largest)[1], 1074), 0)
    first = np.ldexp(np.asarray(X[0], np.float64), shift)
    blocks = (_block(X, area_indices, shift, first, start) for start in range(0, len(X), _BLOCK_ROWS))
    means = np.zeros((n_areas, p))
    sizes = np.zeros(n_areas, np.int64)
    low, high = np.full((n_areas, p), np.inf), np.full((n_areas, p), -np.inf)
    rows = []
    for within, present, counts, block_means, block_low, block_high in blocks:
        rows.append(within)
        seen = sizes[present[0]]
        if seen:
            # The first area began in the block before.
            merged = seen + counts[0]
            step = block_means[0] - means[present[0]]
            rows.append(np.sqrt(seen * counts[0] / merged) * step[None])
            block_means[0] = means[present[0]] + step * (counts[0] / merged)
        means[present] = block_means
        sizes[present] += counts
        np.minimum.at(low, present, block_low)
        np.maximum.at(high, present, block_high)
    within = _r_factor(np.vstack(rows))
    within = np.vstack([within, np.zeros((max(0, p - len(within)), p))])
    return _Units(
        len(X), within, means * np.sqrt(sizes)[:, None], sizes, first, _within_one(low, high, True),
        _within_one(low, high, False),
    )


def _block(X, area_indices, shift, first, start):
    """The rows from `start` of a block: the R of its areas' deviations from their means,
    the areas, their counts and means, and their least and largest values. The means
    are taken twice, the second time of the deviations from the first, so that their
    rounding is that of the values less their mean."""
    # In column order, as the QR reads it.
    block = np.ldexp(np.asarray(X[start : start + _BLOCK_ROWS], np.float64).T, shift[:, None]).T
    areas = area_indices[start : start + _BLOCK_ROWS]
    starts = np.flatnonzero(np.r_[True, areas[1:] != areas[:-1]])
    counts = np.diff(np.r_[starts, len(areas)])
    low, high = np.minimum.reduceat(block, starts, axis=0), np.maximum.reduceat(block, starts, axis=0)
    block -= first
    rough = np.add.reduceat(block, starts, axis=0) / counts[:, None]
    block -= np.repeat(rough, counts, axis=0)
    correction = np.add.reduceat(block, starts, axis=0) / counts[:, None]
    block -= np.repeat(correction, counts, axis=0)
    return _r_factor(block), areas[starts], counts, rough + correction, low, high


def _r_factor(A: np.ndarray) -> np.ndarray:
    """The R factor of a Householder QR of `A`, overwriting it where it is in column order."""
    factored, _, _, _ = scipy.linalg.lapack.dgeqrf(np.asfortranarray(A), overwrite_a=True)
    return np.triu(factored[: A.shape[1]])


def _within_one(low: np.ndarray, high: np.ndarray, over_the_sample: bool) -> np.ndarray:
    """Columns whose stored values lie within one unit of each other, over the whole
    sample or within each area: what a constant's rounding could give."""
    if over_the_sample:
        return high.max(axis=0) - low.min(axis=0) <= 1
    return np.all(high - low <= 1, axis=0)


class _Ranks:
    """Ranks of sets of the design's columns, with and without the intercept."""

    def __init__(self, units: _Units, intercept: bool):
        self.units, self.intercept = units, intercept
        weights = np.sqrt(units.sizes)
        # The area means less their mean: what the intercept leaves of the columns.
        self.centred = units.between - np.outer(weights, weights @ units.between) / units.units

    def _resolved(self, stacked: np.ndarray) -> tuple[np.ndarray, float, np.ndarray]:
        """`stacked` with its columns scaled down where the pass's error would exceed
        their rounding, and the tolerance of its singular values: the norm of the
        rounding plus the pass's error.

        A column's rounding, half a unit per value, independent from value to value, has
        a norm about sqrt(units / 12); that of `columns` columns about (sqrt(units) +
        sqrt(columns)) / sqrt(12). The pass computes each column to eps of its size; a
        column that spans its range takes far more units than that, so it is scaled
        down to where its error is no more than the rounding's norm: a column's scale
        changes no rank, and shrinks its rounding with it."""
        k = stacked.shape[1]
        rounding = (np.sqrt(self.units.units) + np.sqrt(k)) / np.sqrt(12)
        largest = rounding / (_PASS_BACKWARD * _EPS * np.sqrt(k))
        norms = np.linalg.norm(stacked, axis=0)
        scale = np.minimum(1.0, largest / np.maximum(norms, largest))
        stacked = stacked * scale
        return stacked, rounding + _PASS_BACKWARD * _EPS * np.linalg.norm(stacked), scale

    def _rank(self, stacked: np.ndarray) -> int:
        stacked, tolerance, _ = self._resolved(stacked)
        return int(np.sum(np.linalg.svd(stacked, compute_uv=False) > tolerance))

    def _ranks(self, columns: np.ndarray) -> tuple[int, int]:
        """The ranks of the chosen columns with the intercept and of their deviations
        from the area means, less the intercept's one."""
        stacked, tolerance, scale = self._resolved(
            np.vstack([self.centred[:, columns], self.units.within[:, columns]])
        )
        design = np.linalg.svd(stacked, compute_uv=False)
        deviations = np.linalg.svd(self.units.within[:, columns] * scale, compute_uv=False)
        return int(np.sum(design > tolerance)), int(np.sum(deviations > tolerance))

    def reached(self, columns: np.ndarray) -> int:
        """The dimension of the area indicators' span that the chosen columns (with the
        intercept, if the model has one) reach."""
        if not np.any(columns):
            return int(self.intercept)
        design, deviations = self._ranks(columns)
        # The intercept's own dimension lies in the indicators' span.
        reached = 1 + design - deviations
        return reached if self.intercept or self._reach_a_constant(columns) else reached - 1

    def redundant(self) -> list[int]:
        """The columns, from the left, that add nothing to the rank of those before them
        (and the intercept, if the model has one)."""
        every = np.ones(len(self.units.offset), bool)
        if self._rank_of(every, self._reach_a_constant(every)) == len(every) + self.intercept:
            return []
        kept, redundant = np.zeros(len(every), bool), []
        rank, constant = int(self.intercept), False
        for j in range(len(every)):
            kept[j] = True
            # What some of the columns reach, more of them reach too.
            constant = constant or self._reach_a_constant(kept)
            grown = self._rank_of(kept, constant)
            if grown > rank:
                rank = grown
            else:
                kept[j] = False
                redundant.append(j)
        return redundant

    def _rank_of(self, columns: np.ndarray, constant: bool) -> int:
        """The rank of the design of the chosen columns, with the intercept if the model
        has one, else with a constant where they hold one (`constant`)."""
        return self._ranks(columns)[0] + (self.intercept or constant)

    def _reach_a_constant(self, columns: np.ndarray) -> bool:
        """Whether some combination of the chosen columns is a constant other than zero,
        within their rounding: then they hold the intercept's dimension themselves.

        On the columns less their first value, such a combination is nil, and its level is
        the first values times its coefficients, which are exact. A nil combination's
        coefficients are known only to its residual plus the decomposition's error,
        divided by the gap to the next singular value; its level counts only above what
        that uncertainty lends it. A relation exact among the stored values (x2 = x1 + 1)
        then shows its level, and one that holds only within their rounding does not.
        """
        units = self.units
        if self.intercept:
            return False
        if np.any(columns & units.constant & (units.offset != 0)):
            return True
        rest = columns & ~units.constant
        if not np.any(rest):
            return False
        stacked = np.vstack([units.between[:, rest], units.within[:, rest]])
        rank = self._rank(stacked)
        if rank == stacked.shape[1]:
            return False
        return self._shows_a_level(stacked, units.offset[rest], rank)

    @staticmethod
    def _shows_a_level(stacked: np.ndarray, offset: np.ndarray, rank: int) -> bool:
        """Whether the nil combinations of the columns of `stacked` (those beyond its
        `rank`) have a level, the columns' first values `offset` times their
        coefficients, above what the uncertainty of the coefficients lends them."""
        # In units of each column's norm, so that the coefficients' uncertainty is that of
        # a well-scaled matrix; columns of pure rounding were set aside above.
        norms = np.linalg.norm(stacked, axis=0)
        _, singular, directions = np.linalg.svd(stacked / norms)
        level = offset / norms
        error = singular[rank] + _SVD_BACKWARD * _EPS * singular[0]
        # Each other direction lends the level its own part of the offsets, times the
        # share of it that the error mixes into the nil ones: the error over their gap.
        lent = (directions[:rank] @ level) / (singular[:rank] - singular[rank])
        return bool(np.linalg.norm(directions[rank:] @ level) > error * np.linalg.norm(lent))

    def combined(self) -> np.ndarray:
        """The columns that vary within the areas and take part in a combination of them
        that does not: beyond what the uncertainty of its coefficients lends them."""
        units = self.units
        varying = ~units.area_level
        involved = np.zeros(len(varying), bool)
        if not np.any(varying):
            return involved
        within = units.within[:, varying]
        rank = self._rank(within)
        if rank == within.shape[1]:
            return involved
        norms = np.linalg.norm(within, axis=0)
        _, singular, directions = np.linalg.svd(within / norms)
        error = singular[rank] + _SVD_BACKWARD * _EPS * singular[0]
        gap = singular[rank - 1] - singular[rank] if rank else np.inf
        parts = np.linalg.norm(directions[rank:], axis=0)
        involved[np.flatnonzero(varying)] = parts > error / gap
        return involved
