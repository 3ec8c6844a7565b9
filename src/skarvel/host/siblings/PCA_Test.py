"""Test models of the reference host, looked up by model id alone.

The store is the one ``config`` uses (SKARVEL_MODEL_STORE or the user's default).
"""

from skarvel.stores.models import open_store


def get_model_by_ID(model_id):
    """The record of test model ``model_id``; LookupError when the store has none."""
    return open_store().get_test(model_id)
