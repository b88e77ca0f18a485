"""Write a type stub (.pyi) for every module of the orvo_sae source tree, and py.typed.

Run at build time: the wheel holds no .py of the package, so type checkers and
editors read these stubs instead (PEP 561):

    python write_stubs.py SRC_DIR OUTPUT_DIR

A stub keeps what a checker needs from its module: docstrings, imports, classes,
function signatures (simple literal defaults kept, others as ``...``), module and
class constants; every function body becomes ``...``. Statements that only do
work at run time are left out. Names the root resolves lazily through
``_LAZY_NAMES`` are imported explicitly, so checkers see their real types.
"""

from __future__ import annotations

import ast
import importlib.util
import shutil
import sys
from pathlib import Path

ELLIPSIS = ast.Expr(ast.Constant(...))


def _is_literal(node: ast.expr) -> bool:
    try:
        ast.literal_eval(node)
    except (ValueError, TypeError):
        return False
    return True


def _literal_or_ellipsis(node: ast.expr) -> ast.expr:
    return node if _is_literal(node) else ast.Constant(...)


def _is_docstring(node: ast.stmt) -> bool:
    return isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, str)


def _binds_names_only(target: ast.expr) -> bool:
    if isinstance(target, (ast.Tuple, ast.List)):
        return all(_binds_names_only(t) for t in target.elts)
    return isinstance(target, ast.Name)


def _stub_function(node: ast.FunctionDef | ast.AsyncFunctionDef) -> ast.stmt:
    args = node.args
    args.defaults = [_literal_or_ellipsis(d) for d in args.defaults]
    args.kw_defaults = [None if d is None else _literal_or_ellipsis(d) for d in args.kw_defaults]
    docstring = node.body[:1] if node.body and _is_docstring(node.body[0]) else []
    node.body = [*docstring, ELLIPSIS]
    return node


def _binds(node: ast.stmt, name: str) -> bool:
    return isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == name for t in node.targets)


def _lazy_imports(node: ast.Assign) -> list[ast.stmt]:
    """`from <module> import <name> as <name>` for each entry of a `_LAZY_NAMES` table."""
    table = ast.literal_eval(node.value)
    imports = []
    for name, module in table.items():
        relative = module.lstrip(".")
        imports.append(
            ast.ImportFrom(module=relative or None, names=[ast.alias(name, name)], level=len(module) - len(relative))
        )
    return imports


def _stub_block(body: list[ast.stmt], lazy: bool = False) -> list[ast.stmt]:
    """The statements of `body` that a stub keeps, each reduced to its declaration."""
    kept: list[ast.stmt] = []
    for index, node in enumerate(body):
        if index == 0 and _is_docstring(node):
            kept.append(node)
        elif isinstance(node, ast.ImportFrom) and node.module == "__future__":
            continue
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            kept.append(node)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            # The lazy hook would make every attribute Any: its names are imported instead.
            if not (lazy and node.name == "__getattr__"):
                kept.append(_stub_function(node))
        elif isinstance(node, ast.ClassDef):
            node.body = _stub_block(node.body) or [ELLIPSIS]
            kept.append(node)
        elif isinstance(node, ast.Assign) and all(_binds_names_only(t) for t in node.targets):
            kept.append(node)
            if lazy and _binds(node, "_LAZY_NAMES"):
                kept.extend(_lazy_imports(node))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            if node.value is not None:
                node.value = _literal_or_ellipsis(node.value)
            kept.append(node)
        elif isinstance(node, ast.AugAssign) and isinstance(node.target, ast.Name):
            kept.append(node)
        elif isinstance(node, ast.TypeAlias):
            kept.append(node)
        elif isinstance(node, ast.If):
            node.body, node.orelse = _stub_block(node.body), _stub_block(node.orelse)
            if node.body or node.orelse:
                node.body = node.body or [ELLIPSIS]
                kept.append(node)
        elif isinstance(node, ast.Try):
            # Import fallbacks: `try: from a import X` / `except ImportError: class X: ...`.
            blocks = [_stub_block(node.body), *(_stub_block(h.body) for h in node.handlers)]
            node.orelse, node.finalbody = _stub_block(node.orelse), _stub_block(node.finalbody)
            if any(blocks) or node.orelse or node.finalbody:
                node.body = blocks[0] or [ELLIPSIS]
                for handler, block in zip(node.handlers, blocks[1:]):
                    handler.body = block or [ELLIPSIS]
                kept.append(node)
    return kept


def _has_lazy_table(tree: ast.Module) -> bool:
    defines_getattr = any(isinstance(n, ast.FunctionDef) and n.name == "__getattr__" for n in tree.body)
    return defines_getattr and any(_binds(n, "_LAZY_NAMES") for n in tree.body)


def stub_of(source: str, filename: str) -> str:
    tree = ast.parse(source, filename)
    tree.body = _stub_block(tree.body, lazy=_has_lazy_table(tree))
    return ast.unparse(ast.fix_missing_locations(tree)) + "\n"


def write_stubs(src: Path, out: Path) -> None:
    # Start afresh so that a module removed from the tree loses its stub too.
    shutil.rmtree(out, ignore_errors=True)
    for path in sorted(src.rglob("*.py")):
        rel = path.relative_to(src)
        if "__pycache__" in rel.parts or any(p.startswith(".") for p in rel.parts):
            continue
        target = out / rel.with_suffix(".pyi")
        target.parent.mkdir(parents=True, exist_ok=True)
        source = importlib.util.decode_source(path.read_bytes())
        target.write_text(stub_of(source, str(path)), encoding="utf-8")
    # Written last: the build takes it as the sign that the stubs are complete.
    (out / "py.typed").write_text("")


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(f"usage: {argv[0]} SRC_DIR OUTPUT_DIR", file=sys.stderr)
        return 2
    src, out = Path(argv[1]), Path(argv[2])
    if not (src / "__init__.py").is_file():
        print(f"{src} is not a package folder", file=sys.stderr)
        return 2
    write_stubs(src, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
