"""The reference host's sibling modules, and the rule for which siblings skarvel_recon binds.

``skarvel_recon`` binds its sibling modules ``config``, ``PCA_Test`` and ``recon``
once, when it is first imported in a process, as ``import NAME`` gives them at that
moment: the module of that name already in ``sys.modules`` if there is one, else the
first entry of ``sys.path`` that holds it. Nothing is looked up again afterwards (a
host may rebind the module's names itself, as ``isolated(engine, siblings=...)``
does for one scope). ``skarvel_k`` is installed beside them and read by nothing.

- The reference host calls :func:`activate` before importing ``skarvel_recon``: it
  puts the reference siblings folder first on ``sys.path`` unless they are found
  there first already, and refuses (:class:`SiblingsError`) when a module of one of
  those names is already imported from elsewhere while ``skarvel_recon`` is not yet
  loaded: its import would bind that module, not the reference sibling. An already
  loaded ``skarvel_recon`` keeps what it bound; ``isolated(engine, siblings=...)``
  rebinds it for a scope.
- A plant with siblings of its own does not call :func:`activate`: it puts its own
  folder first on ``sys.path`` (or imports its siblings) before importing
  ``skarvel_recon``. Importing ``skarvel`` never changes ``sys.path``.
"""

from __future__ import annotations

import os
import sys
from importlib.machinery import PathFinder
from types import ModuleType

from skarvel.errors import SkarvelError

__all__ = ["BOUND_SIBLINGS", "SIBLINGS_DIR", "SiblingsError", "activate"]

SIBLINGS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "siblings")
# The siblings skarvel_recon imports and binds when it loads.
BOUND_SIBLINGS = ("config", "PCA_Test", "recon")


class SiblingsError(SkarvelError):
    """The reference siblings cannot be the ones skarvel_recon binds in this process."""


def _same_folder(a: str, b: str) -> bool:
    return os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b))


def _folder(module: ModuleType | None) -> str | None:
    """The folder a module was loaded from; None for one without a file."""
    path = getattr(module, "__file__", None)
    return os.path.dirname(os.path.abspath(path)) if isinstance(path, str) else None


def _found_on_path(name: str) -> str | None:
    """The folder whose module ``name`` an import from ``sys.path`` would load now."""
    try:
        spec = PathFinder.find_spec(name, sys.path)
    except (ImportError, ValueError):  # an entry the finders cannot read
        return None
    if spec is None or not spec.origin or not spec.has_location:
        return None
    return os.path.dirname(os.path.abspath(spec.origin))


def _found_first() -> bool:
    """Whether ``sys.path`` finds every bound sibling in the reference folder first."""
    for name in BOUND_SIBLINGS:
        folder = _found_on_path(name)
        if folder is None or not _same_folder(folder, SIBLINGS_DIR):
            return False
    return True


def _foreign(module: ModuleType | None) -> str | None:
    """Where a sibling module that is not the reference one comes from; None when it is
    the reference one or absent."""
    if module is None:
        return None
    folder = _folder(module)
    if folder is not None and _same_folder(folder, SIBLINGS_DIR):
        return None
    return folder or repr(module)


def _refusal() -> str | None:
    """Why the first import of skarvel_recon would not bind the reference siblings even
    with their folder first on the path; None when nothing stands in their way."""
    if "skarvel_recon" in sys.modules:
        return None  # bound already: the import binds nothing again
    imported: dict[str, list[str]] = {}
    for name in BOUND_SIBLINGS:
        where = _foreign(sys.modules.get(name))
        if where is not None:
            imported.setdefault(where, []).append(name)
    causes = [
        f"{_names(names)} {'is' if len(names) == 1 else 'are'} already imported from {where}"
        for where, names in imported.items()
    ]
    return "; ".join(causes) or None


def _names(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def activate() -> str:
    """Make the reference siblings the ones skarvel_recon binds; return their folder.

    Puts :data:`SIBLINGS_DIR` first on ``sys.path``, unless ``sys.path`` already finds
    ``config``, ``PCA_Test`` and ``recon`` there first (calling it again changes
    nothing). Raises :class:`SiblingsError`, the path left as it was, when
    skarvel_recon is not loaded yet and a module of one of those names is already
    imported from another folder: its import would bind that one, not the reference
    sibling. Once skarvel_recon is loaded, its bindings are what its load made of
    them; a host that wants other siblings for a while rebinds them itself
    (``isolated(engine, siblings=SIBLINGS_DIR)``).
    """
    refusal = _refusal()
    if refusal is not None:
        raise SiblingsError(
            f"cannot activate the reference host's siblings: {refusal}, and skarvel_recon "
            "binds the config, PCA_Test and recon it finds when it is first imported. "
            "Activate before importing a module of those names (or rename yours); a "
            "plant with siblings of its own does not activate (--no-activate on the "
            "command line)"
        )
    if not _found_first():
        # First, so that an unrelated module called e.g. "config" elsewhere on the
        # path (the script's own folder included) does not stand in for ours.
        sys.path.insert(0, SIBLINGS_DIR)
    return SIBLINGS_DIR
