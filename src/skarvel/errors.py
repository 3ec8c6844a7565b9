"""The base of every exception the package raises on purpose."""

from __future__ import annotations

__all__ = ["SkarvelError"]


class SkarvelError(Exception):
    """A failure the package reports on purpose: a user's mistake, a refusal, a store or
    service that cannot be used. The message names the cause and what to do; the command
    line prints it as one line ``skarvel CMD: error: ...``."""
