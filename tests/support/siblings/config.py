"""Test stand-in for a host's config sibling: an in-memory model store."""

_CLEAN_IP = "127.0.0.1:9"
MODELS = {}


def get_model_by_id_and_version(model_id, version):
    return MODELS.get((model_id, version))
