"""The error a model raises when it cannot fit the data it was given."""

from __future__ import annotations


class ModelError(Exception):
    """A model-level failure, described by a short title and a detail."""

    def __init__(self, *, title: str, detail: str, code: str | None = None) -> None:
        self.title = title
        self.detail = detail
        self.code = code
        super().__init__(f"{title}: {detail}" if detail else title)
