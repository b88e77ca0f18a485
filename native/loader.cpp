// The orvo_sae extension module: runs the package root and serves every
// submodule of the package from the code embedded at build time.
//
// Multi-phase initialisation (PEP 489): the exec slot checks that the embedded
// bytecode is this interpreter's, installs an `EmbeddedImporter` on
// sys.meta_path, ahead of the path finders, and runs the root's code in the
// module's namespace. Submodules are then imported lazily through the ordinary
// import system, one at a time, by that importer.
//
// Each importer stands for the folder of one embedded package. The one on
// sys.meta_path is the root's; every package folder's importer is that
// folder's entry in sys.path_importer_cache, so that pkgutil lists the
// package's submodules through it, as it does through zipimport's importers.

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

const EmbeddedModule& root_entry() { return kEmbeddedModules[0]; }

// The entry named `name`, or null. Names are compared as str objects, never
// through an encoding: a name with a lone surrogate or a NUL is simply not
// one of ours.
const EmbeddedModule* find_entry(PyObject* name) {
    if (!PyUnicode_Check(name)) {
        return nullptr;
    }
    for (std::size_t i = 0; i < kEmbeddedModuleCount; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, kEmbeddedModules[i].name) == 0) {
            return &kEmbeddedModules[i];
        }
    }
    return nullptr;
}

// The entry named `fullname`, or null with ImportError set.
const EmbeddedModule* require_entry(PyObject* fullname) {
    const EmbeddedModule* entry = find_entry(fullname);
    if (entry == nullptr) {
        PyErr_Format(PyExc_ImportError, "orvo_sae does not embed a module named %R", fullname);
    }
    return entry;
}

// `package_dir` joined with a '/'-separated relative path; "" is the folder itself.
Ref under(PyObject* package_dir, const char* relative_path) {
    if (*relative_path == '\0') {
        return Ref::borrow(package_dir);
    }
    return Ref::steal(PyUnicode_FromFormat("%U/%s", package_dir, relative_path));
}

// A copy of `code` whose co_filename, and that of every nested code object,
// is `filename`: tracebacks, linecache and inspect then name the module's
// place in the installed package rather than the build tree.
Ref with_filename(PyObject* code, PyObject* filename) {
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!consts) {
        return Ref();
    }
    if (!PyTuple_Check(consts.get())) {
        PyErr_SetString(PyExc_ImportError, "embedded code object without a constants tuple");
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
    if (!replace) {
        return Ref();
    }
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) {
        return Ref();
    }
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsO}", "co_filename", filename, "co_consts", new_consts.get()));
    if (!kwargs) {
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
    Ref filename = under(package_dir, entry.file);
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
    if (!builtins) {
        return -1;
    }
    PyObject* builtins_dict = PyModule_GetDict(builtins.get());  // borrowed
    if (builtins_dict == nullptr) {
        return -1;
    }
    Ref key = Ref::steal(PyUnicode_FromString("__builtins__"));
    if (!key || PyDict_SetDefault(globals, key.get(), builtins_dict) == nullptr) {
        return -1;
    }
    Ref result = Ref::steal(PyEval_EvalCode(code, globals, globals));
    return result ? 0 : -1;
}

// ---------------------------------------------------------------------------
// EmbeddedImporter: meta path finder and loader of the embedded modules, and
// the path entry finder and resource reader of one package folder.

struct EmbeddedImporter {
    PyObject_HEAD
    PyObject* package_dir;           // str: the folder that holds the extension; null once cleared
    const EmbeddedModule* package;   // the package whose folder this importer stands for
};

EmbeddedImporter* fields_of(PyObject* self) { return reinterpret_cast<EmbeddedImporter*>(self); }

// The folder that holds the extension, or null with ImportError set once
// the collector has cleared the importer.
PyObject* package_dir_of(PyObject* self) {
    PyObject* package_dir = fields_of(self)->package_dir;
    if (package_dir == nullptr) {
        PyErr_SetString(PyExc_ImportError, "this orvo_sae importer has been cleared");
    }
    return package_dir;
}

// The importer is owned by module specs and import caches and owns its heap
// type, which owns the module: a cycle only the collector can break.
int importer_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fields_of(self)->package_dir);
    return 0;
}

int importer_clear(PyObject* self) {
    Py_CLEAR(fields_of(self)->package_dir);
    return 0;
}

void importer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    importer_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* importer_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s for %s in %R>", kImporterTypeName, fields_of(self)->package->name,
                                fields_of(self)->package_dir);
}

Ref new_importer(PyTypeObject* type, PyObject* package_dir, const EmbeddedModule& package) {
    Ref importer = Ref::steal(PyType_GenericAlloc(type, 0));
    if (!importer) {
        return Ref();
    }
    // The allocation took the instance's own reference to its heap type.
    fields_of(importer.get())->package_dir = Py_NewRef(package_dir);
    fields_of(importer.get())->package = &package;
    return importer;
}

Ref new_spec(PyObject* self, PyObject* fullname, const EmbeddedModule& entry) {
    PyObject* package_dir = package_dir_of(self);
    if (package_dir == nullptr) {
        return Ref();
    }
    Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
    if (!machinery) {
        return Ref();
    }
    Ref spec_type = Ref::steal(PyObject_GetAttrString(machinery.get(), "ModuleSpec"));
    if (!spec_type) {
        return Ref();
    }
    Ref origin = entry.file ? under(package_dir, entry.file) : Ref::borrow(Py_None);
    if (!origin) {
        return Ref();
    }
    Ref spec_args = Ref::steal(Py_BuildValue("(OO)", fullname, self));
    if (!spec_args) {
        return Ref();
    }
    Ref spec_kwargs = Ref::steal(Py_BuildValue("{sOsO}", "origin", origin.get(), "is_package",
                                               entry.folder ? Py_True : Py_False));
    if (!spec_kwargs) {
        return Ref();
    }
    Ref spec = Ref::steal(PyObject_Call(spec_type.get(), spec_args.get(), spec_kwargs.get()));
    if (!spec) {
        return Ref();
    }
    if (entry.file != nullptr && PyObject_SetAttrString(spec.get(), "has_location", Py_True) < 0) {
        return Ref();
    }
    if (entry.folder != nullptr) {
        // A package's folder is where its submodules would live on disk.
        Ref folder = under(package_dir, entry.folder);
        if (!folder) {
            return Ref();
        }
        Ref search = Ref::steal(Py_BuildValue("[O]", folder.get()));
        if (!search || PyObject_SetAttrString(spec.get(), "submodule_search_locations", search.get()) < 0) {
            return Ref();
        }
    }
    return spec;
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
    const EmbeddedModule* entry = find_entry(fullname);
    // The root is loaded by the extension loader itself, never by us.
    if (entry == nullptr || entry == &root_entry()) {
        Py_RETURN_NONE;
    }
    return new_spec(self, fullname, *entry).release();
}

PyObject* importer_create_module(PyObject*, PyObject*) {
    Py_RETURN_NONE;  // the default module object
}

PyObject* importer_exec_module(PyObject* self, PyObject* module) {
    Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!name) {
        return nullptr;
    }
    const EmbeddedModule* entry = require_entry(name.get());
    if (entry == nullptr) {
        return nullptr;
    }
    PyObject* package_dir = package_dir_of(self);
    if (package_dir == nullptr) {
        return nullptr;
    }
    Ref code = load_code(*entry, package_dir);
    if (!code) {
        return nullptr;
    }
    if (code.get() != Py_None && run_code(code.get(), module) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* importer_get_code(PyObject* self, PyObject* fullname) {
    const EmbeddedModule* entry = require_entry(fullname);
    if (entry == nullptr) {
        return nullptr;
    }
    PyObject* package_dir = package_dir_of(self);
    return package_dir ? load_code(*entry, package_dir).release() : nullptr;
}

PyObject* importer_get_source(PyObject*, PyObject* fullname) {
    const EmbeddedModule* entry = require_entry(fullname);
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
    const EmbeddedModule* entry = require_entry(fullname);
    return entry ? PyBool_FromLong(entry->folder != nullptr) : nullptr;
}

// importlib.resources reads a module's folder through the importer of the
// package that holds it.
PyObject* importer_get_resource_reader(PyObject* self, PyObject* fullname) {
    const EmbeddedModule* entry = require_entry(fullname);
    if (entry == nullptr) {
        return nullptr;
    }
    PyObject* package_dir = package_dir_of(self);
    return package_dir ? new_importer(Py_TYPE(self), package_dir, *entry->package).release() : nullptr;
}

// The reader's side of importlib.resources: this importer's package folder.
PyObject* importer_files(PyObject* self, PyObject*) {
    PyObject* package_dir = package_dir_of(self);
    if (package_dir == nullptr) {
        return nullptr;
    }
    Ref folder = under(package_dir, fields_of(self)->package->folder);
    if (!folder) {
        return nullptr;
    }
    Ref pathlib = Ref::steal(PyImport_ImportModule("pathlib"));
    if (!pathlib) {
        return nullptr;
    }
    Ref path_type = Ref::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
    return path_type ? PyObject_CallOneArg(path_type.get(), folder.get()) : nullptr;
}

// True when `entry` sits directly in the package `package`.
bool is_child(const EmbeddedModule& entry, const EmbeddedModule& package) {
    const std::size_t length = std::strlen(package.name);
    return std::strncmp(entry.name, package.name, length) == 0 && entry.name[length] == '.' &&
           std::strchr(entry.name + length + 1, '.') == nullptr;
}

// pkgutil lists a package through the importer of each folder on its __path__.
PyObject* importer_iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"prefix", nullptr};
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:iter_modules", const_cast<char**>(keywords), &prefix)) {
        return nullptr;
    }
    const EmbeddedModule& package = *fields_of(self)->package;
    const std::size_t skip = std::strlen(package.name) + 1;
    Ref found = Ref::steal(PyList_New(0));
    if (!found) {
        return nullptr;
    }
    for (std::size_t i = 0; i < kEmbeddedModuleCount; ++i) {
        const EmbeddedModule& entry = kEmbeddedModules[i];
        if (!is_child(entry, package)) {
            continue;
        }
        Ref name = Ref::steal(prefix ? PyUnicode_FromFormat("%U%s", prefix, entry.name + skip)
                                     : PyUnicode_FromString(entry.name + skip));
        if (!name) {
            return nullptr;
        }
        Ref item = Ref::steal(Py_BuildValue("(OO)", name.get(), entry.folder ? Py_True : Py_False));
        if (!item || PyList_Append(found.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    return found.release();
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
    {"get_resource_reader", importer_get_resource_reader, METH_O,
     PyDoc_STR("The resource reader of an embedded module: the importer of the package folder that holds it.")},
    {"files", importer_files, METH_NOARGS, PyDoc_STR("The installed folder of this importer's package.")},
    {"iter_modules", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(importer_iter_modules)),
     METH_VARARGS | METH_KEYWORDS, PyDoc_STR("iter_modules(prefix='')\n--\n\n"
                                             "(prefix + name, is_package) of each submodule in this package.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot importer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(importer_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(importer_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(importer_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(importer_repr)},
    {Py_tp_methods, importer_methods},
    {Py_tp_doc, const_cast<char*>("Finds and loads the submodules of orvo_sae embedded in its extension module, "
                                  "and lists those of one package folder.")},
    {0, nullptr},
};

PyType_Spec importer_spec = {
    "orvo_sae.EmbeddedImporter",
    sizeof(EmbeddedImporter),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    importer_slots,
};

bool is_embedded_importer(PyObject* object) {
    return std::strcmp(Py_TYPE(object)->tp_name, importer_spec.name) == 0;
}

// Puts `importer` on sys.meta_path ahead of the path finders. An importer left
// by an earlier (failed or repeated) import of the root is replaced in place,
// so there is only ever one.
int install_on_meta_path(PyObject* importer) {
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
        PyObject* finder = PyList_GET_ITEM(meta_path, i);
        if (is_embedded_importer(finder)) {
            return PyList_SetItem(meta_path, i, Py_NewRef(importer));
        }
    }
    Py_ssize_t insert_at = PyList_GET_SIZE(meta_path);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta_path); ++i) {
        Ref finder_name = Ref::steal(PyObject_GetAttrString(PyList_GET_ITEM(meta_path, i), "__name__"));
        if (!finder_name) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return -1;
            }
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

// Makes each package folder's importer its entry in sys.path_importer_cache
// (`root_importer` for the root's folder), replacing those of an earlier
// import of the root.
int install_path_entries(PyObject* root_importer, PyObject* package_dir) {
    PyObject* cache = PySys_GetObject("path_importer_cache");  // borrowed
    if (cache == nullptr || !PyDict_Check(cache)) {
        PyErr_SetString(PyExc_ImportError, "sys.path_importer_cache is not a dict");
        return -1;
    }
    for (std::size_t i = 0; i < kEmbeddedModuleCount; ++i) {
        const EmbeddedModule& entry = kEmbeddedModules[i];
        if (entry.folder == nullptr) {
            continue;
        }
        Ref importer = &entry == &root_entry() ? Ref::borrow(root_importer)
                                               : new_importer(Py_TYPE(root_importer), package_dir, entry);
        if (!importer) {
            return -1;
        }
        Ref folder = under(package_dir, entry.folder);
        if (!folder || PyDict_SetItem(cache, folder.get(), importer.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// Bytecode is only valid for the interpreter build that wrote it; pre-releases
// of one version share the extension's file suffix but not their bytecode.
int check_bytecode_magic() {
    const long magic = PyImport_GetMagicNumber();
    if (magic == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (magic != kBytecodeMagic) {
        PyErr_Format(PyExc_ImportError,
                     "orvo_sae was built by Python %s (bytecode magic number %ld), whose bytecode this "
                     "interpreter (magic number %ld) cannot run: rebuild and reinstall orvo-sae with this interpreter",
                     kBuildPythonVersion, kBytecodeMagic & 0xFFFF, magic & 0xFFFF);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The module itself.

int module_exec(PyObject* module) {
    if (check_bytecode_magic() < 0) {
        return -1;
    }
    Ref file = Ref::steal(PyModule_GetFilenameObject(module));
    if (!file) {
        return -1;
    }
    Ref parts = Ref::steal(PyObject_CallMethod(file.get(), "rpartition", "s", "/"));
    if (!parts) {
        return -1;
    }
    if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 3) {
        PyErr_SetString(PyExc_ImportError, "orvo_sae.__file__ does not name a file in a folder");
        return -1;
    }
    PyObject* package_dir = PyTuple_GET_ITEM(parts.get(), 0);  // borrowed from parts
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &importer_spec, nullptr));
    if (!type) {
        return -1;
    }
    Ref importer = new_importer(reinterpret_cast<PyTypeObject*>(type.get()), package_dir, root_entry());
    if (!importer || install_on_meta_path(importer.get()) < 0 ||
        install_path_entries(importer.get(), package_dir) < 0) {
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
    Ref code = load_code(root_entry(), package_dir);
    if (!code) {
        return -1;
    }
    return run_code(code.get(), module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The module itself keeps no global state, but NumPy and jaxlib, which the
    // package loads, cannot live in a sub-interpreter: refuse at import.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#ifdef Py_mod_gil
    // The exec slot walks sys.meta_path with borrowed references, safe only
    // under the GIL.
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
