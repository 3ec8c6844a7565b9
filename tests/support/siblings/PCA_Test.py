"""Test stand-in for a host's PCA_Test sibling."""

MODELS = {}


def get_model_by_ID(model_id):
    return MODELS.get(model_id)
