"""A server history that does not answer while the service runs is a 503 the
client may retry (the server's words in the log, its password masked), not a
500; a file history that went bad is still a 500 without details."""

from __future__ import annotations

import logging

import pytest

from skarvel.service import app as service_app
from skarvel.service.app import ENDPOINT, create_app
from skarvel.service.settings import Settings
from skarvel.stores.history import HistoryError, HistoryStore, write_points

QUERY = {
    "ItemsInfo": "[{'ItemName': 'P', 'ClearDeadZone': 'false'}]",
    "SamplingTimePeriods": "[{'StartingTime': '2021-01-01 00:00:00', "
    "'TerminalTime': '2021-01-01 00:10:00'}]",
    "SamplingPeriod": "60000",
}
ADDRESS = "postgresql://u:s3cret@db.plant/h"


class OperationalError(Exception):
    pass


OperationalError.__module__ = "psycopg"


@pytest.fixture
def served(tmp_path, monkeypatch):
    """A service over a file history that it is told is on a server."""
    path = tmp_path / "h.sqlite"
    with HistoryStore.create(path) as store:
        write_points(store, {"P": [(f"2021-01-01 00:0{m}:00", float(m)) for m in range(10)]})
    monkeypatch.setattr(service_app, "store_address", lambda location: ADDRESS)
    monkeypatch.setattr(service_app, "check_history", lambda location, settings: None)
    opened = HistoryStore.open
    monkeypatch.setattr(service_app.HistoryStore, "open", lambda location, **kw: opened(path, **kw))
    return create_app(path, Settings()).test_client()


@pytest.mark.parametrize(
    "failure",
    [
        HistoryError(f"cannot connect to {ADDRESS}: connection refused"),
        OperationalError(f"connection to {ADDRESS} lost"),
    ],
    ids=["at-the-open", "mid-request"],
)
def test_a_server_history_that_does_not_answer_is_a_503(served, monkeypatch, caplog, failure):
    assert served.get(ENDPOINT, query_string=QUERY).status_code == 200

    def fails(*args, **kwargs):
        raise failure

    monkeypatch.setattr(service_app, "clean", fails)
    with caplog.at_level(logging.WARNING, logger="skarvel.service"):
        answer = served.get(ENDPOINT, query_string=QUERY)
    assert answer.status_code == 503 and answer.headers["Retry-After"] == "2"
    assert answer.get_json() == {
        "error": "unavailable",
        "message": "the history store's server did not answer (the service's log says why); "
        "try again in 2 s",
    }
    assert "u:***@db.plant" in caplog.text and "s3cret" not in caplog.text
