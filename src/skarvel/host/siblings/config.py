"""Settings of the reference host and the versioned model lookup.

Settings come from the environment when this module is first imported:
SKARVEL_CLEAN_IP, the cleaning service's "host:port", and
SKARVEL_CLEAN_TIMEOUT, seconds to wait for its answer. The model store,
SKARVEL_MODEL_STORE or the user's default store, is found at each lookup, so
a host may change it between calls.
"""

import math
import os

from skarvel.stores.models import open_store


def _address_from_environment():
    """The cleaning service's address as this module reads it when imported."""
    return os.environ.get("SKARVEL_CLEAN_IP") or "127.0.0.1:8765"


_CLEAN_IP = _address_from_environment()


def _timeout(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise ValueError(
            f"SKARVEL_CLEAN_TIMEOUT must be a positive number of seconds, not {text!r}"
        )
    return value


_CLEAN_TIMEOUT = _timeout(os.environ.get("SKARVEL_CLEAN_TIMEOUT") or "60")


def get_model_by_id_and_version(model_id, version):
    """The record of model ``model_id`` in ``version``; LookupError when the store has none."""
    return open_store().get(model_id, version)
