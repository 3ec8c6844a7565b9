"""A small plant for the host tests: a history store and a model store with one model.

Four correlated points sampled every 5 minutes over two days; the model is
trained on the first day, the second is the test history.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

POINTS = ["FLOW", "TEMP", "PRESS", "LEVEL"]
MODEL_ID = "unit-7"
VERSION = "v-1"
STEP_MS = 300_000
TRAIN_PERIOD = ("2021-01-01 00:00:00", "2021-01-01 23:55:00")
TEST_PERIOD = ("2021-01-02 00:00:00", "2021-01-02 23:55:00")


@dataclass
class Plant:
    history: Path
    store: Path
    record: dict


def _times(start_hour: int, count: int) -> list[str]:
    base = np.datetime64("2021-01-01T00:00:00") + np.timedelta64(start_hour, "h")
    stamps = base + np.arange(count) * np.timedelta64(STEP_MS, "ms")
    return [str(t).replace("T", " ") for t in stamps.astype("datetime64[s]")]


def _values(rng: np.random.Generator, rows: int) -> np.ndarray:
    latent = rng.standard_normal((rows, 2))
    mixing = np.array([[1.0, 0.6, -0.4, 0.2], [0.1, 0.8, 0.5, -0.7]])
    scale = np.array([10.0, 2.0, 50.0, 0.5])
    offset = np.array([100.0, 60.0, 1500.0, 3.0])
    return offset + scale * (latent @ mixing + 0.3 * rng.standard_normal((rows, 4)))


def make_plant(folder: Path, seed: int = 3) -> Plant:
    from skarvel.assessment.request import record_sampling_interval
    from skarvel.monitoring.train import train_model
    from skarvel.stores.history import HistoryStore
    from skarvel.stores.models import open_store

    rng = np.random.default_rng(seed)
    rows = 288
    train_times, test_times = _times(0, rows), _times(24, rows)
    train, test = _values(rng, rows), _values(rng, rows)
    history = folder / "history.sqlite3"
    with HistoryStore.create(history) as store:
        for j, name in enumerate(POINTS):
            store.write(name, train_times + test_times, np.r_[train[:, j], test[:, j]].tolist())
    record = train_model(train, POINTS, [(train_times[0], train_times[-1])], k=2)
    record_sampling_interval(record, train_times)
    store_path = folder / "models.sqlite3"
    open_store(str(store_path)).put(MODEL_ID, VERSION, record)
    return Plant(history, store_path, record)
