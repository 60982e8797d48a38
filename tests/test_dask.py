"""`tavik.dask.read_pml` on a local cluster of two worker processes."""

from __future__ import annotations

import shutil

import pyarrow.parquet as pq
import pytest

import tavik
from tavik.testing.filter_logs import write_mix_log

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("dask.distributed")
tavik_dask = pytest.importorskip("tavik.dask")

FIELDS = ["timestamp", "pid", "process_name", "operation", "path", "duration", "virtualized", "detail", "stacktrace"]
TREE = ["process_name", "regex", "^(svchost|chrome)"]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    root = tmp_path_factory.mktemp("dask")
    paths = [write_mix_log(root / "a.pml", 2500), write_mix_log(root / "b.pml", 4000, is_64bit=False),
             write_mix_log(root / "c.pml", 0)]
    return [str(p) for p in paths]


def expected(path, where=None):
    """What `to_arrow` reads from one log, as the pandas frame `read_pml` makes of it."""
    table = tavik.to_arrow(path, FIELDS, where)
    frame = tavik_dask._frame(table)
    frame.insert(0, "capture", path)
    return frame


def same_rows(got, want):
    got = got.reset_index(drop=True)
    want = want.reset_index(drop=True).astype(got.dtypes.to_dict())
    assert list(got.columns) == list(want.columns)
    assert got.to_dict("records") == want.to_dict("records")


@pytest.mark.parametrize("where", [None, TREE], ids=["all", "filtered"])
def test_read_pml_matches_to_arrow_per_log(client, logs, where):
    df = tavik_dask.read_pml(logs, FIELDS, where, events_per_partition=1000)
    assert df.npartitions == 3 + 4 + 1
    frame = df.compute()
    for path in logs:
        same_rows(frame[frame["capture"] == path], expected(path, where))


def test_where_runs_on_the_workers(client, logs):
    """Each partition holds only the matching events of its range: the filter ran where it was read."""
    df = tavik_dask.read_pml(logs[:2], ["pid"], TREE, events_per_partition=1000)
    lengths = df.map_partitions(len).compute().tolist()
    want = []
    for path in logs[:2]:
        with tavik.open_log(path) as reader:
            for lo in range(0, reader.event_count, 1000):
                window = {"AND": [TREE, ["event_index", ">=", lo], ["event_index", "<=", lo + 999]]}
                want.append(tavik.count_events(reader, window))
    assert lengths == want
    assert 0 < sum(want) < 6500


def test_a_log_that_cannot_be_opened_is_named(client, logs, tmp_path):
    bad = tmp_path / "bad.pml"
    bad.write_bytes(b"PML_" + bytes(10))
    with pytest.raises(RuntimeError, match="bad.pml"):
        tavik_dask.read_pml([logs[0], str(bad)])
    # A log that goes away between planning and computing is named by the task that reads it.
    moved = tmp_path / "moved.pml"
    shutil.copy(logs[0], moved)
    df = tavik_dask.read_pml([logs[1], str(moved)], ["pid"])
    moved.unlink()
    with pytest.raises(RuntimeError, match="moved.pml"):
        df.compute()


def test_partitions_written_with_to_parquet(client, logs, tmp_path):
    df = tavik_dask.read_pml(logs, ["pid", "timestamp"], events_per_partition=2000)
    df.to_parquet(tmp_path / "out", write_index=False)
    table = pq.read_table(tmp_path / "out")
    assert table.num_rows == 6500
    assert table.group_by("capture").aggregate([("pid", "count")]).sort_by("capture").column(1).to_pylist() == [
        2500, 4000]
