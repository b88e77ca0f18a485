"""Result records of a fit, their exports and their console rendering."""

import copy
import inspect
import math
from collections import namedtuple
from typing import Any, Iterator, Literal

import msgspec
import numpy as np
import polars as pl
from rich import box
from rich.console import Group
from rich.markup import escape
from rich.measure import Measurement
from rich.table import Table
from rich.text import Text

Number = int | float

_HIDDEN_RESULT_FIELDS = ("_print_width", "PRINT_WIDTH", "_area_dtype")
_MIN_PRINT_WIDTH = 21
# The Term column folds long names onto further lines but is not squeezed below
# this width while the interval columns can make room instead.
_MIN_TERM_WIDTH = 12
_INTERVAL_HEADERS = ("[0.025", "0.975]")
_COMPONENTS = ["fixed", "predictions", "random", "stats"]
# Null for the fits without a transformation; typed, so that the statistics of
# different fits stack into one frame.
_SCALE_COLUMN_TYPES = {"transformation": pl.String, "boxcox_param": pl.Float64, "transform_shift": pl.Float64}


def enc_hook(obj: Any) -> Any:
    """Encode the NumPy and Polars values that msgspec cannot express itself."""
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    if isinstance(obj, pl.DataType) or (isinstance(obj, type) and issubclass(obj, pl.DataType)):
        return str(obj)
    if isinstance(obj, np.generic):
        # Counts arrive as uint32 from Polars, flags as bool_, and so on.
        value = obj.item()
        if isinstance(obj, (np.datetime64, np.timedelta64)) and isinstance(value, int):
            # Nanosecond precision has no Python counterpart; a bare integer
            # would silently lose its unit, the text form keeps it.
            return str(obj)
        return value
    raise TypeError(f"Encoding objects of type {type(obj)} is unsupported")


def _checked_width(width: Any, prefix: str) -> int | None:
    if width is None:
        return None
    try:
        value = int(width)
    except Exception as exc:
        raise TypeError(f"{prefix}print width must be int or None; got {width!r}") from exc
    if value < _MIN_PRINT_WIDTH:
        raise ValueError(f"{prefix}print width must be > 20 characters.")
    return value


def _plain(value: Any) -> Text:
    # Caller-chosen names (columns, category levels) may contain brackets that
    # Rich would otherwise read as markup.
    return Text(str(value))


class FixedEffect(msgspec.Struct, frozen=True):
    """A single row in the fixed effects table."""

    term: str
    est: Number
    se: Number
    t_score: Number
    p_value: Number
    lci: Number
    uci: Number

    def __str__(self) -> str:
        return (
            f"FixedEffect(term={self.term!r}, est={self.est:.4f}, se={self.se:.4f}, "
            f"z={self.t_score:.2f}, p={self.p_value:.4g})"
        )


class RandomEffect(msgspec.Struct, frozen=True):
    """A single row in the random effects table."""

    term: str | list[str]
    dist: str
    est: Number
    se: Number

    def __str__(self) -> str:
        term = ", ".join(self.term) if isinstance(self.term, list) else self.term
        return f"RandomEffect(term={term!r}, dist={self.dist}, sigma={self.est:.4f})"


class SAEStats(msgspec.Struct, frozen=True):
    """Model-level statistics."""

    method: str
    n_obs: int
    n_areas: int
    sigma_u: Number
    sigma_e: Number
    log_likelihood: Number
    aic: Number
    bic: Number
    kic: Number
    icc: Number
    # The outcome scale of an EBP's model, y* = T(y + transform_shift) with T "boxcox"
    # (parameter boxcox_param), "log" or "none"; None for the other fits. Named as the
    # fit's arguments, so that passing them back reproduces the fit.
    transformation: str | None = None
    boxcox_param: float | None = None
    transform_shift: float | None = None

    def __str__(self) -> str:
        # A fit's outcome scale, where it sets one: the statistics belong to that scale.
        scale = "".join(
            f", {name}={value}"
            for name, value in (
                ("transformation", self.transformation),
                ("boxcox_param", None if self.boxcox_param is None else f"{self.boxcox_param:#.4g}"),
                ("transform_shift", self.transform_shift),
            )
            if value is not None
        )
        return (
            f"SAEStats(method={self.method}, n_areas={self.n_areas}, n_obs={self.n_obs}, "
            f"sigma_u={self.sigma_u:.4f}, icc={self.icc:.4f}, logLik={self.log_likelihood:.4f}{scale})"
        )


class SAEPred(msgspec.Struct, frozen=True):
    area: Any
    pred: Number
    mse: Number
    cv: Number
    lci: Number
    uci: Number
    indicator: str = "mean"

    def __str__(self) -> str:
        return (
            f"SAEPred(area={self.area!r}, pred={self.pred:.4f}, "
            f"mse={self.mse:.4f}, cv={self.cv:.4f})"
        )

    def to_dict(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self.__struct_fields__}


class _PrintWidthField:
    """`PRINT_WIDTH` read through a result: its own value, else the class-wide default.

    Wraps the slot descriptor msgspec made for the field, so width resolution that
    looks only at the result still sees the default.
    """

    def __init__(self, slot: Any) -> None:
        self.slot = slot
        self.default = None

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        own = None if obj is None else self.slot.__get__(obj, owner)
        return self.default if own is None else own

    def __set__(self, obj: Any, value: Any) -> None:
        self.slot.__set__(obj, value)


class _ResultsMeta(type(msgspec.Struct)):
    """Through the class, `PRINT_WIDTH` is the default shared by every result.

    A plain class assignment would replace the field's slot descriptor and hide
    every result's own value for good, so it sets the default instead.
    """

    def __init__(cls, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        if "PRINT_WIDTH" in cls.__dict__:  # a subclass shares its base's default
            super().__setattr__("PRINT_WIDTH", _PrintWidthField(cls.__dict__["PRINT_WIDTH"]))

    def __setattr__(cls, name: str, value: Any) -> None:
        if name == "PRINT_WIDTH":
            inspect.getattr_static(cls, name).default = value
        else:
            super().__setattr__(name, value)


class SAEResults(msgspec.Struct, metaclass=_ResultsMeta):
    """Container for Small Area Estimation results."""

    level: Literal["Area Level", "Unit Level"]
    y: str
    model_type: str
    stats: SAEStats
    fixed_effects: list[FixedEffect]
    random_effects: RandomEffect
    prediction: list[SAEPred]
    _print_width: int | None = None
    PRINT_WIDTH: int | None = None
    _area_dtype: Any = None

    def set_print_width(self, width: int | None) -> "SAEResults":
        self._print_width = _checked_width(width, "")
        return self

    @classmethod
    def set_default_print_width(cls, width: int | None) -> None:
        cls.PRINT_WIDTH = _checked_width(width, "class ")

    def to_dict(self) -> dict[str, Any]:
        # The hidden fields are left out before encoding, so an unusual area
        # dtype can never make the export fail.
        return {
            name: msgspec.to_builtins(getattr(self, name), enc_hook=enc_hook)
            for name in self.__struct_fields__
            if name not in _HIDDEN_RESULT_FIELDS
        }

    def to_polars(self, component: Literal["fixed", "random", "predictions", "stats"] = "fixed") -> pl.DataFrame:
        """Exports results to a Polars DataFrame.

        Components:
            "fixed": Fixed Effects / Coefficients (Default).
            "predictions": Small Area Estimates (EBLUPs).
            "random": Variance components.
            "stats": Fit statistics, one row.
        """
        if component == "fixed":
            return _records_frame(self.fixed_effects, FixedEffect)
        if component == "predictions":
            frame = _records_frame(self.prediction, SAEPred)
            if self._area_dtype is not None:
                frame = frame.with_columns(_area_column(self.prediction, self._area_dtype, frame))
            return frame
        if component == "random":
            return _records_frame([self.random_effects], RandomEffect)
        if component == "stats":
            return _records_frame([self.stats], SAEStats).cast(_SCALE_COLUMN_TYPES)
        raise ValueError(f"Invalid component '{component}'. Expected one of {_COMPONENTS}.")

    def __str__(self) -> str:
        try:
            from orvo.ui.printing import render_rich_to_str, resolve_width

            w = resolve_width(self)
            return render_rich_to_str(self, width=w)
        except Exception:
            return repr(self)

    def __rich_console__(self, console: Any, options: Any):
        st = self.stats

        grid = Table.grid(padding=(0, 2))
        grid.add_column(style="bold")
        grid.add_column(justify="right")
        grid.add_column(style="bold")
        grid.add_column(justify="right")
        grid.add_row("Method", _plain(st.method), "Log Likelihood", f"{st.log_likelihood:.4f}")
        grid.add_row("No. Areas", _plain(st.n_areas), "AIC", f"{st.aic:.4f}")
        grid.add_row("No. Obs", _plain(st.n_obs), "BIC", f"{st.bic:.4f}")
        grid.add_row("ICC", f"{st.icc:.4f}", "KIC", f"{st.kic:.4f}")
        if st.transformation is not None:
            # The statistics and coefficients above belong to the transformed outcome.
            scale = st.transformation
            if st.boxcox_param is not None:
                scale += f", λ = {st.boxcox_param:#.4g}"
            grid.add_row("Transformation", _plain(scale), "Shift", _plain(st.transform_shift))

        table = _CoefficientTable(
            max((len(fe.term) for fe in self.fixed_effects), default=0),
            show_header=True,
            header_style="bold",
            box=box.SIMPLE_HEAVY,
            show_edge=True,
            show_lines=False,
            pad_edge=False,
            expand=False,
        )
        # A cut term reads like its neighbours (three rows of "education_le…")
        # and a cut number is wrong: terms fold instead, numbers never wrap.
        table.add_column("Term", justify="left", overflow="fold")
        for header in ("Estimate", "Std.Err", "z", "p-value", *_INTERVAL_HEADERS):
            table.add_column(header, justify="right", no_wrap=True)
        for fe in self.fixed_effects:
            table.add_row(
                _plain(fe.term),
                f"{fe.est:.4f}",
                f"{fe.se:.4f}",
                f"{fe.t_score:.2f}",
                Text(f"{fe.p_value:.4f}", style="bold red" if fe.p_value < 0.05 else ""),
                f"{fe.lci:.4f}",
                f"{fe.uci:.4f}",
            )

        re = self.random_effects
        re_line = Text.assemble(
            ("Random Effects: ", "bold"),
            f"{re.term} ({re.dist}) ",
            ("Sigma: ", "italic"),
            f"{re.est:.4f}  ",
            ("Sigma²: ", "italic"),
            f"{re.est ** 2:.4f}",
        )

        parts = [grid, Text(), table, Text(), re_line]
        if self.prediction and all(math.isnan(float(p.mse)) for p in self.prediction):
            # An EBP fitted with n_reps=0 computes no MSE; say so rather than leave
            # NaN columns in the exports unexplained.
            parts += [Text(), Text("No MSE computed (n_reps=0).", style="italic")]
        content = Group(*parts)
        title = f"SAE: [bold]{escape(str(self.model_type))}[/bold] - {escape(str(self.level))}"

        from orvo.ui.printing import make_panel

        yield make_panel([content], title=title, obj=self, kind="estimate")


class _CoefficientTable(Table):
    """The coefficient table, laid out for the width it is given.

    Where that width cannot hold every number beside a Term column of
    `_MIN_TERM_WIDTH`, the two interval columns (est ± 1.96·se, also in the
    exports) give way, so that neither a term nor a number is cut.
    """

    def __init__(self, longest_term: int, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.longest_term = longest_term

    def __rich_console__(self, console: Any, options: Any) -> Iterator[Any]:
        widest = Measurement.get(console, options.update_width(10_000), self).maximum
        needed = widest - max(0, self.longest_term - _MIN_TERM_WIDTH)
        table = self
        if needed > options.max_width:
            table = copy.copy(self)
            table.columns = [c for c in self.columns if c.header not in _INTERVAL_HEADERS]
        yield from Table.__rich_console__(table, console, options)


def _records_frame(records: list, record_type: type) -> pl.DataFrame:
    rows = msgspec.to_builtins(records, enc_hook=enc_hook)
    # The schema fixes the column order, and keeps the columns when there are
    # no rows; every row is read so a late value cannot break inference.
    return pl.DataFrame(rows, schema=list(record_type.__struct_fields__), infer_schema_length=None)


def _area_column(predictions: list, dtype: Any, frame: pl.DataFrame) -> pl.Series:
    labels = [p.area for p in predictions]
    labels = [label.item() if isinstance(label, np.generic) and not
              isinstance(label, (np.datetime64, np.timedelta64)) else label for label in labels]
    try:
        # Built from the labels themselves: casting their text forms back
        # fails for temporal and other non-text types.
        return pl.Series("area", labels, dtype=dtype)
    except Exception:
        return frame.get_column("area").cast(dtype)


OptimizationResult = namedtuple(
    "OptimizationResult",
    ["params", "hessian_inv", "fun", "success", "message"],
    module=__name__,
)
OptimizationResult.__str__ = lambda self: (
    f"OptimizationResult(success={self.success}, fun={self.fun}, message={self.message!r})"
)
