"""What loading the kernels package exports and what it leaves unloaded."""

import subprocess
import sys

_PROBE = """
import sys
import orvo_sae.kernels as k
from orvo_sae.kernels.mse import prasad_rao
from orvo_sae.kernels.optimization import fh
assert k.__all__ == ["fit_fay_herriot_reml", "fit_fay_herriot_ml", "estimate_mse_prasad_rao"], k.__all__
assert k.fit_fay_herriot_reml is fh.fit_fay_herriot_reml
assert k.fit_fay_herriot_ml is fh.fit_fay_herriot_ml
assert k.estimate_mse_prasad_rao is prasad_rao.estimate_mse_prasad_rao
loaded = {m for m in sys.modules if m.startswith("orvo_sae.kernels.")}
# bfgs: the fitters' optimiser loop, part of the Fay-Herriot fitter.
allowed = {"orvo_sae.kernels.mse", "orvo_sae.kernels.mse.prasad_rao",
           "orvo_sae.kernels.optimization", "orvo_sae.kernels.optimization.fh",
           "orvo_sae.kernels.optimization.bfgs"}
assert loaded <= allowed, sorted(loaded - allowed)
"""


def test_package_exports_three_functions_and_loads_only_their_modules():
    # A fresh interpreter: other tests in this session import the other kernels.
    done = subprocess.run([sys.executable, "-c", _PROBE], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
