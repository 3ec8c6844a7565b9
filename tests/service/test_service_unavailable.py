"""A history that cannot be read any more while the service runs is a 503 the
client may retry, naming the cause, never a 500."""

from __future__ import annotations

import pytest

from skarvel.service.app import ENDPOINT, create_app
from skarvel.service.settings import Settings
from skarvel.stores.history import HistoryStore, write_points

QUERY = {
    "ItemsInfo": "[{'ItemName': 'P', 'ClearDeadZone': 'false'}]",
    "SamplingTimePeriods": "[{'StartingTime': '2021-01-01 00:00:00', "
    "'TerminalTime': '2021-01-01 00:10:00'}]",
    "SamplingPeriod": "60000",
}


@pytest.fixture
def client(tmp_path):
    path = tmp_path / "h.sqlite"
    with HistoryStore.create(path) as store:
        write_points(store, {"P": [(f"2021-01-01 00:0{m}:00", float(m)) for m in range(10)]})
    app = create_app(path, Settings())
    return app.test_client(), path


def test_a_history_gone_after_start_is_a_503_to_retry(client):
    test, path = client
    assert test.get(ENDPOINT, query_string=QUERY).status_code == 200
    for suffix in ("", "-wal", "-shm"):
        path.with_name(path.name + suffix).unlink(missing_ok=True)
    answer = test.get(ENDPOINT, query_string=QUERY)
    assert answer.status_code == 503 and answer.headers["Retry-After"] == "2"
    body = answer.get_json()
    assert body["error"] == "unavailable"
    assert "the history store cannot be read now (no history store at" in body["message"]


def test_a_server_history_lost_mid_request_is_a_503_with_its_password_masked(client, monkeypatch):
    test, _ = client

    class OperationalError(Exception):
        pass

    OperationalError.__module__ = "psycopg"

    def lost(*args, **kwargs):
        raise OperationalError("connection to postgresql://u:s3cret@db/h lost")

    monkeypatch.setattr("skarvel.service.app.clean", lost)
    answer = test.get(ENDPOINT, query_string=QUERY)
    assert answer.status_code == 503
    message = answer.get_json()["message"]
    assert "did not answer: connection to postgresql://u:***@db/h lost" in message
    assert "s3cret" not in message
