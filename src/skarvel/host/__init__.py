"""The reference host's sibling modules.

``skarvel_recon`` imports the plain modules ``config``, ``PCA_Test``, ``recon``
and ``skarvel_k`` from wherever the host's ``sys.path`` finds them. A plant
with siblings of its own keeps using those; everyone else calls
``activate()`` once before importing ``skarvel_recon``.
"""

from __future__ import annotations

import os
import sys

SIBLINGS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "siblings")


def activate() -> str:
    """Put the siblings folder first on ``sys.path`` (once); return the folder."""
    target = os.path.normcase(SIBLINGS_DIR)
    if not any(os.path.normcase(os.path.abspath(p)) == target for p in sys.path if p):
        # First, so that an unrelated module called e.g. "config" elsewhere
        # on the path does not stand in for ours.
        sys.path.insert(0, SIBLINGS_DIR)
    return SIBLINGS_DIR
