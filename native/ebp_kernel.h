// The Monte Carlo EBP kernels, served to JAX as XLA FFI targets.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvo_sae_native {

// `_ffi_targets()`: {target name: PyCapsule of its XLA FFI handler}, for
// `jax.ffi.register_ffi_target(name, capsule, platform="cpu")`.
PyObject* ffi_targets(PyObject* module, PyObject* unused);

}  // namespace orvo_sae_native
