"""The extension module serves the whole package tree from the one file."""

import importlib
import importlib.machinery
import importlib.metadata
import importlib.util
import inspect
import linecache
import pathlib
import sys
import traceback

import pytest

import orvo_sae

PACKAGE_DIR = pathlib.Path(orvo_sae.__file__).parent
SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1] / "src" / "orvo_sae"
CODELESS_PACKAGES = [
    "orvo_sae.kernels.optimization",
    "orvo_sae.kernels.transformations",
    "orvo_sae.kernels.simulations",
    "orvo_sae.kernels.mse",
]


def test_root_is_the_installed_extension_module():
    assert orvo_sae.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert pathlib.Path(orvo_sae.__file__).name.startswith("__init__.")
    assert orvo_sae.__path__ == [str(PACKAGE_DIR)]
    assert SOURCE_DIR not in pathlib.Path(orvo_sae.__file__).parents


def test_installed_folder_holds_the_extension_and_stubs_but_no_python_file():
    installed = sorted(p.relative_to(PACKAGE_DIR).as_posix() for p in PACKAGE_DIR.rglob("*") if p.is_file())
    recorded = sorted(
        f.relative_to("orvo_sae").as_posix() for f in importlib.metadata.files("orvo-sae") if f.parts[0] == "orvo_sae"
    )
    assert installed == recorded
    extension = pathlib.Path(orvo_sae.__file__).name
    assert {"py.typed", extension} <= set(installed)
    assert all(name.endswith(".pyi") for name in installed if name not in {"py.typed", extension})
    assert not list(PACKAGE_DIR.rglob("*.py"))


def test_every_module_of_the_tree_has_a_stub():
    if not SOURCE_DIR.is_dir():
        pytest.skip("no source tree next to the tests")
    sources = sorted(
        p.relative_to(SOURCE_DIR).with_suffix(".pyi").as_posix()
        for p in SOURCE_DIR.rglob("*.py")
        if "__pycache__" not in p.parts
    )
    stubs = sorted(p.relative_to(PACKAGE_DIR).as_posix() for p in PACKAGE_DIR.rglob("*.pyi"))
    assert stubs == sources


def test_submodule_is_served_like_a_plain_module():
    main = importlib.import_module("orvo_sae.__main__")
    assert main.__name__ == "orvo_sae.__main__"
    assert main.__package__ == "orvo_sae"
    assert main.__spec__.parent == "orvo_sae"
    assert main.__spec__.loader is orvo_sae.__loader__
    assert type(main.__loader__).__name__ == "EmbeddedImporter"
    assert main.__file__ == str(PACKAGE_DIR / "__main__.py")
    assert main.main.__module__ == "orvo_sae.__main__"
    assert main.main.__code__.co_filename == main.__file__
    assert not hasattr(main, "__path__")


def test_package_with_initialiser_gets_a_path():
    core = importlib.import_module("orvo_sae.core")
    assert core.__file__ == str(PACKAGE_DIR / "core" / "__init__.py")
    assert core.__path__ == [str(PACKAGE_DIR / "core")]
    assert core.__package__ == "orvo_sae.core"
    # Relative imports inside the package resolved through the same loader.
    containers = sys.modules["orvo_sae.core.containers"]
    assert containers.__spec__.loader is orvo_sae.__loader__


@pytest.mark.parametrize("name", CODELESS_PACKAGES)
def test_folder_without_initialiser_is_a_package_without_code(name):
    module = importlib.import_module(name)
    loader = orvo_sae.__loader__
    assert module.__path__ == [str(PACKAGE_DIR.joinpath(*name.split(".")[1:]))]
    assert module.__spec__.origin is None
    assert getattr(module, "__file__", None) is None
    assert loader.is_package(name) is True
    assert loader.get_code(name) is None


@pytest.mark.parametrize("name", ["orvo_sae.nope", "orvo_sae.core.nope", "orvo_sae.kernels.mse.nope"])
def test_unknown_submodule_is_not_found(name):
    with pytest.raises(ModuleNotFoundError) as excinfo:
        importlib.import_module(name)
    assert excinfo.value.name == name


# Names only a str comparison tells apart: no UTF-8 form, or a NUL after one of ours.
FOREIGN_NAMES = ["orvo_sae.nope", "\udc80", "orvo_sae.core\udc80", "orvo_sae\x00", "orvo_sae.core\x00"]


@pytest.mark.parametrize("name", FOREIGN_NAMES)
@pytest.mark.parametrize("method", ["get_code", "get_source", "is_package", "get_resource_reader"])
def test_loader_refuses_names_it_does_not_embed(method, name):
    with pytest.raises(ImportError, match="does not embed"):
        getattr(orvo_sae.__loader__, method)(name)


@pytest.mark.parametrize("name", [*FOREIGN_NAMES, "\udc80.x", "orvo_sae.core\x00.containers", "orvo_sae\x00.core"])
def test_names_that_are_not_ours_are_not_found(name):
    assert orvo_sae.__loader__.find_spec(name) is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name)


def test_importer_is_installed_once_ahead_of_the_path_finder():
    names = [getattr(f, "__name__", type(f).__name__) for f in sys.meta_path]
    assert names.count("EmbeddedImporter") == 1
    assert names.index("EmbeddedImporter") < names.index("PathFinder")
    assert orvo_sae.__loader__.find_spec("json") is None
    assert orvo_sae.__loader__.find_spec("orvo_sae") is None  # the root is the extension's own


def test_embedded_sources_are_those_of_the_tree():
    # Every module of the source tree is embedded, with its source text.
    if not SOURCE_DIR.is_dir():
        pytest.skip("no source tree next to the tests")
    loader = orvo_sae.__loader__
    for path in SOURCE_DIR.rglob("*.py"):
        if "__pycache__" in path.parts:
            continue
        rel = path.relative_to(SOURCE_DIR).with_suffix("")
        parts = rel.parts[:-1] if rel.name == "__init__" else rel.parts
        name = ".".join(("orvo_sae", *parts))
        # Decoded as the import system decodes a file.
        assert loader.get_source(name) == importlib.util.decode_source(path.read_bytes()), name


def test_source_lines_reach_inspect_tracebacks_and_linecache():
    assert inspect.getsource(orvo_sae.__getattr__).startswith("def __getattr__(name):")
    try:
        orvo_sae.Foo
    except AttributeError:
        text = traceback.format_exc()
    assert f'File "{PACKAGE_DIR / "__init__.py"}"' in text
    assert 'raise AttributeError(f"module {__name__!r} has no attribute {name!r}")' in text
    main = importlib.import_module("orvo_sae.__main__")
    assert linecache.getline(main.__file__, 1, vars(main)).strip() == "import sys"


def test_reload_of_a_submodule_runs_it_again():
    main = importlib.import_module("orvo_sae.__main__")
    original, marker = main.main, object()
    main.main, main.marker = None, marker
    try:
        reloaded = importlib.reload(main)
        assert reloaded is main
        # The code ran again, in the same namespace: what it defines is new, what
        # it does not define is kept.
        assert callable(main.main) and main.main is not original
        assert main.main.__module__ == "orvo_sae.__main__"
        assert main.marker is marker
    finally:
        if main.main is None:
            main.main = original
        del main.marker


def test_reimporting_the_package_leaves_no_old_root_alive(run_python):
    done = run_python(
        """
        import gc, importlib.resources, pkgutil, sys, weakref

        old_roots = []
        for _ in range(20):
            import orvo_sae
            import orvo_sae.core.options
            list(pkgutil.iter_modules(orvo_sae.__path__))
            importlib.resources.files("orvo_sae.core")
            old_roots.append(weakref.ref(orvo_sae))
            del orvo_sae
            for name in [n for n in sys.modules if n == "orvo_sae" or n.startswith("orvo_sae.")]:
                del sys.modules[name]
        import orvo_sae
        gc.collect()
        print(sum(ref() is not None for ref in old_roots))
        print(sum(type(f).__name__ == "EmbeddedImporter" for f in sys.meta_path))
        """
    )
    assert done.stdout.split() == ["0", "1"]


def test_meta_path_finder_names_are_read_without_hiding_errors(run_python):
    done = run_python(
        """
        import sys

        class Anonymous:
            def find_spec(self, *args):
                return None

        class Broken:
            @property
            def __name__(self):
                raise RuntimeError("broken finder")
            def find_spec(self, *args):
                return None

        sys.meta_path.insert(0, Anonymous())
        import orvo_sae
        names = [getattr(f, "__name__", type(f).__name__) for f in sys.meta_path]
        print(names.index("EmbeddedImporter") < names.index("PathFinder"))
        del sys.modules["orvo_sae"]
        sys.meta_path[:] = [f for f in sys.meta_path if type(f).__name__ != "EmbeddedImporter"]
        sys.meta_path.insert(0, Broken())
        try:
            import orvo_sae
        except RuntimeError as exc:
            print(exc)
        """
    )
    assert done.stdout.splitlines() == ["True", "broken finder"]
