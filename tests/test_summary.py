"""Summaries per file, key, endpoint pair and process, against figures counted
from the projected events in Python."""

from __future__ import annotations

from collections import defaultdict
from decimal import Decimal

import pyarrow as pa
import pytest

import tavik
from tavik.demo import write_demo_log
from tavik.summary import events_table, summarize
from conftest import real_captures
from tavik.testing.filter_logs import write_mix_log
from timetext import EPOCH, timestamp_text

CAPTURES = [p.values[0] for p in real_captures() if p.values[0] is not None]


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    d = tmp_path_factory.mktemp("summary")
    paths = [write_demo_log(d / "demo.pml"), write_mix_log(d / "mix.pml", 500, time_step=12345)] + CAPTURES
    opened = {p.name: tavik.open_log(p) for p in paths}
    yield opened
    for log in opened.values():
        log.close()


def projected(log, where, tz):
    fields = ["process_index", "event_class", "operation", "result", "path", "duration", "timestamp", "detail"]
    return [e for batch in tavik.iter_event_batches(log, fields, where, tz) for e in batch]


def moved(e):
    """The bytes a read, write, send or receive moved: its length when it succeeded, else none."""
    d = e["detail"]
    return int(d.get("Length", 0)) if isinstance(d, dict) and e["result"] == "SUCCESS" else 0


def seconds(text):
    return Decimal(text)


def expected_rows(log, kind, where, tz):
    events = projected(log, where, tz)
    klass = {"files": "File System", "registry": "Registry", "network": "Network", "processes": None}[kind]
    if klass:
        events = [e for e in events if e["event_class"] == klass]
    key = "process_index" if kind == "processes" else "path"
    groups = defaultdict(list)
    for e in events:
        groups[e[key]].append(e)
    rows = {}
    for k, evs in groups.items():
        ops = [e["operation"] for e in evs]
        row = {"events": len(evs), "first_time": min(e["timestamp"] for e in evs),
               "last_time": max(e["timestamp"] for e in evs)}
        if kind == "files":
            row.update(opens=ops.count("CreateFile"), closes=ops.count("CloseFile"), reads=ops.count("ReadFile"),
                       writes=ops.count("WriteFile"),
                       bytes_read=sum(moved(e) for e in evs if e["operation"] == "ReadFile"),
                       bytes_written=sum(moved(e) for e in evs if e["operation"] == "WriteFile"),
                       duration=sum((seconds(e["duration"]) for e in evs), Decimal(0)))
            row["other"] = len(evs) - row["opens"] - row["closes"] - row["reads"] - row["writes"]
        elif kind == "registry":
            row.update(opens=sum(o in ("RegOpenKey", "RegCreateKey") for o in ops), closes=ops.count("RegCloseKey"),
                       reads=sum(o.startswith(("RegQuery", "RegEnum")) for o in ops),
                       writes=sum(o.startswith(("RegSet", "RegDelete")) or o == "RegRenameKey" for o in ops),
                       duration=sum((seconds(e["duration"]) for e in evs), Decimal(0)))
            row["other"] = len(evs) - row["opens"] - row["closes"] - row["reads"] - row["writes"]
        elif kind == "network":
            row.update(sends=sum(o.endswith(" Send") for o in ops), receives=sum(o.endswith(" Receive") for o in ops),
                       bytes_sent=sum(moved(e) for e in evs if e["operation"].endswith(" Send")),
                       bytes_received=sum(moved(e) for e in evs if e["operation"].endswith(" Receive")))
            row["other"] = len(evs) - row["sends"] - row["receives"]
        else:
            by_class = defaultdict(set)
            for e in evs:
                if e["path"]:
                    by_class[e["event_class"]].add(e["path"])
            row.update({name: sum(e["event_class"] == c for e in evs) for name, c in [
                ("process_events", "Process"), ("registry_events", "Registry"), ("file_events", "File System"),
                ("profiling_events", "Profiling"), ("network_events", "Network")]})
            row.update(files=len(by_class["File System"]), keys=len(by_class["Registry"]),
                       endpoints=len(by_class["Network"]))
        rows[k] = row
    return rows


def normalised(rows, kind):
    key = "process_index" if kind == "processes" else "path"
    out = {}
    for r in rows:
        r = dict(r)
        if "duration" in r:
            r["duration"] = Decimal(r["duration"])
        for extra in ("process_name", "pid", "start_time", "end_time"):
            r.pop(extra, None)
        out[r.pop(key)] = r
    return out


WHERES = [
    None,
    ["process_name", "regex", "^(notepad|powershell|svchost|explorer)"],
    {"NOT": ["result", "regex", "^SUCCESS$"]},
]


@pytest.mark.parametrize("kind", ["files", "registry", "network", "processes"])
@pytest.mark.parametrize("where", WHERES, ids=["all", "some-processes", "not-success"])
def test_summary_figures_equal_counts_from_projected_events(logs, kind, where):
    for name, log in logs.items():
        tz = 3600
        got = normalised(summarize(log, kind, where, tz=tz), kind)
        assert got == expected_rows(log, kind, where, tz), name


def test_rows_come_most_events_first_and_top_keeps_the_first(logs):
    log = logs["demo.pml"]
    rows = summarize(log, "files")
    assert [r["events"] for r in rows] == sorted((r["events"] for r in rows), reverse=True)
    assert summarize(log, "files", top=1) == rows[:1]
    assert summarize(log, "files", ["pid", "==", 1]) == []


def test_processes_rows_carry_the_process_table(logs):
    log = logs["demo.pml"]
    [row] = summarize(log, "processes", ["pid", "==", 5012])
    p = next(p for p in log.processes(0) if p["pid"] == 5012)
    assert (row["process_name"], row["start_time"], row["end_time"]) == ("notepad.exe", p["start_time"], p["end_time"])


def test_unknown_summary_is_refused(logs):
    with pytest.raises(ValueError, match=r"Unknown summary: 'keys' \(valid: files, registry, network, processes\)"):
        summarize(logs["demo.pml"], "keys")


def test_events_table_has_the_columnar_types(logs):
    log = logs["mix.pml"]
    fields = ["timestamp", "duration", "pid", "path", "detail"]
    table = events_table(log, fields, ["event_class", "==", "Network"], tz=-18000)
    assert table.column_names == ["event_index", *fields]
    assert table.schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")
    assert table.schema.field("duration").type == pa.duration("ns")
    first = log.read_events_batch([table.column("event_index")[0].as_py()], ["timestamp"], 0)[0]["timestamp"]
    assert timestamp_text(table.column("timestamp")[0].value // 100 + EPOCH, 0) == first
    assert table.num_rows == len(log.filter_events(["event_class", "==", "Network"], 0))
    assert events_table(log, fields, ["pid", "==", 1]).num_rows == 0


SUCCESS, END_OF_FILE, ACCESS_DENIED, PENDING = 0, 0xC0000011, 0xC0000022, 0x103


def _transfers_log(make_log, kind, transfers):
    from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_NETWORK, PmlWriter
    from tavik.testing import details_fs as fs
    from tavik.testing import details_network as net

    w = PmlWriter()
    w.add_process(process_index=1, pid=7, process_name="app.exe")
    for operation, result, length in transfers:
        if kind == "files":
            op = {"read": fs.OP_READ_FILE, "write": fs.OP_WRITE_FILE}[operation]
            w.add_event(event_class=EVENT_CLASS_FILE_SYSTEM, operation=op, result=result,
                        details=fs.fs_detail(True, io=fs.read_write_io(True, length=length), path="C:\\a.bin"))
        else:
            op = {"read": net.OP_RECEIVE, "write": net.OP_SEND}[operation]
            w.add_event(event_class=EVENT_CLASS_NETWORK, operation=op, result=result,
                        details=net.network(length=length))
    return make_log(w)


@pytest.mark.parametrize("kind, keys", [("files", ("bytes_read", "bytes_written")),
                                        ("network", ("bytes_received", "bytes_sent"))])
@pytest.mark.parametrize("transfers, moved", [
    ([("read", SUCCESS, 100), ("read", END_OF_FILE, 4096), ("read", ACCESS_DENIED, 512)], (100, 0)),
    ([("write", SUCCESS, 7), ("write", ACCESS_DENIED, 50), ("write", PENDING, 9)], (0, 7)),
    ([("read", END_OF_FILE, 4096), ("write", ACCESS_DENIED, 1)], (0, 0)),
    ([("read", SUCCESS, 1), ("read", SUCCESS, 2), ("write", SUCCESS, 4)], (3, 4)),
], ids=["failed-reads", "failed-writes", "nothing-moved", "all-succeed"])
def test_bytes_are_those_of_transfers_that_succeeded(make_log, kind, keys, transfers, moved):
    with tavik.open_log(_transfers_log(make_log, kind, transfers)) as log:
        [row] = summarize(log, kind)
    assert row["events"] == len(transfers)
    assert (row[keys[0]], row[keys[1]]) == moved
