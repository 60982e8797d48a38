"""The viewer's comparison with another log: its JSON API and `tavik view --compare`, without a browser."""

from __future__ import annotations

import re

import pytest

pytest.importorskip("starlette")
pytest.importorskip("httpx2")  # the test client's transport

import tavik  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402
from tavik.testing.diff_logs import CHANGES, RUN_A, RUN_B, write_activity_log  # noqa: E402
from tavik.viewer import ViewerLog, create_app  # noqa: E402
from tavik.viewer.compare import Comparison  # noqa: E402

from test_cli import run_tavik  # noqa: E402

TOKEN = "test-token"
HEADERS = {"X-Tavik-Token": TOKEN}


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("compare")
    return write_activity_log(folder / "a.pml", RUN_A), write_activity_log(folder / "b.pml", RUN_B, CHANGES)


@pytest.fixture
def client(logs):
    log = ViewerLog(logs[0])
    with TestClient(create_app(log, TOKEN, Comparison(*logs))) as c:
        yield c
    log.close()


@pytest.fixture
def plain_client(logs):
    log = ViewerLog(logs[0])
    with TestClient(create_app(log, TOKEN)) as c:
        yield c
    log.close()


def test_the_groups_are_those_of_tavik_diff(client, logs):
    assert client.get("/api/compare/info", headers=HEADERS).json() == {
        "available": True, "a": "a.pml", "b": "b.pml", "events": [21, 21]}
    data = client.get("/api/compare", headers=HEADERS).json()
    expected = tavik.diff(*logs).records()
    assert [{k: v for k, v in r.items() if k != "id"} for r in data["rows"]] == [
        {k: v for k, v in r.items() if k != "kind"} for r in expected]
    assert [r["id"] for r in data["rows"]] == [0, 1, 2]
    assert (data["processes"], data["trees_differ"], data["keys"]) == ([], False, [21, 21])


@pytest.mark.parametrize("side, indices, results", [("a", [7], ["SUCCESS"]), ("b", [8], ["NAME NOT FOUND"])])
def test_a_group_shows_its_events_in_each_log(client, side, indices, results):
    rows = client.get("/api/compare", headers=HEADERS).json()["rows"]
    [probe] = [r for r in rows if r["change"] == "result"]
    data = client.get("/api/compare/events", params={"row": probe["id"], "side": side}, headers=HEADERS).json()
    assert (data["total"], [e["event_index"] for e in data["events"]]) == (1, indices)
    assert [e["result"] for e in data["events"]] == results
    assert data["events"][0]["path"] == "C:\\Program Files\\App\\plugins\\extra.dll"
    assert "Disposition: Open" in data["events"][0]["detail"]


@pytest.mark.parametrize("params, status", [
    ({"row": "2", "side": "c"}, 400),
    ({"row": "two", "side": "a"}, 400),
    ({"row": "2", "side": "a", "limit": "x"}, 400),
    ({"row": "3", "side": "a"}, 404),
    ({"row": "-1", "side": "b"}, 404),
])
def test_bad_event_requests_are_refused(client, params, status):
    response = client.get("/api/compare/events", params=params, headers=HEADERS)
    assert response.status_code == status and response.json()["error"]


def test_without_a_log_to_compare_with_there_is_no_comparison(plain_client):
    assert plain_client.get("/api/compare/info", headers=HEADERS).json() == {"available": False}
    for path in ("/api/compare", "/api/compare/events"):
        response = plain_client.get(path, params={"row": 0, "side": "a"}, headers=HEADERS)
        assert response.status_code == 404 and "--compare" in response.json()["error"]


@pytest.mark.parametrize("path", ["/api/compare/info", "/api/compare", "/api/compare/events", "/static/compare.js"])
def test_the_comparison_needs_the_token(client, path):
    assert client.get(path, params={"row": 0, "side": "a"}).status_code == 403


def test_view_refuses_a_log_to_compare_that_cannot_be_opened(logs, tmp_path):
    broken = tmp_path / "broken.pml"
    broken.write_bytes(b"PML_" + bytes(100))
    proc = run_tavik("view", logs[0], "--compare", broken, "--no-browser", "--port", "0")
    assert proc.returncode == 1
    assert proc.stderr.startswith("tavik: error: ") and len(proc.stderr.splitlines()) == 1


@pytest.mark.parametrize("locale, clock", [
    ("en-US", r"\d{1,2}:\d\d:\d\d\.\d{7} [AP]M"),
    ("en-GB", r"\d\d:\d\d:\d\d\.\d{7}"),
    ("de-DE", r"\d\d:\d\d:\d\d,\d{7}"),
])
def test_the_comparison_and_the_table_show_one_locale(logs, locale, clock):
    log = ViewerLog(logs[0])
    log.reader.locale = locale
    with TestClient(create_app(log, TOKEN, Comparison(*logs, locale=locale))) as c:
        rows = c.get("/api/compare", headers=HEADERS).json()["rows"]
        [probe] = [r for r in rows if r["change"] == "result"]
        [event] = c.get("/api/compare/events", params={"row": probe["id"], "side": "a"}, headers=HEADERS).json()["events"]
        [row] = c.get("/api/rows", params={"offset": event["event_index"], "limit": 1,
                                           "columns": "event_index,time_of_day,detail"}, headers=HEADERS).json()["rows"]
    log.close()
    assert (event["time_of_day"], event["detail"]) == (row["time_of_day"], row["detail"])
    assert re.fullmatch(clock, event["time_of_day"])


def test_view_refuses_an_unknown_locale(logs):
    proc = run_tavik("view", logs[0], "--compare", logs[1], "--locale", "xx-XX", "--no-browser", "--port", "0")
    assert proc.returncode == 2
    assert proc.stderr.startswith("tavik: error: ") and len(proc.stderr.splitlines()) == 1
