"""`--where` / `--exclude` with the capture tool's relations, run as a user runs them."""

from __future__ import annotations

import json

import pytest

from tavik import rules_to_tree
from test_cli import jsonl, ok

_tavik_core = pytest.importorskip("_tavik_core")


def indices(out: str) -> list[int]:
    return [e["event_index"] for e in jsonl(out)]


@pytest.mark.parametrize(
    "where, exclude",
    [
        ([("path", "begins with", "c:\\users")], []),
        ([("path", "begins with", "C:\\Users"), ("result", "is not", "SUCCESS")], []),
        ([("path", "ends with", ".TXT"), ("path", "contains", "powershell")], []),
        ([("process_name", "is", "notepad.exe")], [("operation", "is", "ReadFile")]),
        ([], [("process_name", "is", "svchost.exe"), ("event_class", "is", "Process")]),
        ([("path", "excludes", "\\"), ("event_class", "==", "Process")], []),
        ([("pid", "more than", "3120"), ("pid", "less than", "7344")], []),
        ([("Operation", "regex", "^Reg(Open|Close)")], [("result", "is", "name not found")]),
        ([("duration", ">=", "0.00004"), ("tid", "!=", "0")], []),
    ],
)
def test_where_and_exclude_with_relations(demo_log, demo_reader, where, exclude):
    args = [a for w in where for a in ("-w", *w)] + [a for x in exclude for a in ("-x", *x)]
    out = ok("events", demo_log, "--format", "jsonl", "-f", "event_index", *args)
    rules = [(*w, "include") for w in where] + [(*x, "exclude") for x in exclude]
    expected = demo_reader.filter_events(rules_to_tree(rules), 0)
    assert indices(out) == expected
    assert expected  # each case selects something, so an empty result is a fault
    stats = json.loads(ok("stats", demo_log, "--format", "json", *args))
    assert stats["events"] == len(expected)


@pytest.mark.parametrize("tz", ["0", "+01:00", "-05:00"])
def test_one_instant_in_three_zones_gives_the_same_events(demo_log, tz):
    # 2024-03-14T09:26:53.5569 UTC is event 21
    forms = ["2024-03-14T09:26:53.5569Z", "2024-03-14T11:26:53.5569+02:00", "2024-03-14T04:26:53.5569-05:00"]
    results = [indices(ok("events", demo_log, "--format", "jsonl", "-f", "event_index", "--tz", tz,
                          "-w", "timestamp", ">=", t)) for t in forms]
    assert results[0] == list(range(21, 31))
    assert results[1] == results[0] and results[2] == results[0]


def test_strict_bounds_and_time_of_day_in_the_zone(demo_log):
    # Local (UTC+01:00) time of day on the log's first day; "<" and ">" are strict.
    out = ok("events", demo_log, "--format", "jsonl", "-f", "event_index", "--tz", "+01:00",
             "-w", "time", ">", "10:26:53.5569", "-w", "time", "<", "10:26:53.6939")
    assert indices(out) == [22, 23, 24]
    out = ok("events", demo_log, "--format", "jsonl", "-f", "event_index", "-w", "time", ">=", "2024-03-14 09:27")
    assert indices(out) == []


def test_filter_tree_times_with_a_zone(demo_log):
    tree = json.dumps(["timestamp", ">=", "2024-03-14T11:26:53.5569+02:00"])
    out = ok("events", demo_log, "--format", "jsonl", "-f", "event_index", "--tz", "-05:00", "--filter", tree)
    assert indices(out) == list(range(21, 31))
