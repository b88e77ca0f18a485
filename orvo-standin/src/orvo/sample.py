"""The survey sample class; orvo_sae only names it in its messages."""

from __future__ import annotations

from typing import Any


class Sample:
    """A survey sample: data plus its design (the stand-in holds the data only)."""

    def __init__(self, data: Any) -> None:
        self.data = data
