"""The numbers of an answer are written exactly as json.dumps writes them,
whichever writer the service uses for a chunk."""

from __future__ import annotations

import json

import numpy as np
import pytest

from skarvel.service import cleaning


def _values():
    rng = np.random.default_rng(4)
    parts = [
        np.round(rng.normal(size=5000) * 10.0 ** rng.uniform(-6, 18, size=5000), d)
        for d in (0, 2, 6, 15)
    ]
    edges = [0.0, 1e-4, 9.999e-5, 1e16, 9999999999999998.0, -1e-4, 5e-324, 1.7976931348623157e308]
    return np.concatenate(parts + [np.array(edges)]) + 0.0


@pytest.mark.parametrize("writer", ["orjson", "json"])
@pytest.mark.parametrize(
    "pick",
    [
        slice(None),  # chunks with exponents: written by json.dumps
        slice(0, 3),  # a small plain chunk
    ],
)
def test_numbers_are_written_as_json_dumps_writes_them(monkeypatch, writer, pick):
    if writer == "json":
        monkeypatch.setattr(cleaning, "_orjson", None)
    elif cleaning._orjson is None:
        pytest.skip("orjson is not installed (pip install orjson)")
    values = _values()[pick]
    # Plain magnitudes only, so that the fast writer takes whole chunks; and
    # small ones without large ones, whose chunks it must leave alone.
    plain = values[(np.abs(values) >= 1e-4) & (np.abs(values) < 1e16) | (values == 0)]
    small = values[np.abs(values) < 1e16]
    monkeypatch.setattr(cleaning, "_JSON_CHUNK", 1000)
    for series in (values, plain, small):
        expected = json.dumps(series.tolist(), separators=(",", ":")).encode()[1:-1]
        assert cleaning._json_numbers(series) == expected
