"""The viewer's JSON API and the `tavik view` command, without a browser."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

pytest.importorskip("starlette")
pytest.importorskip("httpx2")  # the test client's transport

import tavik  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402
from tavik.testing import write_log  # noqa: E402
from tavik.testing.filter_logs import write_mix_log  # noqa: E402
from tavik.viewer import ViewerLog, create_app  # noqa: E402

from viewer_logs import EXPLORER_BASE, KERNEL_BASE, STACK, stack_event_index, viewer_writer  # noqa: E402

TOKEN = "test-token"
HEADERS = {"X-Tavik-Token": TOKEN}


@pytest.fixture(scope="module")
def demo_path(tmp_path_factory):
    w = viewer_writer()
    path = write_log(tmp_path_factory.mktemp("viewer") / "viewer.pml", w)
    return path, stack_event_index(w)


@pytest.fixture(scope="module")
def mix_path(tmp_path_factory):
    return write_mix_log(tmp_path_factory.mktemp("viewer") / "mix.pml", 3000)


@pytest.fixture
def client(mix_path):
    log = ViewerLog(mix_path)
    with TestClient(create_app(log, TOKEN)) as c:
        yield c, log
    log.close()


def rules_param(*rules):
    return {"filter": json.dumps([dict(zip(("field", "relation", "value", "action"), r)) for r in rules])}


@pytest.mark.parametrize("path", ["/", "/api/info", "/api/rows", "/static/app.js", "/api/event/0", "/nowhere"])
@pytest.mark.parametrize(
    "params, headers",
    [({}, {}), ({"token": "wrong"}, {}), ({}, {"X-Tavik-Token": "wrong"}), ({"token": ""}, {}),
     ({"token": TOKEN[:-1]}, {})],
    ids=["none", "wrong-query", "wrong-header", "empty", "prefix"],
)
def test_requests_without_the_token_are_refused(client, path, params, headers):
    c, _ = client
    response = c.get(path, params=params, headers=headers)
    assert response.status_code == 403


@pytest.mark.parametrize("path", ["/", "/api/info", "/static/app.js", "/static/style.css"])
def test_the_token_opens_the_page_by_query_or_header(client, path):
    c, _ = client
    assert c.get(path, params={"token": TOKEN}).status_code == 200
    assert c.get(path, headers=HEADERS).status_code == 200


@pytest.mark.parametrize("name", ["index.html", "..%2F__init__.py", "data.py", "app.js.map", "%2Fetc%2Fpasswd"])
def test_only_the_page_files_are_served(client, name):
    c, _ = client
    assert c.get(f"/static/{name}", headers=HEADERS).status_code == 404


def test_page_is_served_with_a_policy_that_forbids_inline_script(client):
    c, _ = client
    response = c.get("/", headers=HEADERS)
    policy = response.headers["content-security-policy"]
    assert "script-src 'self'" in policy and "unsafe-inline" not in policy
    assert f"app.js?token={TOKEN}" in response.text


def test_rows_match_the_module(client, mix_path):
    c, log = client
    data = c.get("/api/rows", params={"offset": 17, "limit": 5, "columns": "event_index,pid,path,result,operation"},
                 headers=HEADERS).json()
    expected = log.reader.read_events_batch(list(range(17, 22)), ["pid", "path", "result", "operation"], 0)
    assert data["total"] == 3000 and data["offset"] == 17
    assert [{k: r[k] for k in ("event_index", "pid", "path", "result", "operation")} for r in data["rows"]] == expected


@pytest.mark.parametrize(
    "offset, limit, expected",
    [(2998, 100, [2998, 2999]), (3000, 100, []), (10**12, 100, []), (5, 0, []), (-5, 2, [0, 1])],
)
def test_pages_at_and_beyond_the_end(client, offset, limit, expected):
    c, _ = client
    response = c.get("/api/rows", params={"offset": offset, "limit": limit}, headers=HEADERS)
    assert response.status_code == 200
    assert [r["event_index"] for r in response.json()["rows"]] == expected
    assert response.json()["total"] == 3000


def test_filtered_pages_follow_the_module_filter(client):
    c, log = client
    rule = ("process_name", "is", "explorer.exe")
    expected = log.reader.filter_events(tavik.rules_to_tree([rule]), 0)
    first = c.get("/api/rows", params={"offset": 0, "limit": 50, **rules_param(rule)}, headers=HEADERS).json()
    last = c.get("/api/rows", params={"offset": len(expected) - 3, "limit": 50, **rules_param(rule)},
                 headers=HEADERS).json()
    assert first["total"] == len(expected)
    assert [r["event_index"] for r in first["rows"]] == expected[:50]
    assert [r["event_index"] for r in last["rows"]] == expected[-3:]
    assert c.get("/api/position", params={"event": expected[7], **rules_param(rule)},
                 headers=HEADERS).json() == {"position": 7}


@pytest.mark.parametrize(
    "rules, bad_rule, message",
    [
        ([("pid", "is", "612"), ("path", "regex", "([")], 1, "([",),
        ([("nonsense", "is", "x")], 0, "Unknown field"),
        ([("path", "sounds like", "x")], 0, "Unknown relation"),
        ([("pid", "contains", "4")], 0, "does not apply"),
        ([("timestamp", "more than", "yesterday")], 0, "Invalid timestamp"),
        ([("pid", "is", "1"), ("pid", "is", "2", "maybe")], 1, "Unknown action"),
    ],
)
def test_a_refused_rule_is_named_with_the_module_message(client, rules, bad_rule, message):
    c, _ = client
    params = rules_param(*rules)
    response = c.get("/api/rows", params=params, headers=HEADERS)
    assert response.status_code == 400
    assert response.json()["rule"] == bad_rule and message in response.json()["error"]
    errors = c.get("/api/check", params=params, headers=HEADERS).json()["errors"]
    assert [e["rule"] for e in errors] == [bad_rule] and message in errors[0]["error"]


@pytest.mark.parametrize(
    "text", ["{not json", '{"field": "pid"}', '[1, 2]', '[{"field": ["pid"], "relation": "is", "value": "1"}]',
             json.dumps([{"field": "pid", "relation": "is", "value": "1"}] * 201)],
)
def test_malformed_filters_are_a_400_with_a_message(client, text):
    c, _ = client
    response = c.get("/api/rows", params={"filter": text}, headers=HEADERS)
    assert response.status_code == 400 and response.json()["error"]


@pytest.mark.parametrize("params", [{"offset": "ten"}, {"limit": "1e3"}])
def test_non_numeric_paging_is_a_400(client, params):
    c, _ = client
    assert c.get("/api/rows", params=params, headers=HEADERS).status_code == 400


@pytest.mark.parametrize("by", ["process", "operation", "result", "path", "files", "registry", "network", "processes"])
def test_summary_rows_filter_to_exactly_their_events(client, by):
    c, log = client
    base = ("event_class", "is not", "Profiling")
    data = c.get("/api/summary", params={"by": by, **rules_param(base)}, headers=HEADERS).json()
    events = [col["id"] for col in data["columns"]].index("events")
    assert all(len(r["cells"]) == len(data["columns"]) for r in data["rows"])  # one cell under each header
    counts = [r["cells"][events] for r in data["rows"]]
    assert counts and counts == sorted(counts, reverse=True)
    if by in ("process", "operation", "result", "path", "processes"):  # every filtered event in one row
        assert data["total"] == sum(counts) == len(log.reader.filter_events(tavik.rules_to_tree([base]), 0))
    for row in data["rows"][:4]:  # a clicked row filters to exactly its events (network: by numeric endpoints)
        rules = [base] + [(r["field"], r["relation"], r["value"], r["action"]) for r in row["rules"]]
        assert len(log.reader.filter_events(tavik.rules_to_tree(rules, log=log.reader), 0)) == row["cells"][events]


def test_unknown_summary_is_a_400(client):
    c, _ = client
    assert c.get("/api/summary", params={"by": "colour"}, headers=HEADERS).status_code == 400


@pytest.mark.parametrize("rule", [None, ("event_class", "is", "Registry"), ("pid", "is", "612")])
def test_timeline_counts_every_filtered_event_once_over_their_own_times(client, rule):
    c, log = client
    params = {"buckets": 7, **(rules_param(rule) if rule else {})}
    data = c.get("/api/timeline", params=params, headers=HEADERS).json()
    tree = tavik.rules_to_tree([rule]) if rule else None
    hits = log.reader.filter_events(tree, 0)
    assert sum(map(sum, data["counts"])) == len(hits) and data["outside"] == 0
    assert data["buckets"] == 7 and len(data["edges"]) == 8
    times = [e["timestamp"] for e in log.reader.read_events_batch(hits, ["timestamp"], 0)]
    assert data["edges"][0] == min(times) and max(times) < data["edges"][-1]  # zoomed to the shown events
    # The window between two edges, as the page sends it, holds that bucket's events.
    window = [("timestamp", ">=", data["edges"][2]), ("timestamp", "less than", data["edges"][3])]
    in_window = log.reader.filter_events(tavik.rules_to_tree(window + ([rule] if rule else [])), 0)
    assert len(in_window) == sum(row[2] for row in data["counts"])


def test_timeline_of_no_event_has_no_bucket(client):
    c, _ = client
    data = c.get("/api/timeline", params={"buckets": 7, **rules_param(("pid", "is", "99999"))},
                 headers=HEADERS).json()
    assert data["buckets"] == 0 and data["counts"] == [] and data["outside"] == 0


@pytest.mark.parametrize("damaged", [False, True], ids=["out-of-order", "one-flipped-bit"])
def test_timeline_buckets_by_time_whatever_the_order_and_a_damaged_time(tmp_path, damaged):
    from tavik.testing import PmlWriter

    t0 = 133_000_000_000_000_000
    w = PmlWriter()
    w.add_process(process_index=1)
    # 2,000 events over 10 s, written in shuffled order.
    offsets = [(i * 7919) % 2000 for i in range(2000)]
    for i, k in enumerate(offsets):
        stamp = t0 + k * 50_000
        if damaged and i == 1234:
            stamp ^= 1 << 58  # a flipped bit: centuries away
        w.add_event(process_index=1, timestamp=stamp)
    log = ViewerLog(write_log(tmp_path / "times.pml", w))
    with TestClient(create_app(log, TOKEN)) as c:
        data = c.get("/api/timeline", params={"buckets": 10}, headers=HEADERS).json()
    log.close()
    totals = [sum(row[b] for row in data["counts"]) for b in range(10)]
    assert data["outside"] == (1 if damaged else 0)
    assert sum(totals) == 2000 - data["outside"]
    assert max(totals) <= 201 and min(totals) >= 199  # evenly spread, not one bar


def test_event_properties(demo_path):
    path, index = demo_path
    log = ViewerLog(path)
    with TestClient(create_app(log, TOKEN)) as c:
        data = c.get(f"/api/event/{index}", headers=HEADERS).json()
        assert c.get(f"/api/event/{log.event_count}", headers=HEADERS).status_code == 404
        assert c.get("/api/event/-1", headers=HEADERS).status_code == 404
        assert c.get("/api/event/x", headers=HEADERS).status_code == 400
    fields = dict(data["fields"])
    assert fields["Process Name"] == "explorer.exe" and fields["Operation"] == "ReadFile"
    assert dict(data["detail"]) == {"Offset": "0", "Length": "10"}
    assert data["process"]["image_path"] == "C:\\Windows\\explorer.exe"
    assert any(m["path"].endswith("ntdll.dll") for m in data["process"]["modules"])
    assert [f["address"] for f in data["stack"]] == [f"0x{a:x}" for a in STACK]
    if not hasattr(tavik, "resolve_stack"):
        pytest.skip("tavik.resolve_stack is not available on this branch")
    assert [(f.get("module"), f.get("offset")) for f in data["stack"]] == [
        ("explorer.exe", f"0x{STACK[0] - EXPLORER_BASE:x}"), ("ntoskrnl.exe", f"0x{STACK[1] - KERNEL_BASE:x}"),
        (None, None)]


def test_process_list_has_the_parent_links(demo_path):
    path, _ = demo_path
    log = ViewerLog(path)
    with TestClient(create_app(log, TOKEN)) as c:
        procs = {p["process_name"]: p for p in c.get("/api/processes", headers=HEADERS).json()["processes"]}
    log.close()
    assert procs["notepad.exe"]["parent_process_index"] == procs["explorer.exe"]["process_index"]
    assert procs["notepad.exe"]["end_time"] != "0"


def test_close_waits_for_a_running_request(mix_path):
    import threading

    log = ViewerLog(mix_path)
    started = threading.Event()
    original = log.reader

    class Slow:
        def __getattr__(self, name):
            return getattr(original, name)

        def read_events_batch(self, *args):
            started.set()
            time.sleep(0.3)
            return original.read_events_batch(*args)

    log.reader = Slow()
    worker = threading.Thread(target=log.rows, args=([], 0, 10, ["pid"]))
    worker.start()
    started.wait(5)
    log.close()  # must not close the file under the running read
    worker.join()
    assert original.event_count == 0  # closed afterwards


# -- the command -----------------------------------------------------------------


def _env():
    # The same tavik and module as this test process.
    import _tavik_core

    dirs = [str(Path(tavik.__file__).resolve().parents[1]), str(Path(_tavik_core.__file__).resolve().parent)]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(dirs + [os.environ.get("PYTHONPATH", "")]))


def _tavik(*args, **kw):
    return subprocess.Popen([sys.executable, "-m", "tavik", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=_env(), **kw)


def test_view_of_a_log_that_cannot_be_opened_is_one_error_line(tmp_path):
    proc = _tavik("view", str(tmp_path / "missing.pml"), "--no-browser", "--port", "0")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and out == ""
    assert err.splitlines() == [f"tavik: error: Cannot open file: {tmp_path / 'missing.pml'}"]


def test_view_on_a_port_in_use_is_one_error_line(mix_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        proc = _tavik("view", str(mix_path), "--no-browser", "--port", str(port))
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert err.splitlines() == [f"tavik: error: Port {port} on 127.0.0.1 is in use (--port 0 picks a free one)"]


def test_view_serves_on_a_free_port_of_the_loopback_address(mix_path):
    proc = _tavik("view", str(mix_path), "--no-browser", "--port", "0")
    try:
        line = proc.stdout.readline()
        url = line.split(" at ")[-1].strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        token = url.split("token=")[1]
        base = url.split("/?")[0]
        with urllib.request.urlopen(f"{base}/api/rows?limit=3&token={token}", timeout=30) as response:
            assert [r["event_index"] for r in json.load(response)["rows"]] == [0, 1, 2]
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"{base}/api/rows?limit=3", timeout=30)
        assert refused.value.code == 403
    finally:
        proc.terminate()
        proc.communicate(timeout=30)
    assert proc.returncode is not None


# -- damaged logs ---------------------------------------------------------------------


@pytest.fixture
def damaged(tmp_path):
    """A log with a lone surrogate in a process name and one event whose offset points nowhere."""
    from tavik.testing import PmlWriter

    w = PmlWriter()
    w.add_process(process_index=1, process_name="bad\ud800name.exe")
    for i in range(5):
        w.add_event(process_index=1, timestamp=133_000_000_000_000_000 + i)
    img = w.build()
    img.set_event_offset(2, len(img.data) - 10)
    path = write_log(tmp_path / "damaged.pml", img)
    log = ViewerLog(path)
    with TestClient(create_app(log, TOKEN)) as c:
        yield c
    log.close()


@pytest.mark.parametrize(
    "path, params",
    [("/api/rows", {"columns": "process_name,path"}), ("/api/processes", {}), ("/api/event/0", {}),
     ("/api/event/2", {}), ("/api/summary", {"by": "process"}), ("/api/timeline", {"buckets": 3}),
     ("/api/info", {})],
)
def test_damaged_logs_give_answers_not_server_errors(damaged, path, params):
    response = damaged.get(path, params=params, headers=HEADERS)
    assert response.status_code == 200
    json.loads(response.text)  # valid JSON, lone surrogates escaped


def test_an_unreadable_event_is_a_row_with_its_error(damaged):
    rows = damaged.get("/api/rows", params={"columns": "process_name"}, headers=HEADERS).json()["rows"]
    assert [r["event_index"] for r in rows] == [0, 1, 2, 3, 4]
    assert "invalid offset" in rows[2]["error"] and rows[0]["process_name"] == "bad\ud800name.exe"
    assert "invalid offset" in damaged.get("/api/event/2", headers=HEADERS).json()["error"]


@pytest.fixture(scope="module")
def big_mix_path(tmp_path_factory):
    # Large enough for the columnar reader to return several chunks per window.
    return write_mix_log(tmp_path_factory.mktemp("viewer") / "big.pml", 150_000)


@pytest.mark.parametrize("selection", [None, [0, 3, 4, 5, 149_999]], ids=["all", "some"])
def test_summary_counts_equal_the_projected_events(big_mix_path, monkeypatch, selection):
    from array import array
    from collections import Counter

    from tavik.viewer import columns

    monkeypatch.setattr(columns, "WINDOW", 100_000)  # several windows
    reader = tavik.open_log(big_mix_path)
    indices = None if selection is None else array("q", selection)
    counts = columns.count_values(reader, indices, ["process_name", "pid"], 0)
    events = reader.read_events_batch(list(range(150_000)) if selection is None else selection,
                                      ["process_name", "pid"], 0)
    reader.close()
    assert counts == Counter((e["process_name"], e["pid"]) for e in events)


# -- a server that stops and stays responsive ---------------------------------------------

SLOW = "^(.*.*)*\\d{9}"  # every path runs into the matching engine's limit: about 50 us an event


@pytest.fixture(scope="module")
def slow_path(tmp_path_factory):
    return write_mix_log(tmp_path_factory.mktemp("viewer") / "slow.pml", 200_000)


def slow_rules(n=0):
    return rules_param(("path", "regex", SLOW + "x" * n))


def _get(url, timeout=60):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, json.load(response)
    except urllib.error.HTTPError as exc:
        try:
            return exc.code, json.load(exc)
        except ValueError:
            return exc.code, None
    except OSError:  # the server went away
        return None, None


def _wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_ctrl_c_stops_the_viewer_during_a_slow_filter(slow_path):
    import signal
    import threading
    import urllib.parse

    proc = _tavik("view", str(slow_path), "--no-browser", "--port", "0")
    url = proc.stdout.readline().split(" at ")[-1].strip()
    base, query = url.split("/?")
    answers = []
    request = threading.Thread(target=lambda: answers.append(_get(
        f"{base}/api/rows?{urllib.parse.urlencode(slow_rules())}&{query}")))
    request.start()
    time.sleep(1.0)  # the scan runs
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=20)
    request.join(20)
    assert proc.returncode == 130
    assert err.splitlines() == ["tavik: press Ctrl+C to stop", "tavik: interrupted"]  # no traceback
    assert answers and answers[0][0] == 503 and "shutting down" in answers[0][1]["error"]


@pytest.fixture
def slow_server(slow_path):
    from tavik.viewer.server import running

    log = ViewerLog(slow_path)
    with running(log, token=TOKEN) as url:
        yield log, url.split("/?")[0]


def _api(base, path, params):
    import urllib.parse

    return f"{base}{path}?{urllib.parse.urlencode({**params, 'token': TOKEN})}"


def test_a_request_the_client_abandons_stops_its_scan(slow_server):
    log, base = slow_server
    host, port = base[len("http://"):].split(":")
    target = _api(base, "/api/rows", slow_rules())[len(base):]
    with socket.create_connection((host, int(port))) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        _wait_for(lambda: log._users > 0)
    _wait_for(lambda: log._users == 0, timeout=5)  # the scan alone takes many seconds


def test_a_newer_filter_of_the_same_page_supersedes_a_slow_one(slow_server):
    import threading

    log, base = slow_server
    older = []
    thread = threading.Thread(target=lambda: older.append(_get(_api(base, "/api/rows", {**slow_rules(), "view": "p1"}))))
    thread.start()
    _wait_for(lambda: log._users > 0)
    status, newer = _get(_api(base, "/api/rows", {**rules_param(("pid", "is", "612")), "view": "p1"}))
    thread.join(10)
    assert status == 200 and newer["total"] > 0
    assert older[0][0] == 409 and older[0][1]["superseded"]
    _wait_for(lambda: log._users == 0, timeout=5)


def test_cheap_requests_answer_while_many_slow_filters_wait(slow_server):
    import threading

    log, base = slow_server
    results = []
    threads = [threading.Thread(target=lambda n=n: results.append(_get(_api(base, "/api/rows", slow_rules(n)))))
               for n in range(40)]
    for t in threads:
        t.start()
    _wait_for(lambda: log._users > 0)
    for path in ["/", "/api/info", "/api/event/3", "/static/app.js"]:
        with urllib.request.urlopen(_api(base, path, {}), timeout=10) as response:
            assert response.status == 200
    # Two scans run at a time (as many as the cores, at most 4); the rest wait without a thread.
    assert log._users <= 4
    assert not results  # all 40 still waiting; the server's end answers them


def test_a_pattern_that_reaches_the_matching_limit_is_named(tmp_path):
    from tavik.testing import PmlWriter
    from tavik.testing.details_registry import open_key

    w = PmlWriter()
    w.add_process(process_index=1, process_name="regedit.exe")
    for text in ["a" * 60 + "!", "a" * 60 + "!", "C:\\plain"]:
        w.add_event(process_index=1, event_class=2, operation=0, details=open_key(text, 0x20019))
    log = ViewerLog(write_log(tmp_path / "hostile.pml", w))
    with TestClient(create_app(log, TOKEN)) as c:
        data = c.get("/api/rows", params=rules_param(("pid", ">=", "0"), ("path", "regex", "(a+)+$")),
                     headers=HEADERS).json()
    log.close()
    assert data["total"] == 0
    assert data["warnings"] == [
        {"rule": 1, "error": "the pattern reached the matching limit on 2 events, which count as not matching"}]


@pytest.mark.parametrize("path, params", [
    ("/api/summary", {"by": "files"}), ("/api/summary", {"by": "path"}), ("/api/timeline", {}),
    ("/api/rows", rules_param(("path", "contains", "x"))), ("/api/rows", {"sort": "path"}),
    ("/api/processes", {})])
def test_a_log_changed_on_disk_is_a_clear_message(tmp_path, mix_path, path, params):
    import shutil

    copy = tmp_path / "copy.pml"
    shutil.copy(mix_path, copy)
    log = ViewerLog(copy)
    os.truncate(copy, copy.stat().st_size // 2)
    with TestClient(create_app(log, TOKEN)) as c:
        response = c.get(path, params=params, headers=HEADERS)
    log.close()
    assert response.status_code == 409
    assert response.json()["error"].endswith("changed on disk since the viewer opened it; "
                                             "start tavik view again to read it as it is now")


@pytest.mark.parametrize("filter_text", [
    '[{"field": "pid", "relation": "is", "value": %s}]' % ("9" * 5000),
    '[{"field": "pid", "relation": "is", "value": "%s"}]' % ("9" * 4000),
    '[{"field": "pid", "relation": "is", "value": 1e999}]',
])
def test_huge_numbers_in_a_filter_are_a_400(client, filter_text):
    c, _ = client
    for path in ["/api/rows", "/api/timeline", "/api/summary"]:
        response = c.get(path, params={"filter": filter_text}, headers=HEADERS)
        assert response.status_code == 400 and response.json()["error"]
    check = c.get("/api/check", params={"filter": filter_text}, headers=HEADERS)
    assert check.status_code == 400 or check.json()["errors"][0]["rule"] == 0


# -- the table: classes shown, order, find, bookmarks -----------------------------------


def test_hidden_classes_are_left_out_and_unknown_ones_refused(client):
    c, log = client
    data = c.get("/api/rows", params={"hide": "Profiling,Network", "limit": 0}, headers=HEADERS).json()
    expected = log.reader.filter_events(
        {"AND": [["event_class", "!=", "Profiling"], ["event_class", "!=", "Network"]]}, 0)
    assert data["total"] == len(expected)
    assert c.get("/api/rows", params={"hide": "Colour"}, headers=HEADERS).status_code == 400


@pytest.mark.parametrize("sort, field, reverse", [("pid", "pid", False), ("-path", "path", True),
                                                   ("time_of_day", "timestamp", False), ("-event_index", None, True)])
def test_sorted_pages_follow_the_column(client, sort, field, reverse):
    c, log = client
    rule = ("event_class", "is", "File System")
    hits = log.reader.filter_events(tavik.rules_to_tree([rule]), 0)
    params = {"sort": sort, "columns": "pid,path", "limit": 1000, **rules_param(rule)}
    first = c.get("/api/rows", params=params, headers=HEADERS).json()
    last = c.get("/api/rows", params={**params, "offset": len(hits) - 5}, headers=HEADERS).json()
    shown = [r["event_index"] for r in first["rows"]] + [r["event_index"] for r in last["rows"]]
    assert first["total"] == len(hits)
    if field is None:
        expected = sorted(hits, reverse=True)
    else:
        values = {e["event_index"]: e[field] for e in log.reader.read_events_batch(hits, [field], 0)}
        key = (lambda i: (str(values[i]).lower(), values[i])) if field == "path" else (lambda i: values[i])
        groups: dict = {}
        for i in hits:
            groups.setdefault(key(i), []).append(i)
        expected = [i for k in sorted(groups, reverse=reverse) for i in groups[k]]
    assert shown == expected[:1000] + expected[-5:]
    # The position of an event is its row in that order.
    event = expected[37]
    assert c.get("/api/position", params={**params, "event": event}, headers=HEADERS).json() == {"position": 37}


def test_an_unknown_sort_column_is_a_400(client):
    c, _ = client
    assert c.get("/api/rows", params={"sort": "colour"}, headers=HEADERS).status_code == 400


@pytest.mark.parametrize("sort", [None, "-pid"], ids=["event-order", "sorted"])
def test_find_steps_through_the_matching_rows_of_the_table(client, sort, monkeypatch):
    from tavik.viewer import search

    monkeypatch.setattr(search, "FIRST_WINDOW", 4)  # several windows on this small log
    c, log = client
    rule = ("pid", "is not", "4")
    base = {**rules_param(rule), **({"sort": sort} if sort else {})}
    total = c.get("/api/rows", params={**base, "limit": 0}, headers=HEADERS).json()["total"]
    order = [r["event_index"] for offset in range(0, total, 1000) for r in c.get(
        "/api/rows", params={**base, "offset": offset, "limit": 1000, "columns": "path"}, headers=HEADERS).json()["rows"]]
    texts = log.reader.read_events_batch(order, ["process_name", "operation", "path", "result", "detail",
                                                 "category"], 0)
    matching = [p for p, e in enumerate(texts) if "alice" in str(list(e.values())).lower()]
    assert len(matching) > 3

    def step(start, direction):
        return c.get("/api/find", params={**base, "text": "ALICE", "from": start, "direction": direction},
                     headers=HEADERS).json()["position"]

    assert step(-1, "next") == matching[0]
    assert step(matching[1], "next") == matching[2]
    assert step(matching[2], "previous") == matching[1]
    assert step(matching[-1], "next") is None and step(matching[0], "previous") is None
    assert c.get("/api/find", params={**base, "text": ""}, headers=HEADERS).status_code == 400


def test_bookmarks_are_found_at_their_rows(client):
    c, log = client
    rule = ("event_class", "is", "Registry")
    hits = log.reader.filter_events(tavik.rules_to_tree([rule]), 0)
    marks = [hits[5], hits[2], 2, hits[-1], 10**9]  # 2 is not a registry event
    for sort, expected in [(None, [2, 5, len(hits) - 1]), ("-event_index", [0, len(hits) - 6, len(hits) - 3])]:
        params = {**rules_param(rule), "events": ",".join(map(str, marks)), **({"sort": sort} if sort else {})}
        assert c.get("/api/positions", params=params, headers=HEADERS).json() == {"positions": expected}
    assert c.get("/api/positions", params={"events": "1,x"}, headers=HEADERS).status_code == 400


# -- process tree, export, behaviour graph ------------------------------------------------


@pytest.fixture
def family(tmp_path):
    """Two processes with one PID (the second reused it) and a child known only from its Process Create event."""
    from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_PROCESS, PmlWriter
    from tavik.testing import details_fs as fs
    from tavik.testing import details_process as proc

    w = PmlWriter()
    w.add_process(process_index=1, pid=500, process_name="first.exe")
    w.add_process(process_index=2, pid=500, process_name="second.exe", parent_process_index=1, parent_pid=500)
    for i in range(3):
        w.add_event(process_index=1, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_WRITE_FILE,
                    details=fs.fs_detail(True, io=fs.read_write_io(True, length=4), path=f"C:\\out\\{i}.txt"))
    w.add_event(process_index=2, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_READ_FILE,
                details=fs.fs_detail(True, io=fs.read_write_io(True, length=4), path="C:\\in.txt"))
    w.add_event(process_index=2, event_class=EVENT_CLASS_PROCESS, operation=proc.OP_PROCESS_CREATE,
                details=proc.process_create(777, "C:\\Tools\\child.exe", "child.exe /quiet"))
    path = write_log(tmp_path / "family.pml", w)
    log = ViewerLog(path)
    with TestClient(create_app(log, TOKEN)) as c:
        yield c, log
    log.close()


def test_process_tree_counts_events_by_process_index_and_shows_created_children(family):
    c, log = family
    procs = c.get("/api/processes", headers=HEADERS).json()["processes"]
    by_name = {p["process_name"]: p for p in procs}
    assert (by_name["first.exe"]["events"], by_name["second.exe"]["events"]) == (3, 2)
    child = by_name["child.exe"]
    assert child["process_index"] is None and child["pid"] == 777 and child["parent_process_index"] == 2
    assert child["command_line"] == "child.exe /quiet" and child["created_by_event"] == 4
    assert len({p["key"] for p in procs}) == len(procs)
    # The tree's filter tells the two processes of PID 500 apart.
    rows = c.get("/api/rows", params=rules_param(("process_index", "is", "2")), headers=HEADERS).json()
    assert [r["event_index"] for r in rows["rows"]] == [3, 4]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_export_downloads_the_filtered_events(client, mix_path, tmp_path, fmt):
    c, log = client
    rule = ("operation", "regex", "^Reg")
    response = c.get("/api/export", params={"format": fmt, "hide": "Profiling", **rules_param(rule)}, headers=HEADERS)
    assert response.status_code == 200
    assert response.headers["content-disposition"] == f'attachment; filename="mix-filtered.{fmt}"'
    expected = log.reader.filter_events(tavik.rules_to_tree([rule]), 0)
    if fmt == "csv":
        proc = subprocess.run([sys.executable, "-m", "tavik", "events", str(mix_path), "--where", *rule,
                               "--format", "viewer-csv"], capture_output=True, env=_env(), check=True)
        assert response.content == proc.stdout
    else:
        import pyarrow.parquet as pq

        (tmp_path / "x.parquet").write_bytes(response.content)
        assert pq.read_table(tmp_path / "x.parquet").column("event_index").to_pylist() == expected
    assert not list(Path(__import__("tempfile").gettempdir()).glob("tavik-view-*/events.*"))  # sent, then removed
    assert c.get("/api/export", params={"format": "xlsx"}, headers=HEADERS).status_code == 400


def test_behaviour_graph_draws_what_the_processes_did(family):
    import shutil

    if shutil.which("dot") is None:
        pytest.skip("Graphviz's dot is not installed (sh tools/setup.sh)")
    c, log = family
    data = c.get("/api/graph", params={"process": 1}, headers=HEADERS).json()
    labels = {n["label"]: n for n in data["nodes"].values()}
    assert data["processes"] == 2 and set(labels) >= {"first.exe (500)", "second.exe (500)", "C:\\out\\0.txt",
                                                      "C:\\in.txt"}
    assert labels["C:\\out\\0.txt"]["events"] == 1 and labels["first.exe (500)"]["events"] == 3
    assert data["svg"].startswith("<svg") and 'id="p0"' in data["svg"] and "<script" not in data["svg"]
    for node in data["nodes"].values():  # each node's rules show exactly its events
        rules = [(r["field"], r["relation"], r["value"], r["action"]) for r in node["rules"]]
        assert len(log.reader.filter_events(tavik.rules_to_tree(rules, log=log.reader), 0)) == node["events"]
    alone = c.get("/api/graph", params={"process": 1, "children": 0}, headers=HEADERS).json()
    assert alone["processes"] == 1
    assert c.get("/api/graph", params={"process": 99}, headers=HEADERS).status_code == 400


def test_graph_groups_many_files_by_folder(tmp_path):
    import shutil

    from tavik.testing import EVENT_CLASS_FILE_SYSTEM, PmlWriter
    from tavik.testing import details_fs as fs

    if shutil.which("dot") is None:
        pytest.skip("Graphviz's dot is not installed (sh tools/setup.sh)")
    w = PmlWriter()
    w.add_process(process_index=1, pid=4, process_name="busy.exe")
    for i in range(3000):
        w.add_event(process_index=1, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_READ_FILE,
                    details=fs.fs_detail(True, io=fs.read_write_io(True, length=4),
                                         path=f"C:\\data\\d{i % 7}\\f{i}.bin"))
    log = ViewerLog(write_log(tmp_path / "busy.pml", w))
    with TestClient(create_app(log, TOKEN)) as c:
        data = c.get("/api/graph", params={"process": 1}, headers=HEADERS).json()
    log.close()
    folders = sorted(n["label"] for n in data["nodes"].values() if n["kind"] == "folder")
    assert folders == [f"C:\\data\\d{k}\\ ({429 if k < 4 else 428} files)" for k in range(7)]
    assert sum(n["events"] for n in data["nodes"].values() if n["kind"] == "folder") == 3000


def test_find_looks_at_the_detail_as_the_table_shows_it(client):
    from tavik.cli.output import render_detail

    c, log = client
    events = log.reader.read_events_batch(list(range(200)), ["detail"], 0)
    shown = [p for p, e in enumerate(events) if "desired access: generic read," in render_detail(e["detail"]).lower()]
    assert c.get("/api/find", params={"text": "Desired Access: Generic Read,", "from": 0},
                 headers=HEADERS).json() == {"position": shown[0]}
