"""Console rendering shared by the survey packages."""

from __future__ import annotations

import shutil
from typing import Any

from rich import box
from rich.console import Console, Group
from rich.panel import Panel

_DEFAULT_WIDTH = 100
_MIN_WIDTH = 21


def resolve_width(obj: Any = None) -> int:
    """The print width for ``obj``: its own setting, then its class-wide one
    (both read through the instance), then the terminal's width."""
    for attr in ("_print_width", "PRINT_WIDTH"):
        width = getattr(obj, attr, None)
        if isinstance(width, int) and width >= _MIN_WIDTH:
            return width
    columns = shutil.get_terminal_size((_DEFAULT_WIDTH, 24)).columns
    return max(_MIN_WIDTH, min(columns, _DEFAULT_WIDTH))


def render_rich_to_str(obj: Any, *, width: int | None = None) -> str:
    """Render a Rich renderable (or an object with ``__rich_console__``) to text."""
    console = Console(
        width=width or resolve_width(obj),
        record=True,
        force_terminal=False,
        color_system=None,
    )
    with console.capture() as capture:
        console.print(obj)
    return capture.get().rstrip("\n")


def make_panel(
    renderables: list[Any],
    *,
    title: str | None = None,
    obj: Any = None,
    kind: str = "info",
) -> Panel:
    """Frame ``renderables`` in the panel style of the survey packages."""
    del obj, kind  # the stand-in draws every kind of panel alike
    return Panel(
        Group(*renderables),
        title=title,
        title_align="left",
        box=box.ROUNDED,
        expand=False,
        padding=(1, 2),
    )
