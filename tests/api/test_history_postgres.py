"""The notebook's History over a history on a PostgreSQL server."""

from __future__ import annotations

import numpy as np

import skarvel
from skarvel.service import data
from skarvel.stores import _postgres
from skarvel.stores.history import HistoryStore


def test_the_notebook_reads_a_server_history_as_a_file(postgres_url, tmp_path):
    times = [f"2021-01-01 00:0{k}:00" for k in range(5)]
    table = data.Table(times, ["A", "B"], np.arange(10.0).reshape(5, 2))
    table.values[2, 0] = np.nan
    table.texts = [(2, 0, "Bad")]
    frames = []
    for where in (str(tmp_path / "h.sqlite"), postgres_url):
        with HistoryStore.create(where) as store:
            store.import_table(table)
        history = skarvel.open_history(where)
        assert history.points() == ["A", "B"]
        frames.append(
            (
                history.frame(None, times[0], times[-1]),
                history.frame(["B", "A"], times[0], times[-1], 30_000),
            )
        )
    assert repr(history) == f"History({_postgres.mask_url(postgres_url)!r})"
    for file_frame, server_frame in zip(*frames):
        assert file_frame.equals(server_frame)
    raw, grid = frames[0]
    assert raw.shape == (5, 2) and np.isnan(raw["A"].iloc[2]) and grid.shape[1] == 2
