"""`tavik export` and `tavik sql` over a folder of logs, run as a user runs them.

The folder holds logs of different sizes and pointer widths, an empty one
and one whose header names an unsupported version. Datasets are read back
with pyarrow and compared with exports of each log alone; counts from sql
are compared with `count_events` on each log.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tavik
from tavik.testing import PmlWriter
from tavik.testing.filter_logs import write_mix_log
from test_cli import _subprocess_env, run_tavik

EVENTS_PER_FILE = 2500
TREE = ["process_name", "regex", "^(svchost|chrome)"]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """a: 64-bit, 3,000 events; b: 32-bit, 7,000 (three files); c: no event; bad: unsupported version."""
    root = tmp_path_factory.mktemp("fleet")
    logs = root / "logs"
    logs.mkdir()
    write_mix_log(logs / "a.pml", 3000)
    write_mix_log(logs / "b.pml", 7000, is_64bit=False)
    write_mix_log(logs / "c.pml", 0)
    damaged = bytearray((logs / "a.pml").read_bytes())
    damaged[4] = 7  # the format version
    (logs / "bad.pml").write_bytes(bytes(damaged))
    return root


GOOD = ["a.pml", "b.pml", "c.pml"]


def export(folder, out, *args):
    return run_tavik("export", str(folder / "logs" / "*.pml"), out, "--events-per-file", EVENTS_PER_FILE, *args)


def dataset_events(out) -> dict[str, list[dict]]:
    """The events of each capture of a dataset (by the log's file name), in event order."""
    by_capture: dict[str, list[dict]] = {}
    for f in sorted((out / "events").glob("*.parquet")):
        for row in pq.read_table(f).to_pylist():
            by_capture.setdefault(os.path.basename(row.pop("capture")), []).append(row)
    return {k: sorted(v, key=lambda r: r["event_index"]) for k, v in by_capture.items()}


RULES = ("-w", "process_name", "regex", "^(svchost|chrome)", "-x", "operation", "is", "RegOpenKey")


@pytest.fixture(scope="module")
def alone(folder):
    """Each good log exported alone to Parquet with the given options, read back as rows."""
    made: dict[tuple, dict[str, list[dict]]] = {}

    def rows(*args: str) -> dict[str, list[dict]]:
        if args not in made:
            made[args] = {}
            for name in GOOD:
                target = folder / f"{name}.{len(made)}.parquet"
                proc = run_tavik("export", folder / "logs" / name, target, *args)
                assert proc.returncode == 0, proc.stderr
                made[args][name] = pq.read_table(target).to_pylist()
        return made[args]

    return rows


@pytest.mark.parametrize("jobs, rules", [(1, ()), (2, ()), (2, RULES)], ids=["1-job", "2-jobs", "2-jobs-rules"])
def test_dataset_matches_each_log_exported_alone(folder, alone, tmp_path, jobs, rules):
    out = tmp_path / "out"
    proc = export(folder, out, "--jobs", jobs, *rules)
    assert proc.returncode == 1
    assert "bad.pml" in proc.stderr and "not supported" in proc.stderr
    assert "a.pml" not in proc.stderr.replace("bad.pml", "")
    events = dataset_events(out)
    assert sorted(events) == ["a.pml", "b.pml"]  # c has no event
    want = alone(*rules)
    for name in GOOD:
        assert events.get(name, []) == want[name], name
    assert all(want[name] for name in GOOD[:2])
    if rules:
        assert all(len(want[name]) < 3000 for name in GOOD[:2])
        return
    # b's 7,000 events are cut in files of 2,500; every file holds one capture.
    assert len(list((out / "events").glob("b-*.parquet"))) == 3
    assert not [p for p in out.rglob("*") if p.name.startswith(".")]  # no temporary file left

    captures = {os.path.basename(r["capture"]): r for r in pq.read_table(out / "captures").to_pylist()}
    assert sorted(captures) == GOOD
    for name in GOOD:
        with tavik.open_log(folder / "logs" / name) as reader:
            row = captures[name]
            assert row["event_count"] == row["events_written"] == reader.event_count
            assert json.loads(row["system_details"]) == reader.system_details()
            if reader.event_count:
                first, last = reader.read_events_batch([0, reader.event_count - 1], ["timestamp"], 0)
                assert row["first_time"].isoformat().startswith(first["timestamp"][:19])
                assert row["last_time"].isoformat().startswith(last["timestamp"][:19])
            else:
                assert row["first_time"] is None and row["last_time"] is None
            processes = pq.read_table(next((out / "processes").glob(name[:-4] + "-*.parquet"))).to_pylist()
            assert [p["pid"] for p in processes] == [p["pid"] for p in reader.processes(0)]


def test_rerun_keeps_complete_captures_and_redoes_the_rest(folder, tmp_path):
    out = tmp_path / "out"
    assert export(folder, out, "--jobs", 2).returncode == 1
    stamps = {p.name: p.stat().st_mtime_ns for p in (out / "events").iterdir()}

    # An interrupted run of b: its mark gone, one events file renamed, a temporary file left behind.
    marker = next((out / "captures").glob("b-*.parquet"))
    marker.unlink()
    b_file = next((out / "events").glob("b-*.00000.parquet"))
    (out / "events" / f".{b_file.name}.x1.tmp").write_bytes(b"partial")

    proc = export(folder, out, "--jobs", 2)
    assert proc.returncode == 1 and "2 already complete" in proc.stderr
    after = {p.name: p.stat().st_mtime_ns for p in (out / "events").iterdir()}
    assert sorted(after) == sorted(stamps)  # the temporary file is gone
    for name, stamp in stamps.items():
        assert (after[name] == stamp) == (not name.startswith("b-")), name
    assert marker.exists()

    # Other options make the captures incomplete; --overwrite redoes them all.
    proc = export(folder, out, "--fields", "pid,operation")
    assert "0 already complete" in proc.stderr
    assert pq.read_table(b_file).column_names == ["capture", "event_index", "pid", "operation"]
    proc = export(folder, out, "--fields", "pid,operation", "--overwrite")
    assert "exported 3 log(s)" in proc.stderr and "0 already complete" in proc.stderr


def test_a_run_where_every_log_is_damaged(folder, tmp_path):
    proc = run_tavik("export", folder / "logs" / "bad.pml", folder / "logs" / "nothere.pml", tmp_path / "out")
    assert proc.returncode == 1
    assert "bad.pml" in proc.stderr and "nothere.pml" in proc.stderr
    assert not list((tmp_path / "out" / "events").iterdir())


@pytest.mark.parametrize("args, status, message", [
    (["--format", "csv"], 2, "Parquet dataset"),
    (["--fields", "nosuchfield"], 2, "nosuchfield"),
    (["-w", "pid", "~", "4"], 1, "~"),
])
def test_dataset_option_errors_come_before_any_work(folder, tmp_path, args, status, message):
    proc = export(folder, tmp_path / "out", *args)
    assert proc.returncode == status
    assert message in proc.stderr and "bad.pml" not in proc.stderr
    assert not (tmp_path / "out" / "captures").exists() or not list((tmp_path / "out" / "captures").iterdir())


@pytest.fixture(scope="module")
def dataset(folder):
    out = folder / "dataset"
    assert export(folder, out, "--fields", "all").returncode == 1
    return out


def expected_counts(folder) -> dict[str, int]:
    counts = {}
    for name in GOOD:
        with tavik.open_log(folder / "logs" / name) as reader:
            counts[name] = tavik.count_events(reader, TREE)
    return counts


@pytest.mark.parametrize("source", ["glob", "list", "dataset"])
def test_sql_over_logs_and_dataset_agree_with_filter_counts(folder, dataset, source):
    sources = {"glob": [folder / "logs" / "*.pml"], "list": [folder / "logs" / n for n in GOOD + ["bad.pml"]],
               "dataset": [dataset]}[source]
    query = ("SELECT c.capture, c.event_count, count(e.event_index) AS n FROM captures c "
             "LEFT JOIN events e ON e.capture = c.capture AND regexp_matches(e.process_name, '^(svchost|chrome)') "
             "GROUP BY 1, 2 ORDER BY 1")
    proc = run_tavik("sql", *sources, query, "--format", "jsonl")
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    assert {os.path.basename(r["capture"]): r["n"] for r in rows} == expected_counts(folder)
    # The damaged log is named and left out, except from a dataset, which never held it.
    assert proc.returncode == (0 if source == "dataset" else 1), proc.stderr
    assert ("bad.pml" in proc.stderr) == (source != "dataset")
    processes = run_tavik("sql", *sources, "SELECT capture, count(*) AS n FROM processes GROUP BY 1",
                          "--format", "jsonl")
    assert sorted(json.loads(line)["n"] for line in processes.stdout.splitlines()) == [7, 7, 7]


def test_sql_over_a_dataset_reads_only_complete_captures(folder, dataset, tmp_path):
    partial = tmp_path / "partial"
    shutil.copytree(dataset, partial)
    next((partial / "captures").glob("a-*.parquet")).unlink()
    proc = run_tavik("sql", partial, "SELECT DISTINCT capture FROM events", "--format", "jsonl")
    assert proc.returncode == 0, proc.stderr
    assert [os.path.basename(json.loads(line)["capture"]) for line in proc.stdout.splitlines()] == ["b.pml"]


def test_sql_single_log_has_a_captures_table(folder):
    proc = run_tavik("sql", folder / "logs" / "b.pml", "SELECT event_count, computer_name FROM captures",
                     "--format", "jsonl")
    assert proc.returncode == 0, proc.stderr
    with tavik.open_log(folder / "logs" / "b.pml") as reader:
        assert json.loads(proc.stdout) == {"event_count": reader.event_count,
                                           "computer_name": reader.system_details()["Computer Name"]}


def test_dataset_schema_types(dataset):
    """Every events file of a dataset has the same schema, with the capture column first."""
    schemas = {pq.read_schema(f).remove_metadata() for f in (dataset / "events").glob("*.parquet")}
    assert len(schemas) == 1
    [schema] = schemas
    assert schema.names[0] == "capture" and schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_export_leaves_no_partial_file_and_a_rerun_completes(tmp_path, signum):
    """An interrupt mid-export: the workers stop, no temporary file stays, no unfinished log is marked complete."""
    logs = tmp_path / "logs"
    logs.mkdir()
    for i in range(3):
        write_mix_log(logs / f"big{i}.pml", 300_000)
    out = tmp_path / "out"
    args = [sys.executable, "-m", "tavik", "export", str(logs / "*.pml"), str(out), "--jobs", "2",
            "--events-per-file", "100000", "--fields", "all"]
    proc = subprocess.Popen(args, env=_subprocess_env(), stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not any((out / "events").glob("*")):  # a piece is being written
        time.sleep(0.005)
    proc.send_signal(signum)
    _, stderr = proc.communicate(timeout=60)
    if proc.returncode == 0:
        pytest.skip("the export finished before the interrupt")
    assert proc.returncode == 128 + signum and "interrupted" in stderr
    assert not [p for p in out.rglob("*") if p.name.startswith(".")]
    for row in pq.read_table(out / "captures").to_pylist() if any((out / "captures").iterdir()) else []:
        assert all((out / "events" / f).is_file() for f in row["files"])

    proc = run_tavik("export", logs / "*.pml", out, "--jobs", "2", "--events-per-file", "100000", "--fields", "all")
    assert proc.returncode == 0, proc.stderr
    assert pq.read_table(out / "events").num_rows == 900_000


def test_unreadable_events_are_counted_per_log(tmp_path):
    w = PmlWriter()
    w.add_process(process_index=1, pid=10)
    for _ in range(4):
        w.add_event(process_index=1)
    image = w.build()
    image.set_event_offset(2, len(image) + 100)  # past the end of the file
    logs = tmp_path / "logs"
    logs.mkdir()
    image.write(logs / "holed.pml")
    write_mix_log(logs / "whole.pml", 100)
    proc = run_tavik("export", logs / "holed.pml", logs / "whole.pml", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr
    assert "holed.pml: skipped 1 unreadable event(s)" in proc.stderr and "whole.pml: skipped" not in proc.stderr
    rows = {os.path.basename(r["capture"]): r for r in pq.read_table(tmp_path / "out" / "captures").to_pylist()}
    assert (rows["holed.pml"]["event_count"], rows["holed.pml"]["events_written"],
            rows["holed.pml"]["unreadable_events"]) == (4, 3, 1)
    assert rows["whole.pml"]["unreadable_events"] == 0
