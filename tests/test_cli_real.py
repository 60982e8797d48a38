"""The `tavik` command line on real captures (shared/data/real beside the repository)."""

from __future__ import annotations

import csv
import io
import json
import re
from collections import Counter
from pathlib import Path

import pytest

from tavik.cli.output import VIEWER_HEADER, time_of_day

from conftest import real_captures
from test_cli import _as_listed, jsonl, ok, ok_bytes

_tavik_core = pytest.importorskip("_tavik_core")

@pytest.fixture(params=real_captures(), scope="module")
def capture(request):
    reader = _tavik_core.VeskoReaderCore(str(request.param))
    yield request.param, reader
    reader.close()


def test_info(capture):
    path, reader = capture
    info = json.loads(ok("info", path, "--format", "json"))
    n = reader.event_count
    assert info["system"] == reader.system_details()
    assert (info["events"], info["processes"]) == (n, len(reader.processes(0)))
    assert info["first_event"] == reader.read_events_batch([0], ["timestamp"], 0)[0]["timestamp"]
    assert info["last_event"] == reader.read_events_batch([n - 1], ["timestamp"], 0)[0]["timestamp"]
    classes = Counter(e["event_class"] for e in reader.read_events_batch(list(range(n)), ["event_class"], 0))
    assert {k: v for k, v in info["events_per_class"].items() if v} == dict(classes)


def test_processes_tree_and_modules(capture):
    path, reader = capture
    procs = reader.processes(0)
    assert json.loads(ok("processes", path, "--format", "json")) == [_as_listed(p) for p in procs]
    tree = ok("tree", path)
    for p in procs:
        assert len(re.findall(rf"── {re.escape(p['process_name'])}  PID {p['pid']}  index {p['process_index']}\b",
                              tree)) == 1
    index = max(procs, key=lambda p: len(reader.process_modules(p["process_index"])))["process_index"]
    listed = json.loads(ok("modules", path, index, "--format", "json"))
    modules = sorted(reader.process_modules(index), key=lambda m: m["base_address"])
    assert [(int(m["base_address"], 16), m["path"]) for m in listed] == [(m["base_address"], m["path"]) for m in modules]


def test_events_jsonl_is_the_whole_log(capture):
    path, reader = capture
    fields = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
    assert jsonl(ok("events", path, "--format", "jsonl")) == reader.read_events_batch(
        list(range(reader.event_count)), fields, 0
    )


def test_viewer_csv(capture):
    path, reader = capture
    text = ok_bytes("events", path, "--format", "viewer-csv", "--tz", "3600").decode()
    assert text.startswith("\ufeff")
    rows = list(csv.reader(io.StringIO(text[1:], newline="")))
    assert rows[0] == VIEWER_HEADER and len(rows) == reader.event_count + 1
    events = reader.read_events_batch(
        list(range(reader.event_count)),
        ["timestamp", "process_name", "pid", "operation", "path", "result", "detail_text"], 3600,
    )
    for row, e in zip(rows[1:], events):
        assert re.fullmatch(r"1?\d:\d\d:\d\d\.\d{7} [AP]M", row[0]), row[0]
        assert row == [time_of_day(e["timestamp"]), e["process_name"], str(e["pid"]), e["operation"], e["path"],
                       e["result"], e["detail_text"]]


@pytest.mark.parametrize(
    "where",
    [
        [("operation", "regex", "^(CreateFile|ReadFile|RegOpenKey)$")],
        [("result", "regex", "^(?!SUCCESS$)"), ("duration", ">=", "0.00001")],
        [("path", "regex", "(?i)\\.dll$")],
        [("detail", "regex", "Desired Access"), ("tid", ">=", "1000")],
    ],
    ids=["operation", "result-duration", "path", "detail-tid"],
)
def test_where_and_stats_agree_with_the_module(capture, where):
    path, reader = capture
    tree = {"AND": [list(c) for c in where]} if len(where) > 1 else list(where[0])
    args = [a for c in where for a in ("--where", *c)]
    expected = reader.filter_events(tree, 0)
    out = ok("events", path, "--format", "jsonl", "-f", "event_index,operation", *args)
    assert [e["event_index"] for e in jsonl(out)] == expected
    stats = json.loads(ok("stats", path, "--format", "json", "--top", 3, *args))
    assert stats["events"] == len(expected)
    operations = Counter(e["operation"] for e in jsonl(out))
    assert [(r["operation"], r["count"]) for r in stats["operations"]] == operations.most_common(3)
