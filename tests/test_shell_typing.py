"""Every call that the README and the public docstrings show type-checks against the
installed package: the wheel's stubs and py.typed, and the parent package's py.typed.
Every Python block of the README runs as printed, from the repository root, and prints
what it quotes."""

import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import orvo_sae
from orvo_sae.core import utils

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

# The public API: what the package root offers, and the covariate parser every fit uses.
PUBLIC = {name: getattr(orvo_sae, name) for name in orvo_sae.__all__}
PUBLIC["resolve_model_features"] = utils.resolve_model_features

IMPORTS = """\
from typing import Any

import numpy as np
import polars as pl
from orvo import RE, Cat, Feature
from orvo_sae import AreaLevel, Indicator, SAEResults, UnitLevel, warmup
from orvo_sae.core.utils import resolve_model_features
"""

# The free names of the snippets. The README's sample is microdata in a frame; the
# docstrings' sample is the parent package's survey sample, whose estimation API the
# stand-in does not carry.
README_NAMES = """\
sample: pl.DataFrame
census: pl.DataFrame
"""
DOCSTRING_NAMES = """\
sample: Any
district_covariates: pl.DataFrame
"""

# Every road with a `Cat` term in `x` and the README's forms of the other arguments.
# The lines marked wrong must fail: an unused ignore is an error, so they prove that
# the stubs' annotations are real rather than Any.
ROADS = """\
rng = np.random.default_rng(2024)
region = Cat("region", ref="North")

area_fit: SAEResults = AreaLevel(sample).fh(
    "y", x=["x1", region], area="area", variance="var", method="REML", mse="bootstrap", n_reps=50, rstate=rng
)
eblup_fit = UnitLevel(sample).eblup("y", ["x1", region], "area", census, pop_size="N", rstate=2024)
ebp_fit = UnitLevel(sample).ebp(
    "y",
    x=region,
    area=RE("area"),
    pop_data=census.lazy(),
    transformation="log",
    indicators=["headcount", Indicator.GINI],
    threshold=lambda y: 0.6 * np.median(y),
    n_mc=100,
    n_reps=0,
)
predictions: pl.DataFrame = ebp_fit.to_polars("predictions")
exprs, names = resolve_model_features(("x1", Feature("x2"), region), sample.lazy())
# The warm-up's covariates name columns only: it averages them per area.
seconds: dict[str, float] = warmup(
    sample, y="y", x=("x1", "x2"), area="area", pop_data=census, transformations=["boxcox", "log"],
    threshold=20_000.0, rstate=rng,
)

warmup(sample, y="y", x=[region], area="area", pop_data=census)  # type: ignore[list-item]
AreaLevel(sample).fh("y", x=[1.5], area="area", variance="var")  # type: ignore[list-item]
UnitLevel(sample).eblup("y", [1.5], "area", census)  # type: ignore[list-item]
UnitLevel(sample).ebp("y", x=[1.5], area="area", pop_data=census, threshold=1.0)  # type: ignore[list-item]
UnitLevel(sample).ebp("y", x="x1", area="area", pop_data=census, threshold=1.0, transform_shift="1")  # type: ignore[arg-type]
resolve_model_features([1.5], sample.lazy())  # type: ignore[list-item]
"""

# JAX is the bulk of what the stubs import and no snippet touches it, nor Rich, which
# only renders results: skipping them makes a cold run about three times faster. The
# README's blocks import the examples from the repository root, whose own typing is not
# what is checked here.
MYPY_CONFIG = """\
[mypy]
warn_unused_ignores = True
mypy_path = {root}

[mypy-jax.*,jaxlib.*,rich.*]
follow_imports = skip

[mypy-examples.*]
follow_imports = silent
"""


def _calls_the_api(code):
    """Whether `code` parses as Python and calls a public name (or a method of what one returns)."""
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return False
    for node in ast.walk(tree):
        if isinstance(node, ast.Call):
            root = node.func
            while isinstance(root, (ast.Attribute, ast.Call)):
                root = root.value if isinstance(root, ast.Attribute) else root.func
            if isinstance(root, ast.Name) and root.id in PUBLIC:
                return True
    return False


def _api_code_spans(text):
    # A run of backticks closes on the same run; a span's line breaks read as spaces.
    spans = (m.group(2).strip().replace("\n", " ") for m in re.finditer(r"(`+)(.+?)\1", text, re.DOTALL))
    return [span for span in spans if _calls_the_api(span)]


FENCED = re.compile(r"^```(\w*)\n(.*?)^```", re.DOTALL | re.MULTILINE)
# What a line of a README block prints, quoted in its comment after "-> ", with "..."
# where the quote leaves part of the line out.
QUOTE = re.compile(r"^print\(.*\)\s+# -> (.+)$", re.MULTILINE)


def readme_blocks(text):
    """The fenced Python blocks of a README."""
    return [m.group(2) for m in FENCED.finditer(text) if m.group(1) == "python"]


def readme_snippets(text):
    """The fenced Python blocks of a README, then its code spans that call the API."""
    return readme_blocks(text) + _api_code_spans(FENCED.sub("", text))


def docstring_snippets(doc):
    """The examples of a docstring: its literal blocks (after "::"), its doctest lines
    and its code spans that call the API."""
    lines = inspect.cleandoc(doc).splitlines()
    snippets = []
    for i, line in enumerate(lines):
        if line.rstrip().endswith("::"):
            indent = len(line) - len(line.lstrip())
            block = []
            for following in lines[i + 1 :]:
                if following.strip() and len(following) - len(following.lstrip()) <= indent:
                    break
                block.append(following)
            snippets.append(textwrap.dedent("\n".join(block)).strip() + "\n")
    doctest = [line.strip()[4:] for line in lines if line.strip().startswith((">>> ", "... "))]
    if doctest:
        snippets.append("\n".join(doctest) + "\n")
    return snippets + _api_code_spans(doc)


def _public_docstrings():
    """{where: docstring} of the public objects, the public methods of the public
    classes and the modules that define them."""
    docs = {"orvo_sae": orvo_sae.__doc__}
    for name, obj in PUBLIC.items():
        module = sys.modules[obj.__module__]
        docs[module.__name__] = module.__doc__
        docs[name] = obj.__doc__
        if inspect.isclass(obj):
            for member_name, member in vars(obj).items():
                member = getattr(member, "__func__", member)  # class and static methods
                if inspect.isfunction(member) and not member_name.startswith("_"):
                    docs[f"{name}.{member_name}"] = member.__doc__
    return {where: doc for where, doc in docs.items() if doc}


def _documented_snippets():
    """{file stem: (free-name declarations, code)} of every snippet to check."""
    if not README.is_file():
        pytest.skip("no README next to the tests")
    modules = {
        f"readme_{i}": (README_NAMES, code)
        for i, code in enumerate(readme_snippets(README.read_text(encoding="utf-8")), 1)
    }
    for where, doc in _public_docstrings().items():
        for i, code in enumerate(docstring_snippets(doc), 1):
            modules[f"doc_{where.replace('.', '_')}_{i}"] = (DOCSTRING_NAMES, code)
    return modules


def test_the_readme_and_docstring_examples_are_found():
    snippets = _documented_snippets()
    readme = [code for stem, (_, code) in snippets.items() if stem.startswith("readme_")]
    assert any("AreaLevel(milk).fh(" in code for code in readme)
    assert 'UnitLevel(sample).eblup("y", x=["x1", "x2"], area="area", pop_data=census)' in readme
    assert "warmup()" in readme
    assert "UnitLevel.ebp" not in readme  # named, not called
    # The EBP's block quotes the statistics it prints.
    assert any("boxcox_param=" in quote for code in readme for quote in QUOTE.findall(code))
    # An EBP's statistics pass back to ebp as they are.
    assert any(
        all(f"{name}=fit.stats.{name}" in code for name in ("transformation", "boxcox_param", "transform_shift"))
        for code in readme
    )
    docstrings = [code for stem, (_, code) in snippets.items() if stem.startswith("doc_AreaLevel_")]
    assert any(code.startswith("est = sample.estimation.mean(") and "model.fh(" in code for code in docstrings)


def test_documented_calls_and_every_road_type_check(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra)")
    files = {stem: IMPORTS + names + code for stem, (names, code) in _documented_snippets().items()}
    files["roads"] = IMPORTS + README_NAMES + ROADS
    for stem, text in files.items():
        (tmp_path / f"{stem}.py").write_text(text, encoding="utf-8")
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG.format(root=README.parent))

    # A fresh cache, as in CI: the run is cold every time.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", ".mypy_cache",
         *(f"{stem}.py" for stem in files)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    failed = sorted({line.split(":", 1)[0] for line in done.stdout.splitlines() if ".py:" in line})
    listings = "\n".join(f"--- {name}\n{(tmp_path / name).read_text()}" for name in failed)
    assert done.returncode == 0, f"{done.stdout}{done.stderr}\n{listings}"


README_BLOCKS = readme_blocks(README.read_text(encoding="utf-8")) if README.is_file() else []


@pytest.mark.parametrize("block", README_BLOCKS, ids=[f"block_{i}" for i in range(1, len(README_BLOCKS) + 1)])
def test_every_python_block_of_the_readme_runs_as_printed_and_prints_what_it_quotes(block):
    # From the root, as a reader runs it: the root is on sys.path, which the examples are
    # imported from, but it holds no orvo_sae (a src/ layout): the package is the installed one.
    # The suite's own JAX default is not in a reader's shell.
    environ = {name: value for name, value in os.environ.items() if name != "JAX_ENABLE_X64"}
    done = subprocess.run(
        [sys.executable, "-c", block], cwd=README.parent, env=environ, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, f"{block}\n{done.stdout}{done.stderr}"
    assert "Warning" not in done.stderr, done.stderr
    for quote in QUOTE.findall(block):
        # The quoted parts, in order, on one printed line.
        parts = (re.escape(part.strip()) for part in quote.split("..."))
        assert re.search(".*?".join(parts), done.stdout), f"{quote!r} not in:\n{done.stdout}"
