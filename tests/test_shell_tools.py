"""Standard tools see the embedded package tree: pkgutil, pydoc,
importlib.resources, and type checkers through the installed stubs."""

import ast
import importlib
import importlib.resources
import inspect
import pathlib
import pkgutil
import pydoc

import pytest

import orvo_sae

PACKAGE_DIR = pathlib.Path(orvo_sae.__file__).parent


def _stub_tree():
    """The modules the installed stubs stand for: {package name: {child: is_package}}."""
    tree = {}
    for stub in PACKAGE_DIR.rglob("*.pyi"):
        parts = ("orvo_sae", *stub.relative_to(PACKAGE_DIR).with_suffix("").parts)
        initialiser = parts[-1] == "__init__"
        if initialiser:
            parts = parts[:-1]
        # Each folder on the way holds the next part: a package unless it is the module itself.
        for depth in range(1, len(parts)):
            tree.setdefault(".".join(parts[:depth]), {})[parts[depth]] = initialiser or depth < len(parts) - 1
    return tree


STUB_TREE = _stub_tree()
PACKAGES = sorted(STUB_TREE)


@pytest.mark.parametrize("package", PACKAGES)
def test_iter_modules_lists_the_package_folder(package):
    module = importlib.import_module(package)
    listed = {info.name: info.ispkg for info in pkgutil.iter_modules(module.__path__)}
    assert listed == STUB_TREE[package]
    prefixed = [info.name for info in pkgutil.iter_modules(module.__path__, "x.")]
    assert sorted(prefixed) == sorted(f"x.{name}" for name in listed)


def test_walk_packages_reaches_every_module():
    walked = {info.name: info.ispkg for info in pkgutil.walk_packages(orvo_sae.__path__, "orvo_sae.")}
    expected = {f"{package}.{child}": ispkg for package, children in STUB_TREE.items() for child, ispkg in children.items()}
    assert walked == expected


@pytest.mark.parametrize("package", ["orvo_sae.core", "orvo_sae.kernels.mse"])
def test_pydoc_shows_the_package_contents(package):
    text = pydoc.render_doc(importlib.import_module(package), renderer=pydoc.plaintext)
    contents = text.split("PACKAGE CONTENTS\n", 1)[1].split("\n\n", 1)[0]
    expected = [f"{name} (package)" if ispkg else name for name, ispkg in STUB_TREE[package].items()]
    assert [line.strip() for line in contents.splitlines()] == sorted(expected)


@pytest.mark.parametrize(
    "anchor, folder",
    [
        ("orvo_sae", "."),
        ("orvo_sae.core", "core"),
        ("orvo_sae.core.options", "core"),  # a module: the folder that holds it
        ("orvo_sae.kernels.mse", "kernels/mse"),  # a package without an initialiser
    ],
)
def test_resources_are_the_installed_folder(anchor, folder):
    files = importlib.resources.files(anchor)
    assert isinstance(files, pathlib.Path)
    assert files == PACKAGE_DIR / folder
    assert files.is_dir()


def test_py_typed_is_a_resource_of_the_package():
    marker = importlib.resources.files("orvo_sae") / "py.typed"
    assert marker.is_file()
    with importlib.resources.as_file(marker) as path:
        assert path == PACKAGE_DIR / "py.typed"


def _stubbed_modules():
    for stub in sorted(PACKAGE_DIR.rglob("*.pyi")):
        parts = ("orvo_sae", *stub.relative_to(PACKAGE_DIR).with_suffix("").parts)
        yield ".".join(parts[:-1] if parts[-1] == "__init__" else parts), stub


STUBS = dict(_stubbed_modules())


def _functions(tree):
    return [node for node in ast.walk(tree) if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]


@pytest.mark.parametrize("name", sorted(STUBS))
def test_stub_holds_declarations_only(name):
    tree = ast.parse(STUBS[name].read_text(encoding="utf-8"))
    for function in _functions(tree):
        body = function.body
        if len(body) == 2:  # a docstring first
            assert isinstance(body[0].value.value, str)
            body = body[1:]
        assert ast.unparse(body[0]) == "..." and len(body) == 1, f"{name}.{function.name}"


def _parameters(function):
    """(name, kind) of each parameter of a stub's function definition."""
    args = function.args
    return [
        *[(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs],
        *[(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args],
        *([(args.vararg.arg, inspect.Parameter.VAR_POSITIONAL)] if args.vararg else []),
        *[(a.arg, inspect.Parameter.KEYWORD_ONLY) for a in args.kwonlyargs],
        *([(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD)] if args.kwarg else []),
    ]


@pytest.mark.parametrize("name", sorted(n for n in STUBS if n != "orvo_sae"))
def test_stub_signatures_match_the_running_module(name):
    module = importlib.import_module(name)
    tree = ast.parse(STUBS[name].read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            signature = inspect.signature(getattr(module, node.name))
            assert [(p.name, p.kind) for p in signature.parameters.values()] == _parameters(node), node.name
        elif isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            assert inspect.isclass(cls), node.name
            methods = [n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
            assert all(method in vars(cls) for method in methods), node.name


def test_root_stub_gives_checkers_the_public_names():
    tree = ast.parse(STUBS["orvo_sae"].read_text(encoding="utf-8"))
    imported = {
        alias.asname: "." * node.level + (node.module or "")
        for node in tree.body
        if isinstance(node, ast.ImportFrom)
        for alias in node.names
        if alias.asname
    }
    # Each public name comes from the module the root resolves it from, so a
    # checker sees its real type rather than the lazy hook's Any.
    assert imported == orvo_sae._LAZY_NAMES
    assert set(orvo_sae.__all__) == set(imported)
    assert "__getattr__" not in {f.name for f in _functions(tree)}
    assert {"__version__", "__all__"} <= {t.id for n in tree.body if isinstance(n, ast.Assign) for t in n.targets}
