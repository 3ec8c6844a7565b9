"""Reference host for the skarvel_recon assessment module."""

from typing import Any

from skarvel.errors import SkarvelError

__version__ = "0.1.0"

# The notebook interface (skarvel.api) loads on first use: the command line does not need it.
_API = ("Assessment", "History", "Model", "SingleTest", "Sweep", "open_history", "open_model")

__all__ = ["SkarvelError", "__version__", *_API]


def __getattr__(name: str) -> Any:
    if name in _API:
        from skarvel import api

        return getattr(api, name)
    raise AttributeError(f"module 'skarvel' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *_API])
