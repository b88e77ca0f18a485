"""Fixed Box-Cox Transformation with Domain Guarding.

y(λ) = (y^λ − 1) / λ, and log y as λ → 0, with its inverse and log-Jacobian.

- Safeguards against division by zero: a parameter of magnitude below 1e-06
  is replaced by 1e-06 wherever it divides, and outcomes are floored at 1e-06.
- Domain guarding of the inverse: a non-positive base λ·y + 1 has no real power.
  For λ < 0 it lies above every finite outcome (the forward transform of any
  y > 0 is below −1/λ) and gives +inf; for λ > 0 it lies below the bottom of the
  scale and gives NaN rather than a complex or silently clamped value.
- Branching by ``jnp.where``: both branches are computed and selected
  elementwise, so one compiled variant serves every parameter value.
"""

import math
from dataclasses import dataclass
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

TRANSFORMS = ("boxcox", "log", "none")


@partial(jax.tree_util.register_dataclass, data_fields=["lmbda", "shift"], meta_fields=["kind"])
@dataclass(frozen=True)
class Transformation:
    """The outcome scale of a model: y* = T(y + shift) with T of `kind` ("boxcox" with
    parameter `lmbda`, "log" or "none"; `lmbda` is a number for every kind). As a pytree
    `kind` is static, so compiled code takes one branch and λ and the shift stay traced."""

    kind: str
    lmbda: float
    shift: float

# Two different bounds on purpose: the branch switches to the logarithm well
# before the divisor would lose precision, and the divisor guard only has to
# keep the discarded branch finite.
_LOG_BRANCH_BOUND = 1e-04
_DIVISOR_FLOOR = 1e-06

# Smaller outcomes are raised to it, where every power and logarithm is finite; the
# models say how many of their sample's values it raised.
OUTCOME_FLOOR = 1e-06


def boxcox_parameter_bound(y, log_limit):
    """The largest |λ| at which every power y^λ of the outcomes `y` (floored as the
    transform floors them) lies within [e^-log_limit, e^log_limit]: log_limit / max |log y|,
    infinite when every y is 1. The powers are monotone in λ, so every λ within the
    bound keeps them there."""
    largest = float(np.max(np.abs(np.log(np.maximum(np.asarray(y, dtype=np.float64), OUTCOME_FLOOR)))))
    return log_limit / largest if largest > 0 else math.inf


@partial(jax.jit, static_argnames=("inverse",))
def boxcox_transform(y, lmbda, inverse=False):
    """y(λ) of `y`, or with `inverse` the outcome (λ·y + 1)^(1/λ) of a transformed `y`
    (exp y for |λ| < 1e-04). Where λ·y + 1 ≤ 0 the inverse is +inf for λ < 0 (above
    every finite outcome) and NaN for λ > 0 (below the bottom of the scale)."""
    lmbda_safe = jnp.where(jnp.abs(lmbda) < _DIVISOR_FLOOR, _DIVISOR_FLOOR, lmbda)
    is_zero = jnp.abs(lmbda) < _LOG_BRANCH_BOUND

    if not inverse:
        y_safe = jnp.maximum(y, OUTCOME_FLOOR)
        result = jnp.where(
            is_zero,
            jnp.log(y_safe),
            (jnp.power(y_safe, lmbda) - 1.0) / lmbda_safe,
        )
        return jnp.asarray(result)

    inner = lmbda_safe * y + 1.0
    inner_safe = jnp.where(inner > 0.0, inner, jnp.nan)
    beyond_domain = jnp.where(lmbda_safe < 0.0, jnp.inf, jnp.nan)
    power = jnp.where(inner > 0.0, jnp.power(inner_safe, 1.0 / lmbda_safe), beyond_domain)
    return jnp.where(is_zero, jnp.exp(y), power)


@partial(jax.jit, static_argnames=("kind",))
def inverse_transform(y_trans, lmbda, kind="boxcox"):
    if kind == "boxcox":
        return boxcox_transform(y_trans, lmbda, inverse=True)
    if kind == "log":
        return jnp.exp(y_trans)
    if kind == "none":
        return y_trans
    raise ValueError(f"unknown transformation {kind!r}; expected one of {TRANSFORMS}")


@jax.jit
def inverse_boxcox_transform(y_trans, lmbda):
    """Legacy wrapper for inverse transformation."""
    return boxcox_transform(y_trans, lmbda, inverse=True)


@jax.jit
def boxcox_log_jacobian(y, lmbda):
    y_safe = jnp.maximum(y, OUTCOME_FLOOR)
    return (lmbda - 1.0) * jnp.sum(jnp.log(y_safe))
