"""`tavik export`, `tavik sql` and the column-based `tavik events` writers, run as a user runs them.

Exports are read back (pyarrow for Parquet, the csv module, json) and
compared with what `read_events_batch` returns; `events` output is compared
byte for byte with the row writers it replaced.
"""

from __future__ import annotations

import csv
import io
import json
import os
import signal
import subprocess
import sys
import time
from collections import Counter

import pyarrow.parquet as pq
import pytest

import tavik
from tavik.arrow import ALL_FIELDS
from tavik.cli.output import DEFAULT_FIELDS, VIEWER_FIELDS, make_writer, plain_value
from tavik.testing import PmlWriter
from tavik.testing.filter_logs import write_mix_log
from test_arrow import assert_table_equals_rows, family_log
from test_cli import _subprocess_env, ok, ok_bytes, run_tavik

WHERE = ("-w", "process_name", "regex", "^(svchost|chrome)")
WHERE_TREE = ["process_name", "regex", "^(svchost|chrome)"]


@pytest.fixture(scope="module")
def mix_log(tmp_path_factory):
    return family_log(tmp_path_factory.mktemp("mix") / "mix.pml", 3000, True)


@pytest.fixture(scope="module")
def odd_log(tmp_path_factory):
    """A lone surrogate, a pending result, times outside the nanosecond range, n/a
    virtualization, a 32-bit log, and an event whose offset points past the file."""
    w = PmlWriter(is_64bit=False)
    w.add_process(process_index=1, pid=10, virtualized=1, process_name="a\ud800b.exe")
    w.add_process(process_index=2, pid=20, virtualized=7)
    w.add_event(process_index=1, result=0x103, duration=55, stack=[1, 2, 3])
    w.add_event(process_index=2, timestamp=0, duration=2**64 - 1)
    w.add_event(process_index=9, timestamp=2**64 - 1, stack=[2**32 - 1] * 4)
    w.add_event(process_index=2, result=0xC0000022)
    image = w.build()
    image.set_event_offset(3, len(image) + 100)
    path = tmp_path_factory.mktemp("odd") / "odd.pml"
    image.write(path)
    return path


def rows_output(log, fmt, fields, tree=None, tz=0, limit=None) -> bytes:
    """What `tavik events` wrote before it read columns: row batches through the row writers."""
    reader = tavik.open_log(log)
    out = io.StringIO(newline="")
    columns = tavik.to_arrow(reader, fields, indices=[]).column_names  # canonical names
    if "event_index" not in fields:
        columns.remove("event_index")
    writer = make_writer(fmt, out, VIEWER_FIELDS if fmt == "viewer-csv" else columns)
    for batch in tavik.iter_event_batches(reader, fields, tree, tz, limit=limit):
        writer.write(batch)
    writer.close()
    return out.getvalue().encode("utf-8", "backslashreplace")


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "viewer-csv"])
@pytest.mark.parametrize("case", [
    {"fields": DEFAULT_FIELDS},
    {"fields": ALL_FIELDS, "tz": -18000},
    {"fields": ["process_name", "path", "time"], "tree": WHERE_TREE, "limit": 700},
])
def test_events_output_is_unchanged(mix_log, odd_log, fmt, case):
    fields = VIEWER_FIELDS if fmt == "viewer-csv" else case["fields"]
    for log in (mix_log, odd_log):
        args = ["events", log, "--format", fmt, "--tz", str(case.get("tz", 0))]
        if fmt != "viewer-csv":
            args += ["-f", ",".join(fields)]
        if "tree" in case:
            args += list(WHERE)
        if "limit" in case:
            args += ["--limit", str(case["limit"])]
        proc = subprocess.run([sys.executable, "-m", "tavik", *map(str, args)], capture_output=True,
                              env=_subprocess_env(), timeout=120)
        assert proc.returncode == 0, proc.stderr
        expected = rows_output(log, fmt, fields, case.get("tree"), case.get("tz", 0), case.get("limit"))
        # Unreadable events are skipped with the same warning on both paths; the columns differ in nothing else.
        assert proc.stdout == expected


@pytest.mark.parametrize("fields", [DEFAULT_FIELDS, ALL_FIELDS, ["pid", "detail", "detail_text", "path"]])
def test_event_table_from_columns_is_the_row_writers(mix_log, odd_log, fields):
    """The table (not folded) is written from columns; the row writer shows the same lines."""
    from tavik.cli.output import TableWriter

    for log in (mix_log, odd_log):
        reader = tavik.open_log(log)
        columns = list(dict.fromkeys("detail_text" if c == "detail" else c for c in fields))
        out = io.StringIO(newline="")
        writer = TableWriter(out, columns, index_width=len(str(reader.event_count - 1)), width=160)
        for batch in tavik.iter_event_batches(reader, columns, None, 0, on_unreadable=lambda e: None):
            writer.write(batch)
        writer.close()
        proc = subprocess.run([sys.executable, "-m", "tavik", "events", str(log), "-f", ",".join(fields)],
                              capture_output=True, env=_subprocess_env(COLUMNS="160"), timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == out.getvalue().encode("utf-8", "backslashreplace")


def test_events_warn_once_about_unreadable_events(odd_log):
    proc = run_tavik("events", odd_log, "--format", "csv")
    assert proc.returncode == 0
    assert proc.stderr == "tavik: warning: skipped 1 unreadable event(s) (first: event 3 has invalid offset)\n"


def batch_rows(log, fields, tree=None, tz=0):
    reader = tavik.open_log(log)
    indices = reader.filter_events(tree, tz) if tree is not None else list(range(reader.event_count))
    return reader.read_events_batch(indices, fields, tz)


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_export_reads_back_as_the_events(mix_log, tmp_path, fmt):
    out = tmp_path / f"out.{fmt}"
    ok("export", mix_log, out, "--fields", "all", "--tz", "3600", *WHERE)
    rows = batch_rows(mix_log, ALL_FIELDS, WHERE_TREE, 3600)
    assert rows
    # Exports hold the detail as typed JSON: one JSON type per key, its members those of the dict.
    typed = [json.loads(t) for t in tavik.to_arrow(mix_log, ["detail"], WHERE_TREE, tz=3600, detail="typed")
             .column("detail").to_pylist()]
    assert [list(t) for t in typed] == [list(r["detail"]) for r in rows]
    others = [c for c in ALL_FIELDS if c != "detail"]
    if fmt == "parquet":
        table = pq.read_table(out)
        assert table.column_names == ALL_FIELDS
        assert_table_equals_rows(tavik.open_log(mix_log), table, others)  # times stay UTC in Parquet
        assert [json.loads(t) for t in table.column("detail").to_pylist()] == typed
    elif fmt == "csv":
        with open(out, newline="", encoding="utf-8") as f:
            back = list(csv.DictReader(f))
        assert [json.loads(row.pop("detail")) for row in back] == typed
        assert back == [{c: plain_value(c, r[c]) for c in others} for r in rows]
    else:
        with open(out, encoding="utf-8") as f:
            back = [json.loads(line) for line in f]
        assert [e.pop("detail") for e in back] == typed
        assert back == [{c: r[c] for c in others} for r in rows]
    assert not [p for p in tmp_path.iterdir() if p.name != out.name]  # no temporary file left


def test_export_viewer_csv_is_what_events_shows(mix_log, tmp_path):
    out = tmp_path / "viewer.txt"
    ok("export", mix_log, out, "--format", "viewer-csv")
    assert out.read_bytes() == ok_bytes("events", mix_log, "--format", "viewer-csv")


def test_parquet_carries_the_system_details_and_processes(mix_log, tmp_path):
    out = tmp_path / "out.parquet"
    ok("export", mix_log, out)
    reader = tavik.open_log(mix_log)
    meta = pq.read_schema(out).metadata
    assert json.loads(meta[b"tavik.system_details"]) == reader.system_details()
    assert json.loads(meta[b"tavik.processes"]) == reader.processes(0)
    assert pq.read_table(out).column_names == DEFAULT_FIELDS


@pytest.mark.parametrize("args, status, message", [
    (["out.txt"], 2, "Cannot tell the format from"),
    (["out.csv", "-f", "pid,nope"], 2, "Unknown field: 'nope'"),
    (["out.csv", "-w", "pid", "~", "1"], 1, "Unknown relation: '~'"),
    (["out.csv", "--format", "viewer-csv", "-f", "pid"], 2, "--fields cannot be used"),
    (["missing/out.csv"], 1, "Cannot write file: "),
])
def test_export_refusals_leave_no_file(mix_log, tmp_path, monkeypatch, args, status, message):
    monkeypatch.chdir(tmp_path)
    proc = run_tavik("export", mix_log, *args)
    assert proc.returncode == status
    assert proc.stderr.startswith("tavik: error: ") and message in proc.stderr
    assert len(proc.stderr.splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


def test_interrupted_export_leaves_no_partial_file(tmp_path):
    log = write_mix_log(tmp_path / "big.pml", 400_000)
    out = tmp_path / "out" / "big.jsonl"
    out.parent.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "tavik", "export", str(log), str(out), "--fields", "all"],
                            env=_subprocess_env(), stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not list(out.parent.iterdir()) and time.monotonic() < deadline:  # the temporary file appears
        time.sleep(0.005)
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    if proc.returncode == 0:
        pytest.skip("the export finished before the interrupt")
    # An interrupt while the interpreter still imports may end it by the signal itself after the command has
    # reported it; a shell shows both as status 130.
    assert proc.returncode in (130, -signal.SIGINT) and "interrupted" in stderr
    assert list(out.parent.iterdir()) == []


def test_sql_counts_by_operation_agree_with_filter_events(mix_log):
    text = ok("sql", mix_log, "SELECT operation, count(*) AS n FROM events GROUP BY operation ORDER BY n DESC",
              "--format", "jsonl")
    counts = {r["operation"]: r["n"] for r in map(json.loads, text.splitlines())}
    reader = tavik.open_log(mix_log)
    for operation, n in counts.items():
        assert n == len(reader.filter_events(["operation", "regex", f"^{operation}$"], 0))
    assert sum(counts.values()) == reader.event_count


def test_sql_joins_processes_and_modules(mix_log):
    query = ("SELECT p.process_name, count(*) AS n FROM events e JOIN processes p USING (process_index) "
             "GROUP BY 1 ORDER BY 1")
    back = list(csv.DictReader(io.StringIO(ok("sql", mix_log, query, "--format", "csv"))))
    expected = Counter(r["process_name"] for r in batch_rows(mix_log, ["process_name"]) if r["process_name"])
    assert {r["process_name"]: int(r["n"]) for r in back} == dict(expected)
    assert ok("sql", mix_log, "SELECT count(*) AS n FROM modules", "--format", "csv").splitlines()[0] == "n"


def test_sql_detail_is_json(mix_log):
    query = ("SELECT json_extract_string(detail, '$.Desired Access') AS access FROM events "
             "WHERE operation = 'RegOpenKey' LIMIT 1")
    [row] = map(json.loads, ok("sql", mix_log, query, "--format", "jsonl").splitlines())
    [event] = tavik.open_log(mix_log).read_events_batch(
        tavik.open_log(mix_log).filter_events(["operation", "regex", "^RegOpenKey$"], 0)[:1], ["detail"], 0)
    assert row["access"] == event["detail"]["Desired Access"]


@pytest.mark.parametrize("query", ["SELEC 1", "SELECT nope FROM events", "SELECT * FROM nowhere"])
def test_sql_bad_query_is_one_error_line(mix_log, query):
    proc = run_tavik("sql", mix_log, query)
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.startswith("tavik: error: ") and len(proc.stderr.splitlines()) == 1


def test_sql_output_file(mix_log, tmp_path):
    out = tmp_path / "n.csv"
    ok("sql", mix_log, "SELECT count(*) AS n FROM events", "--format", "csv", "-o", out)
    assert out.read_text().splitlines() == ["n", "3000"]
