"""`tavik sql`: the events table a query sees, and how results are written.

Queries run in this process through the command's own functions (one log,
several logs, and with the fallback that fills every column), their JSON
lines compared with the module's columns; one run of the command checks
the table as a user sees it.
"""

from __future__ import annotations

import csv
import io
import json
from collections import Counter

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import tavik
import tavik.cli.query as sql
from tavik.arrow import ALL_FIELDS
from tavik.cli.output import content_widths
from tavik.testing import DEFAULT_TIMESTAMP, PmlWriter, write_log
from test_arrow import family_log
from test_cli import ok
from timetext import timestamp_text

PENDING = 0x103


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    d = tmp_path_factory.mktemp("sql")
    return [family_log(d / "a.pml", 400, True), family_log(d / "b.pml", 150, False)]


@pytest.fixture(params=["scanner", "all-columns"])
def scan(request, monkeypatch):
    """Both ways the events table is registered: filled per scan, or every column (a DuckDB that does not
    call the dataset's scanner)."""
    if request.param == "all-columns":
        monkeypatch.setattr(sql, "_scans_through_scanner", lambda con: False)
    return request.param


def query(logs, text, fmt="jsonl"):
    """The output of `text` over one log (a path) or several (a list of paths)."""
    out = io.StringIO()
    if isinstance(logs, list):
        sql.run_query_many([str(p) for p in logs], text, 0, fmt, out, report=pytest.fail)
    else:
        with tavik.open_log(logs) as reader:
            sql.run_query(reader, text, 0, fmt, out, name=str(logs))
    return out.getvalue()


def rows(logs, text):
    return [json.loads(line) for line in query(logs, text).splitlines()]


def columns_seen(logs, text):
    found = rows(logs, text)
    if "column_name" in found[0]:  # DESCRIBE, SUMMARIZE
        return [r["column_name"] for r in found], None
    if "j" in found[0]:  # to_json of a whole row
        return list(json.loads(found[0]["j"])), len(found)
    return list(found[0]), len(found)


@pytest.mark.parametrize("text", [
    "SELECT * FROM events",
    "SELECT e.* FROM events e",
    "SELECT COLUMNS(*) FROM events",
    "DESCRIBE events",
    "SUMMARIZE events",
    "SELECT to_json(e) AS j FROM events e",
])
@pytest.mark.parametrize("many", [False, True], ids=["one-log", "two-logs"])
def test_every_query_sees_every_column(logs, scan, text, many):
    source = logs if many else logs[0]
    names, count = columns_seen(source, text)
    assert names == (["capture"] if many else []) + ALL_FIELDS
    if count is not None:
        assert count == (550 if many else 400)


def _arrow(log, fields, where=None):
    return tavik.to_arrow(log, fields, where).to_pylist()


def _path_where_pid_4(log):
    return [{"event_index": r["event_index"], "path": r["path"]} for r in _arrow(log, ["path"], ["pid", "==", 4])]


def _open_key_details(log):
    events = _arrow(log, ["operation", "detail"])
    return [{"n": sum(r["operation"] == "RegOpenKey" and "Desired Access" in r["detail"] for r in events)}]


def _failures(log):
    return [{"n": sum(r["result"] != "SUCCESS" for r in _arrow(log, ["result"]))}]


def _processes_of_tid_101(log):
    counts = Counter(r["process_name"] for r in _arrow(log, ["process_name"], ["tid", "==", 101]))
    return [{"process_name": name, "n": n} for name, n in sorted(counts.items())]


# Queries that read a few columns (some only in their filter), with the rows the module's columns give.
FEW_COLUMNS = [
    ("SELECT event_index, path FROM events WHERE pid = 4 ORDER BY 1", _path_where_pid_4),
    ("SELECT count(*) AS n FROM events WHERE operation = 'RegOpenKey' AND detail LIKE '%Desired Access%'",
     _open_key_details),
    ("SELECT count(*) AS n FROM events a JOIN events b USING (event_index) WHERE b.result <> 'SUCCESS'", _failures),
    ("SELECT process_name, count(*) AS n FROM events WHERE tid = 101 GROUP BY 1 ORDER BY 1", _processes_of_tid_101),
]


@pytest.mark.parametrize("text, expected", FEW_COLUMNS, ids=["by-unread-field", "detail", "self-join", "group"])
def test_rows_equal_the_module_columns_whichever_columns_a_query_reads(logs, scan, text, expected):
    assert rows(logs[0], text) == expected(logs[0])


TINY = pa.record_batch({"event_index": [0, 1, 2], "pid": pa.array([4, 8, 4], pa.uint32()),
                        "path": ["a", "b", "pid"]})


@pytest.mark.parametrize("columns, where, filled, selected", [
    (["path"], None, ["path"], [{"path": "a"}, {"path": "b"}, {"path": "pid"}]),
    (["path"], pc.field("pid") == 8, ["pid", "path"], [{"path": "b"}]),
    # a field's name as a value costs that field's filling, nothing else
    (["event_index"], pc.field("path") == "pid", ["event_index", "pid", "path"], [{"event_index": 2}]),
    ([], pc.field("pid") == 4, ["pid"], [{}, {}]),
    (None, None, ["event_index", "pid", "path"], TINY.to_pylist()),
    (["path"], pc.field(1) == 4, ["event_index", "pid", "path"], [{"path": "a"}, {"path": "pid"}]),  # by position
])
def test_a_scan_fills_what_it_reads_and_what_its_filter_tests(columns, where, filled, selected):
    asked = []

    def batches(fields):
        asked.append(fields)
        yield TINY.select(fields)

    events = sql.EventsDataset(TINY.schema, batches, TINY.num_rows)
    got = events.scanner(columns=columns, filter=where).to_reader().read_all()
    assert asked == [filled]
    assert got.to_pylist() == selected
    assert events.count_rows(filter=where) == len(selected)


@pytest.fixture(scope="module")
def timed_log(tmp_path_factory):
    """Durations of 12 µs, 0, 3 s and a pending result (no duration)."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=7, process_name="app.exe")
    for duration, result in [(120, 0), (0, 0), (30_000_000, 0xC0000022), (55, PENDING)]:
        w.add_event(duration=duration, result=result)
    return write_log(tmp_path_factory.mktemp("timed") / "timed.pml", w)


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "table"])
def test_durations_print_as_events_shows_them(timed_log, fmt):
    with tavik.open_log(timed_log) as reader:
        shown = [e["duration"] for e in reader.read_events_batch(list(range(4)), ["duration"], 0)]
    assert shown == ["0.0000120", "0.0000000", "3.0000000", ""]
    text = query(timed_log, "SELECT event_index, duration FROM events ORDER BY 1", fmt)
    if fmt == "csv":
        got = [r["duration"] for r in csv.DictReader(io.StringIO(text))]
    elif fmt == "jsonl":
        got = [r["duration"] or "" for r in map(json.loads, text.splitlines())]
    else:
        got = [(line.split() + [""])[1] for line in text.splitlines()[2:]]
    assert got == shown


@pytest.mark.parametrize("expression, shown", [
    ("duration * 3", "0.0000360"),
    ("-duration", "-0.0000120"),
    ("duration + INTERVAL 2 DAY", "172800.0000120"),
    ("duration + INTERVAL 1 MONTH", "1 month 0.0000120"),
    ("duration + INTERVAL 14 MONTH", "14 months 0.0000120"),
    ("[duration]", ["0.0000120"]),
    ("{'d': duration}", {"d": "0.0000120"}),
])
def test_computed_durations_print_as_durations(timed_log, expression, shown):
    [row] = rows(timed_log, f"SELECT {expression} AS v FROM events WHERE event_index = 0")
    assert row["v"] == shown


def test_timestamps_keep_every_digit(timed_log):
    with tavik.open_log(timed_log) as reader:
        [event] = reader.read_events_batch([0], ["timestamp"], 0)
    [row] = rows(timed_log, "SELECT timestamp, timestamp AT TIME ZONE 'UTC' AS plain FROM events WHERE event_index = 0")
    assert row == {"timestamp": event["timestamp"] + "00+00:00", "plain": event["timestamp"] + "00"}
    assert event["timestamp"] == timestamp_text(DEFAULT_TIMESTAMP, 0)


@pytest.mark.parametrize("natural, whole, total, widths", [
    ([5, 20, 8], [0, 2], 80, [5, 20, 8]),            # everything fits: each column as wide as its content
    ([14, 100, 60], [0], 80, [14, 30, 30]),          # texts share what the number leaves
    ([14, 10, 100], [0], 80, [14, 10, 50]),          # a narrow text keeps its width, the wide one takes the rest
    ([40, 40, 30], [0, 1], 80, [40, 40, 12]),        # numbers are never narrowed: the table runs past the line
    ([40, 40, 5], [0, 1], 80, [40, 40, 5]),
])
def test_columns_are_sized_to_their_content(natural, whole, total, widths):
    assert content_widths(natural, whole, total) == widths


LONG = "C:\\Users\\alice\\AppData\\Local\\Packages\\Microsoft.Windows.Search\\LocalState\\index.dat"


@pytest.mark.parametrize("width", [40, 80, 200])
def test_table_never_cuts_a_number_and_folds_long_texts(width, monkeypatch):
    monkeypatch.setenv("COLUMNS", str(width))
    out = io.StringIO()
    schema = pa.schema([("n", pa.int64()), ("capture", pa.string()), ("f", pa.float64())])
    table = sql.ResultTable(out, schema)
    table.write([(12345678901234, LONG, 0.5)])
    table.write([(123456789012345678, "x", 1.0)])  # wider than its column, in a later batch: runs on
    table.close()
    lines = out.getvalue().splitlines()
    assert "\u2026" not in out.getvalue()
    assert lines[2].split()[0] == "12345678901234" and lines[-1].split()[0] == "123456789012345678"
    start = lines[0].index("capture")
    pieces = [line[start:].split("   ")[0].strip() for line in lines[2:-1]]
    assert "".join(pieces) == LONG
    assert (len(pieces) == 1) == (width >= len(LONG) + 30)


def test_sql_table_on_the_command_line(logs):
    text = ok("sql", logs[0], "SELECT 12345678901234 AS big, capture, event_count FROM captures", COLUMNS="60")
    lines = text.splitlines()
    assert lines[0].split() == ["big", "capture", "event_count"]
    assert lines[2].split()[0] == "12345678901234" and lines[2].split()[-1] == "400"
    start = lines[0].index("capture")
    folded = "".join(line[start:].split("   ")[0].strip() for line in lines[2:])
    assert folded == str(logs[0])
