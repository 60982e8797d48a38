"""filter_events on real captures agrees with the batch projection of the
same events: each filter returns exactly the events whose projected field
satisfies the same condition."""

import re
from pathlib import Path

import pytest

import _tavik_core
from conftest import real_captures


FIELDS = ["pid", "tid", "event_class", "operation", "result", "process_name", "user", "path", "category",
          "detail", "timestamp", "duration"]

# File-system operations whose display name is a sub-operation's; events of
# these operations and network events (TCP/UDP prefix) show a name that
# differs from the operation's own.
SUB_OP_NAMES = {"QueryInformationFile", "SetInformationFile", "QueryVolumeInformation", "SetVolumeInformation",
                "DirectoryControl", "LockUnlockFile", "PlugAndPlay"}


def lit(text):
    """A pattern matching `text` literally (ASCII punctuation escaped)."""
    return "".join("\\" + c if c.isascii() and not c.isalnum() and c not in " _" else c for c in text)


@pytest.fixture(scope="module", params=real_captures())
def capture(request):
    r = _tavik_core.VeskoReaderCore(str(request.param))
    events = r.read_events_batch(list(range(r.event_count)), FIELDS, 0)
    assert events
    return r, events


def where(events, pred):
    return [e["event_index"] for e in events if pred(e)]


def distinct(events, field, limit=12):
    seen = []
    for e in events:
        if e[field] not in seen:
            seen.append(e[field])
    return seen[:limit]


def test_header_and_process_fields(capture):
    r, events = capture
    for field in ("pid", "tid"):
        for value in distinct(events, field):
            assert r.filter_events([field, "==", value], 0) == where(events, lambda e: e[field] == value)
            assert r.filter_events([field, "<=", value], 0) == where(events, lambda e: e[field] <= value)
    for name in distinct(events, "event_class"):
        assert r.filter_events(["event_class", "==", name], 0) == where(events, lambda e: e["event_class"] == name)
    for name in distinct(events, "process_name"):
        got = r.filter_events(["process_name", "regex", "^" + lit(name) + "$"], 0)
        assert got == where(events, lambda e: e["process_name"].lower() == name.lower())
    for user in distinct(events, "user"):
        got = r.filter_events(["user", "regex", lit(user)], 0)
        assert got == where(events, lambda e: user.lower() in e["user"].lower())


def test_operation_and_result_names(capture):
    r, events = capture
    for name in distinct(events, "operation", limit=40):
        # As text (no anchors at the start: never rewritten).
        got = r.filter_events(["operation", "regex", lit(name) + "$"], 0)
        assert got == where(events, lambda e: re.search(re.escape(name) + "$", e["operation"], re.I)), name
        # Anchored: rewritten to numbers where the name is an operation's own.
        if name not in SUB_OP_NAMES and not name.startswith(("TCP ", "UDP ")):
            got = r.filter_events(["operation", "regex", "^" + lit(name) + "$"], 0)
            assert got == where(events, lambda e: e["operation"] == name), name
    for text in distinct(events, "result", limit=40):
        got = r.filter_events(["result", "regex", "^" + lit(text) + "$"], 0)
        assert got == where(events, lambda e: e["result"].lower() == text.lower()), text


def test_paths(capture):
    r, events = capture
    not_network = {"NOT": ["event_class", "==", "Network"]}
    for path in [p for p in distinct(events, "path", limit=40) if p.isascii()]:
        tree = {"AND": [["path", "regex", "^" + lit(path) + "$"], not_network]}
        got = r.filter_events(tree, 0)
        assert got == where(events, lambda e: e["path"].lower() == path.lower() and e["event_class"] != "Network")
    for part in ("system32", "windows", ".dll", "\\", "hklm"):
        got = r.filter_events({"AND": [["path", "regex", lit(part)], not_network]}, 0)
        assert got == where(events, lambda e: part in e["path"].lower() and e["event_class"] != "Network")


def test_categories_where_the_table_decides(capture):
    r, events = capture
    # Events of these operations have a category refined from their details
    # in the projection; filters see the table entry alone.
    refined_ops = ["RegOpenKey", "RegCreateKey", "CreateFile", "FileSystemControl"] + sorted(SUB_OP_NAMES)
    refined = set(r.filter_events({"OR": [["operation", "is", op] for op in refined_ops]}, 0))
    for category in distinct(events, "category") + [""]:
        got = r.filter_events(["category", "regex", "^" + lit(category) + "$"], 0)
        assert [i for i in got if i not in refined] == \
            where(events, lambda e: e["event_index"] not in refined and e["category"] == category)


def test_detail_keys(capture):
    r, events = capture
    keys = []
    for e in events:
        for k in e["detail"]:
            if k not in keys:
                keys.append(k)
    for key in keys[:25]:
        got = r.filter_events(["detail", "regex", '"' + lit(key) + '": '], 0)
        assert got == where(events, lambda e: key in e["detail"]), key


def test_time_window_and_duration(capture):
    r, events = capture
    n = len(events)
    k1, k2 = n // 4, (3 * n) // 4
    t1, t2 = events[k1]["timestamp"], events[k2]["timestamp"]
    window = {"AND": [["timestamp", ">=", t1], ["timestamp", "<=", t2]]}
    assert r.filter_events(window, 0) == list(range(k1, k2 + 1))
    assert r.filter_events(["timestamp", "==", t2], 0) == [k2]
    outside = {"OR": [["timestamp", "<=", t1], ["timestamp", ">=", t2]]}
    assert r.filter_events(outside, 0) == list(range(0, k1 + 1)) + list(range(k2, n))
    for tz in (3600, -18000):
        local = r.read_events_batch([k1], ["timestamp"], tz)[0]["timestamp"]
        assert r.filter_events(["timestamp", "==", local], tz) == [k1]

    timed = [e for e in events if e["duration"] != ""]
    got = set(r.filter_events(["duration", ">=", 0.0001], 0))
    assert [e["event_index"] for e in timed if e["event_index"] in got] == \
        [e["event_index"] for e in timed if round(float(e["duration"]) * 1e7) >= 1000]
