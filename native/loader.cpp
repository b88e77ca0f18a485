// The orvo_sae extension module: runs the package root and serves every
// submodule of the package from the code embedded at build time.
//
// Multi-phase initialisation (PEP 489): the exec slot installs one
// `EmbeddedImporter` on sys.meta_path, ahead of the path finders, and runs the
// root's code in the module's namespace. Submodules are then imported lazily
// through the ordinary import system, one at a time, by that importer.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <cstring>
#include <utility>

#include "ebp_kernel.h"
#include "embedded_modules.h"

namespace orvo_sae_native {
namespace {

constexpr const char kImporterTypeName[] = "EmbeddedImporter";

// Owns one strong reference; `steal` and `borrow` say where it came from.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = other.release();
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

const EmbeddedModule* find_module(const char* name) {
    for (std::size_t i = 0; i < kEmbeddedModuleCount; ++i) {
        if (std::strcmp(kEmbeddedModules[i].name, name) == 0) {
            return &kEmbeddedModules[i];
        }
    }
    return nullptr;
}

// The entry for `fullname`, or null with ImportError set.
const EmbeddedModule* require_module(PyObject* fullname) {
    const char* name = PyUnicode_AsUTF8(fullname);
    if (name == nullptr) {
        return nullptr;
    }
    const EmbeddedModule* entry = find_module(name);
    if (entry == nullptr) {
        PyErr_Format(PyExc_ImportError, "orvo_sae does not embed a module named %R", fullname);
    }
    return entry;
}

// `directory` joined with a '/'-separated relative path.
Ref join_path(PyObject* directory, const char* relative_path) {
    return Ref::steal(PyUnicode_FromFormat("%U/%s", directory, relative_path));
}

// A copy of `code` whose co_filename, and that of every nested code object,
// is `filename`: tracebacks, linecache and inspect then name the module's
// place in the installed package rather than the build tree.
Ref with_filename(PyObject* code, PyObject* filename) {
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!consts || !PyTuple_Check(consts.get())) {
        return Ref();
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(consts.get());
    Ref new_consts = Ref::steal(PyTuple_New(count));
    if (!new_consts) {
        return Ref();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
        Ref replaced = PyCode_Check(item) ? with_filename(item, filename) : Ref::borrow(item);
        if (!replaced) {
            return Ref();
        }
        PyTuple_SET_ITEM(new_consts.get(), i, replaced.release());
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(code, "replace"));
    Ref args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsO}", "co_filename", filename, "co_consts", new_consts.get()));
    if (!replace || !args || !kwargs) {
        return Ref();
    }
    return Ref::steal(PyObject_Call(replace.get(), args.get(), kwargs.get()));
}

// The module's code object with its file name under `package_dir`; a new
// None reference for a package without code.
Ref load_code(const EmbeddedModule& entry, PyObject* package_dir) {
    if (entry.code == nullptr) {
        return Ref::borrow(Py_None);
    }
    Ref code = Ref::steal(PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(entry.code),
                                                         static_cast<Py_ssize_t>(entry.code_size)));
    if (!code) {
        return Ref();
    }
    if (!PyCode_Check(code.get())) {
        PyErr_Format(PyExc_ImportError, "embedded code of %s is not a code object", entry.name);
        return Ref();
    }
    Ref filename = join_path(package_dir, entry.relative_path);
    if (!filename) {
        return Ref();
    }
    return with_filename(code.get(), filename.get());
}

// Runs `code` in `module`'s namespace, as `exec` would.
int run_code(PyObject* code, PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) {
        return -1;
    }
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    Ref key = Ref::steal(PyUnicode_FromString("__builtins__"));
    if (!builtins || !key || PyDict_SetDefault(globals, key.get(), PyModule_GetDict(builtins.get())) == nullptr) {
        return -1;
    }
    Ref result = Ref::steal(PyEval_EvalCode(code, globals, globals));
    return result ? 0 : -1;
}

// ---------------------------------------------------------------------------
// EmbeddedImporter: meta path finder and loader of the embedded modules.

struct EmbeddedImporter {
    PyObject_HEAD
    PyObject* package_dir;  // str: the folder that holds the extension
};

PyObject* package_dir_of(PyObject* self) { return reinterpret_cast<EmbeddedImporter*>(self)->package_dir; }

void importer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<EmbeddedImporter*>(self)->package_dir);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* importer_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s for %R>", kImporterTypeName, package_dir_of(self));
}

PyObject* importer_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject* fullname = nullptr;
    PyObject* path = Py_None;
    PyObject* target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char**>(keywords), &fullname, &path,
                                     &target)) {
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(fullname);
    if (name == nullptr) {
        return nullptr;
    }
    const EmbeddedModule* entry = find_module(name);
    // The root is loaded by the extension loader itself, never by us.
    if (entry == nullptr || std::strcmp(name, "orvo_sae") == 0) {
        Py_RETURN_NONE;
    }
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    if (!machinery) {
        return nullptr;
    }
    Ref spec_type = Ref::steal(PyObject_GetAttrString(machinery.get(), "ModuleSpec"));
    Ref location = join_path(package_dir_of(self), entry->relative_path);
    if (!spec_type || !location) {
        return nullptr;
    }
    Ref spec_args = Ref::steal(Py_BuildValue("(OO)", fullname, self));
    Ref spec_kwargs = Ref::steal(Py_BuildValue("{sOsO}", "origin", entry->code ? location.get() : Py_None,
                                               "is_package", entry->is_package ? Py_True : Py_False));
    if (!spec_args || !spec_kwargs) {
        return nullptr;
    }
    Ref spec = Ref::steal(PyObject_Call(spec_type.get(), spec_args.get(), spec_kwargs.get()));
    if (!spec) {
        return nullptr;
    }
    if (entry->code != nullptr && PyObject_SetAttrString(spec.get(), "has_location", Py_True) < 0) {
        return nullptr;
    }
    if (entry->is_package) {
        // A package's folder is where its submodules would live on disk.
        Ref folder = entry->code ? Ref::steal(PyObject_CallMethod(location.get(), "rpartition", "s", "/"))
                                 : Ref::steal(Py_BuildValue("(O)", location.get()));
        if (!folder) {
            return nullptr;
        }
        Ref search = Ref::steal(PyList_New(1));
        if (!search) {
            return nullptr;
        }
        PyList_SET_ITEM(search.get(), 0, Py_NewRef(PyTuple_GET_ITEM(folder.get(), 0)));
        if (PyObject_SetAttrString(spec.get(), "submodule_search_locations", search.get()) < 0) {
            return nullptr;
        }
    }
    return spec.release();
}

PyObject* importer_create_module(PyObject*, PyObject*) {
    Py_RETURN_NONE;  // the default module object
}

PyObject* importer_exec_module(PyObject* self, PyObject* module) {
    Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!name) {
        return nullptr;
    }
    const EmbeddedModule* entry = require_module(name.get());
    if (entry == nullptr) {
        return nullptr;
    }
    Ref code = load_code(*entry, package_dir_of(self));
    if (!code) {
        return nullptr;
    }
    if (code.get() != Py_None && run_code(code.get(), module) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* importer_get_code(PyObject* self, PyObject* fullname) {
    const EmbeddedModule* entry = require_module(fullname);
    return entry ? load_code(*entry, package_dir_of(self)).release() : nullptr;
}

PyObject* importer_get_source(PyObject*, PyObject* fullname) {
    const EmbeddedModule* entry = require_module(fullname);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->source == nullptr) {
        Py_RETURN_NONE;
    }
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(entry->source),
                                static_cast<Py_ssize_t>(entry->source_size), "strict");
}

PyObject* importer_is_package(PyObject*, PyObject* fullname) {
    const EmbeddedModule* entry = require_module(fullname);
    return entry ? PyBool_FromLong(entry->is_package) : nullptr;
}

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, PyDoc_STR("find_spec(fullname, path=None, target=None)\n--\n\n"
                                             "A spec for an embedded orvo_sae submodule, else None.")},
    {"create_module", importer_create_module, METH_O, PyDoc_STR("Use the default module object.")},
    {"exec_module", importer_exec_module, METH_O, PyDoc_STR("Run the embedded code in the module's namespace.")},
    {"get_code", importer_get_code, METH_O, PyDoc_STR("The code object of an embedded module (None for a folder).")},
    {"get_source", importer_get_source, METH_O, PyDoc_STR("The source text of an embedded module.")},
    {"is_package", importer_is_package, METH_O, PyDoc_STR("Whether an embedded module is a package.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot importer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(importer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(importer_repr)},
    {Py_tp_methods, importer_methods},
    {Py_tp_doc, const_cast<char*>("Finds and loads the submodules of orvo_sae embedded in its extension module.")},
    {0, nullptr},
};

PyType_Spec importer_spec = {
    "orvo_sae.EmbeddedImporter",
    sizeof(EmbeddedImporter),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    importer_slots,
};

Ref new_importer(PyObject* module, PyObject* package_dir) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &importer_spec, nullptr));
    if (!type) {
        return Ref();
    }
    Ref importer = Ref::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0));
    if (!importer) {
        return Ref();
    }
    // The allocation took the instance's own reference to its heap type;
    // `type` drops the one PyType_FromModuleAndSpec returned.
    reinterpret_cast<EmbeddedImporter*>(importer.get())->package_dir = Py_NewRef(package_dir);
    return importer;
}

bool is_embedded_importer(PyObject* object) {
    return std::strcmp(Py_TYPE(object)->tp_name, importer_spec.name) == 0;
}

// Puts `importer` on sys.meta_path ahead of the path finders. An importer left
// by an earlier (failed or repeated) import of the root is replaced in place,
// so there is only ever one.
int install_importer(PyObject* importer) {
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
        return -1;
    }
    Py_ssize_t insert_at = PyList_GET_SIZE(meta_path);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
        PyObject* finder = PyList_GET_ITEM(meta_path, i);
        if (is_embedded_importer(finder)) {
            return PyList_SetItem(meta_path, i, Py_NewRef(importer));
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
        Ref finder_name = Ref::steal(PyObject_GetAttrString(PyList_GET_ITEM(meta_path, i), "__name__"));
        if (!finder_name) {
            PyErr_Clear();
            continue;
        }
        if (PyUnicode_Check(finder_name.get()) && PyUnicode_CompareWithASCIIString(finder_name.get(), "PathFinder") == 0) {
            insert_at = i;
            break;
        }
    }
    return PyList_Insert(meta_path, insert_at, importer);
}

// ---------------------------------------------------------------------------
// The module itself.

int module_exec(PyObject* module) {
    Ref file = Ref::steal(PyObject_GetAttrString(module, "__file__"));
    if (!file) {
        return -1;
    }
    Ref parts = Ref::steal(PyObject_CallMethod(file.get(), "rpartition", "s", "/"));
    if (!parts) {
        return -1;
    }
    PyObject* package_dir = PyTuple_GET_ITEM(parts.get(), 0);  // borrowed from parts
    const EmbeddedModule* root = find_module("orvo_sae");
    if (root == nullptr) {
        PyErr_SetString(PyExc_ImportError, "orvo_sae was built without its package root");
        return -1;
    }
    Ref importer = new_importer(module, package_dir);
    if (!importer || install_importer(importer.get()) < 0) {
        return -1;
    }
    // Our importer can give the root's source, which the extension loader
    // cannot: tracebacks and inspect find it through the module's loader.
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        return -1;
    }
    if (spec.get() != Py_None && PyObject_SetAttrString(spec.get(), "loader", importer.get()) < 0) {
        return -1;
    }
    if (PyObject_SetAttrString(module, "__loader__", importer.get()) < 0) {
        return -1;
    }
    Ref code = load_code(*root, package_dir);
    if (!code) {
        return -1;
    }
    return run_code(code.get(), module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// Native kernels the embedded modules reach through the root.
PyMethodDef module_methods[] = {
    {"_ffi_targets", orvo_sae_native::ffi_targets, METH_NOARGS,
     PyDoc_STR("The XLA FFI targets of the Monte Carlo EBP: {name: PyCapsule}.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orvo_sae",
    nullptr,  // the root's own docstring is set when its code runs
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvo_sae_native

PyMODINIT_FUNC PyInit_orvo_sae(void) { return PyModuleDef_Init(&orvo_sae_native::module_def); }
