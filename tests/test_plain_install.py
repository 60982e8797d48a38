"""`tavik sql` and `tavik export` of several logs as a plain install runs them.

A plain install (the README's install command) has neither pandas nor
numpy, and without pandas pyarrow cannot turn a time of 100-ns ticks into a
Python object. Each command here runs in a subprocess that cannot import
either (a sitecustomize hides them), on logs whose times fall between
microseconds; the answers are compared with the times the module reads.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tavik
from tavik.dataset import expand_logs
from tavik.testing.filter_logs import write_mix_log
from test_cli import _subprocess_env

HIDE = """\
import sys


class _Hidden:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("pandas", "numpy"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, _Hidden())
"""


@pytest.fixture(scope="module")
def plain_env(tmp_path_factory) -> dict[str, str]:
    """The environment of a subprocess that cannot import pandas or numpy."""
    folder = tmp_path_factory.mktemp("plain")
    (folder / "sitecustomize.py").write_text(HIDE)
    env = _subprocess_env()
    env["PYTHONPATH"] = os.pathsep.join([str(folder), env["PYTHONPATH"]])
    proc = subprocess.run([sys.executable, "-c", "import pandas"], env=env, capture_output=True, text=True)
    assert "No module named 'pandas'" in proc.stderr  # else these tests would prove nothing
    return env


def plain_tavik(env: dict[str, str], *args: object, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    proc = subprocess.run([sys.executable, "-m", "tavik", *map(str, args)], env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=timeout)
    assert "Traceback" not in proc.stderr, proc.stderr
    return proc


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    """a: 64-bit, 3,000 events 300 ns apart; b: 32-bit, 1,000 events 700 ns apart; bad: unsupported version."""
    folder = tmp_path_factory.mktemp("logs")
    write_mix_log(folder / "a.pml", 3000, time_step=3)
    write_mix_log(folder / "b.pml", 1000, is_64bit=False, time_step=7)
    damaged = bytearray((folder / "b.pml").read_bytes())
    damaged[4] = 7  # the format version
    (folder / "bad.pml").write_bytes(bytes(damaged))
    return folder


def iso(log, index: int) -> str:
    """The time of an event as the module writes it (7 digits), as sql writes it (9 digits and the zone)."""
    with tavik.open_log(log) as reader:
        index %= reader.event_count
        return reader.read_events_batch([index], ["timestamp"], 0)[0]["timestamp"] + "00+00:00"


def ns(log, index: int) -> int:
    with tavik.open_log(log) as reader:
        index %= reader.event_count
        return tavik.to_arrow(reader, ["timestamp"], indices=[index]).column("timestamp").cast(pa.int64())[0].as_py()


def jsonl(proc: subprocess.CompletedProcess[str]) -> list[dict]:
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.fixture(scope="module")
def dataset(logs, plain_env, tmp_path_factory):
    out = tmp_path_factory.mktemp("dataset") / "out"
    proc = plain_tavik(plain_env, "export", logs / "a.pml", logs / "b.pml", out, "--events-per-file", 1200)
    assert proc.returncode == 0, proc.stderr
    return out


@pytest.mark.parametrize("sources, query, expected", [
    (["a.pml"], "SELECT count(*) AS n FROM events", lambda d: [{"n": 3000}]),  # the captures table is made too
    (["a.pml"], "SELECT first_time, last_time FROM captures",
     lambda d: [{"first_time": iso(d / "a.pml", 0), "last_time": iso(d / "a.pml", -1)}]),
    (["a.pml"], "SELECT timestamp FROM events WHERE event_index IN (1, 2999) ORDER BY 1",
     lambda d: [{"timestamp": iso(d / "a.pml", 1)}, {"timestamp": iso(d / "a.pml", 2999)}]),
    (["a.pml", "b.pml"], "SELECT max(timestamp) AS t FROM events GROUP BY capture ORDER BY 1",
     lambda d: sorted([{"t": iso(d / "a.pml", -1)}, {"t": iso(d / "b.pml", -1)}], key=lambda r: r["t"])),
    (["a.pml", "b.pml"], "SELECT last_time FROM captures ORDER BY capture",
     lambda d: [{"last_time": iso(d / "a.pml", -1)}, {"last_time": iso(d / "b.pml", -1)}]),
    ("dataset", "SELECT count(*) AS n, max(timestamp) AS t FROM events",
     lambda d: [{"n": 4000, "t": max(iso(d / "a.pml", -1), iso(d / "b.pml", -1))}]),
    ("dataset", "SELECT first_time FROM captures ORDER BY capture",
     lambda d: [{"first_time": iso(d / "a.pml", 0)}, {"first_time": iso(d / "b.pml", 0)}]),
], ids=["one-log-count", "one-log-captures", "one-log-events", "logs-events", "logs-captures", "dataset-events",
        "dataset-captures"])
def test_sql_gives_times_to_the_100_ns_without_pandas(logs, plain_env, request, sources, query, expected):
    paths = [request.getfixturevalue("dataset")] if sources == "dataset" else [logs / s for s in sources]
    assert jsonl(plain_tavik(plain_env, "sql", *paths, query, "--format", "jsonl")) == expected(logs)


@pytest.mark.parametrize("fmt", ["table", "csv", "jsonl"])
def test_sql_writes_times_inside_lists_and_structs_in_every_format(logs, plain_env, fmt):
    query = ("SELECT list(timestamp ORDER BY event_index) AS times, {'first': min(timestamp)} AS s, "
             "max(duration) AS d FROM events")
    proc = plain_tavik(plain_env, "sql", logs / "a.pml", query, "--format", fmt)
    assert proc.returncode == 0, proc.stderr
    if fmt == "jsonl":
        [row] = jsonl(proc)
        assert len(row["times"]) == 3000 and row["times"][1] != row["times"][0]


def test_export_of_several_logs_marks_each_capture_with_its_exact_times(logs, dataset, plain_env):
    markers = pq.read_table(dataset / "captures")
    rows = {os.path.basename(c): i for i, c in enumerate(markers.column("capture").to_pylist())}
    assert sorted(rows) == ["a.pml", "b.pml"]
    for name, i in rows.items():
        assert markers.column("first_time").cast(pa.int64())[i].as_py() == ns(logs / name, 0)
        assert markers.column("last_time").cast(pa.int64())[i].as_py() == ns(logs / name, -1)
    assert len(list((dataset / "processes").iterdir())) == 2
    # A second run reads the marks back and keeps both captures.
    proc = plain_tavik(plain_env, "export", logs / "a.pml", logs / "b.pml", dataset, "--events-per-file", 1200)
    assert proc.returncode == 0 and "2 already complete" in proc.stderr, proc.stderr


def complete_or_absent(out) -> None:
    """Every capture in `out` has its mark and all its events files; nothing else is left, no temporary file."""
    assert not [p for p in out.rglob("*") if p.name.startswith(".")]
    marked = {m.stem: pq.read_table(m, columns=["files"]).column("files")[0].as_py()
              for m in (out / "captures").glob("*.parquet")}
    assert {p.stem for p in (out / "processes").iterdir()} == set(marked)
    assert sorted(p.name for p in (out / "events").iterdir()) == sorted(f for files in marked.values() for f in files)


STOP_ON_TOTAL = """\
import sys
from tavik.cli.many import ExportPlan, export_dataset

def fail(total):
    raise RuntimeError("stopped by the test")

*logs, out = sys.argv[1:]
plan = ExportPlan(logs, out, ["event_index", "timestamp"], jobs=2, events_per_file=2000, on_total=fail)
try:
    export_dataset(plan)
except RuntimeError as exc:
    print(exc)
"""


@pytest.mark.parametrize("ending", ["success", "error", "interrupt"])
def test_every_end_of_an_export_shuts_its_pool_down(logs, plain_env, tmp_path, ending):
    """With a damaged log among the inputs the export ends in time, leaving only complete captures."""
    big = tmp_path / "big.pml"
    write_mix_log(big, 200_000, time_step=3)
    inputs = [logs / "a.pml", logs / "bad.pml", big, logs / "b.pml"]
    out = tmp_path / "out"
    if ending == "error":  # the parent fails while the workers have pieces queued and running
        args = [sys.executable, "-c", STOP_ON_TOTAL, *inputs, out]
    else:
        args = [sys.executable, "-m", "tavik", "export", *inputs, out, "--jobs", "2", "--events-per-file", 2000]
    started = time.monotonic()
    proc = subprocess.Popen(list(map(str, args)), env=plain_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    if ending == "interrupt":
        while time.monotonic() - started < 60 and not any((out / "events").glob(f"{big.stem}-*")):
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
    try:
        stdout, stderr = proc.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"the export ({ending}) did not end within 90 s")
    assert "Traceback" not in stderr and "Warning" not in stderr, stderr  # e.g. leaked semaphores
    if ending == "success":
        assert proc.returncode == 1 and "bad.pml" in stderr and "exported 3 log(s)" in stderr
        assert len(list((out / "captures").iterdir())) == 3
    elif ending == "error":
        assert proc.returncode == 0 and stdout == "stopped by the test\n", stderr
    elif proc.returncode != 0:  # else the export finished before the interrupt
        assert proc.returncode == 130 and "interrupted" in stderr
    complete_or_absent(out)


INTERRUPT_IN_WAIT = """\
import os, signal, sys
import concurrent.futures._base as base
from tavik.cli import main

acquire = base._AcquireFutures.__enter__

def enter(self):
    # Once, the interrupt arrives while the wait holds the locks of two of its futures.
    if len(self.futures) < 4 or getattr(enter, "done", False):
        return acquire(self)
    enter.done = True
    for number, future in enumerate(self.futures):
        if number == 2:
            os.kill(os.getpid(), signal.SIGINT)
        future._condition.acquire()

base._AcquireFutures.__enter__ = enter
sys.exit(main(sys.argv[1:]))
"""


def test_an_interrupt_inside_the_pools_wait_ends_the_export(plain_env, tmp_path):
    logs = [write_mix_log(tmp_path / f"{name}.pml", 20_000, time_step=3) for name in ("a", "b")]
    out = tmp_path / "out"
    args = [sys.executable, "-c", INTERRUPT_IN_WAIT, "export", *logs, out, "--jobs", "2", "--events-per-file", 2000]
    try:
        proc = subprocess.run(list(map(str, args)), env=plain_env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the export did not end within 60 s of its interrupt")
    assert proc.returncode == 130 and proc.stderr.strip() == "tavik: interrupted", proc.stderr
    complete_or_absent(out)

def test_a_log_named_twice_is_exported_once(logs, plain_env, tmp_path):
    link = tmp_path / "link.pml"
    link.symlink_to(logs / "a.pml")
    names = [str(logs / "a.pml"), str(logs / "." / "a.pml"), str(link), str(logs / "a.pml")]
    assert expand_logs(names) == ([names[0]], [])
    assert expand_logs([str(logs / "*.pml"), str(logs / "a.pml")])[0] == [str(logs / n) for n in
                                                                           ("a.pml", "b.pml", "bad.pml")]
    proc = plain_tavik(plain_env, "export", *names, tmp_path / "out")
    assert proc.returncode == 0 and "exported 1 log(s)" in proc.stderr, proc.stderr
    assert pq.read_table(tmp_path / "out" / "events").num_rows == 3000
    complete_or_absent(tmp_path / "out")


def test_diff_reads_its_detail_members_without_numpy(logs, plain_env):
    # The members of a CreateFile's detail are read for the events chosen by
    # an Arrow column of indices, which must not go through NumPy.
    rows = jsonl(plain_tavik(plain_env, "diff", logs / "a.pml", logs / "b.pml", "--format", "jsonl"))
    assert rows and {"change", "operation", "count_a", "count_b"} <= set(rows[0])
