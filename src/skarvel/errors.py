"""The base of every exception the package raises on purpose.

Every exception class the package defines derives from :class:`SkarvelError` and keeps
its built-in base where it has one (``class PlanError(SkarvelError, ValueError)``), so
that ``except ValueError`` and ``except SkarvelError`` both catch it. The command line
prints a :class:`SkarvelError` that escapes a command as ``skarvel CMD: error: ...``
with its :attr:`~SkarvelError.details` under it, and exits with 1.

Work stopped by a signal raises :class:`Interrupted`, which carries the signal: the
command line exits with 128 + its number (130 for Ctrl-C, 143 for SIGTERM), as a
process killed by it would. The one exception the package raises outside this family
is the fleet's private SIGTERM signal, which derives from BaseException like
KeyboardInterrupt so that no ``except Exception`` swallows it on its way out of a run
(which turns it into :class:`Interrupted`).
"""

from __future__ import annotations

from collections.abc import Sequence

__all__ = ["Interrupted", "SkarvelError"]


class SkarvelError(Exception):
    """A failure the package reports on purpose: a user's mistake, a refusal, a store or
    service that cannot be used. The message names the cause and what to do; the command
    line prints it as one line ``skarvel CMD: error: ...``, then each of ``details``
    (further lines: what was tried, what to do) indented under it."""

    details: Sequence[str] = ()


class Interrupted(SkarvelError):
    """Work that stopped before its end: by a signal (``signum``, its number), or because
    what it ran on went away (``signum`` None). A command that escapes with it exits with
    128 + ``signum``, or 1 when no signal stopped it."""

    signum: int | None = None

    @property
    def exit_code(self) -> int:
        return 128 + self.signum if self.signum else 1
