from typing import Tuple

import numpy as np

from ...core.options import METHOD, normalize
from ...core.utils import check_area_shapes
from ..optimization.fh import fay_herriot_eblup

# The estimators of σ_u² whose second-order variance and bias are known; "FH"
# is the Fay-Herriot moment estimator.
_METHODS = {**METHOD, "fh": "FH"}


def estimate_mse_prasad_rao(
    X: np.ndarray,
    y: np.ndarray,
    D: np.ndarray,
    beta_hat: np.ndarray,
    sigma_u2: float,
    beta_cov: np.ndarray,
    method: str = "REML",
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Fay-Herriot EBLUP and its second-order Prasad-Rao MSE, g1 + g2 + 2·g3.

    For ML and the Fay-Herriot moment estimator ("FH") the MSE is corrected for
    the second-order bias b(σ̂_u²) of the variance estimator through
    ∂g1/∂σ_u² = B_d², the weight of the synthetic part squared. `method` is
    matched like the public options (case and spaces do not matter).
    """
    method = normalize(method, _METHODS, "method")
    m, p = check_area_shapes(X, y, D)
    if np.shape(beta_hat) != (p,) or np.shape(beta_cov) != (p, p) or np.ndim(sigma_u2) != 0:
        raise ValueError(
            f"beta_hat must have shape ({p},), beta_cov ({p}, {p}) and sigma_u2 must be a "
            f"scalar to match X with {p} columns; got {np.shape(beta_hat)}, "
            f"{np.shape(beta_cov)} and {np.shape(sigma_u2)}"
        )
    estimates, gamma = fay_herriot_eblup(y, D, X @ beta_hat, sigma_u2)
    V_i = sigma_u2 + D
    V_inv = 1.0 / V_i

    g1 = gamma * D
    B_d = D / V_i
    term_g2 = np.sum((X @ beta_cov) * X, axis=1)
    g2 = B_d**2 * term_g2

    sum_inv_vi2 = np.sum(V_inv**2)
    bias_correction = np.zeros(m)
    if method == "REML":
        var_sigma2 = 2.0 / sum_inv_vi2
    elif method == "ML":
        var_sigma2 = 2.0 / sum_inv_vi2
        Xt_Vi2_X = (X.T * V_inv**2) @ X
        trace_term = np.trace(beta_cov @ Xt_Vi2_X)
        b_ml = -1.0 * trace_term / sum_inv_vi2
        bias_correction = b_ml * B_d**2
    else:  # "FH"
        sum_inv_vi = np.sum(V_inv)
        var_sigma2 = 2.0 * m / sum_inv_vi**2
        numerator = m * sum_inv_vi2 - sum_inv_vi**2
        denominator = sum_inv_vi**3
        b_fh = 2.0 * numerator / denominator
        bias_correction = b_fh * B_d**2

    g3 = B_d**2 * var_sigma2 / V_i
    mse = g1 + g2 + 2 * g3 - bias_correction
    return estimates, mse, g1, g2, g3
