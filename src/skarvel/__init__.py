"""Reference host for the skarvel_recon assessment module."""

from skarvel.errors import SkarvelError

__version__ = "0.1.0"

__all__ = ["SkarvelError", "__version__"]
