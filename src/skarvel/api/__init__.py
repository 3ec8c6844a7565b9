"""The host in a notebook: models, histories and assessments as Python objects and
pandas DataFrames, run in this process."""

from skarvel.api.history import History, open_history
from skarvel.api.model import Model, open_model
from skarvel.api.results import Assessment, SingleTest, Sweep

__all__ = ["Assessment", "History", "Model", "SingleTest", "Sweep", "open_history", "open_model"]
