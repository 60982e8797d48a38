"""Arrow columns (tavik.to_arrow, tavik.iter_arrow) against the row projection.

Every column must hold what read_events_batch returns for the same events
and fields, after the documented type mapping: times as UTC nanoseconds,
durations as nanoseconds (null while pending), "n/a" virtualization as
null, detail as its JSON text, lone surrogates as U+FFFD.
"""

import json
import re
import threading
import time
import warnings
from pathlib import Path

import pyarrow as pa
import pytest

import _tavik_core
import tavik
from tavik.arrow import ALL_FIELDS, record_batch
from tavik.dataset import read_range
from tavik.testing import PmlWriter, write_bulk
from tavik.cli.output import render_detail
from tavik.testing.details_fs import fs_detail
from tavik.testing.details_process import process_create
from tavik.testing.details_registry import open_key
from tavik.testing.filter_logs import mix_templates, mix_writer, write_mix_log
from timetext import EPOCH, timestamp_text

REAL_DIR = (Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "real").resolve()
CAPTURES = sorted(REAL_DIR.glob("*.PML")) + sorted(REAL_DIR.glob("*.pml")) if REAL_DIR.is_dir() else []

_SURROGATE = re.compile("[\ud800-\udfff]")


def _fix_text(value):
    """A row text as an Arrow column holds it: lone surrogates become U+FFFD."""
    if isinstance(value, str):
        return _SURROGATE.sub("\ufffd", value)
    if isinstance(value, dict):
        return {_fix_text(k): _fix_text(v) for k, v in value.items()}
    return value


def expected(field, row_value, arrow_value, raw):
    """Checks one cell; `arrow_value` is the Python value, `raw` the stored integer for times."""
    if field == "timestamp":
        if arrow_value is None:  # outside the nanosecond range: the text is then the plain number or far off
            return row_value is not None
        return timestamp_text(raw // 100 + EPOCH, 0) == row_value
    if field == "duration":
        if raw is None:  # pending, or more nanoseconds than 64 bits hold
            return row_value == "" or float(row_value) * 1e9 >= 2**63
        return f"{(raw // 100) / 10000000.0:.7f}" == row_value
    if field == "virtualized":
        return arrow_value == (None if row_value == "n/a" else row_value)
    if field == "detail":
        if isinstance(row_value, dict):  # the same keys in the same order, with the same types
            return list(json.loads(arrow_value).items()) == list(_fix_text(row_value).items())
        return arrow_value == _fix_text(row_value)
    return arrow_value == _fix_text(row_value)


def assert_table_equals_rows(reader, table, fields=ALL_FIELDS):
    indices = table.column("event_index").to_pylist()
    rows = []
    for start in range(0, len(indices), 4096):
        rows += reader.read_events_batch(indices[start:start + 4096], fields, 0)
    assert len(rows) == table.num_rows
    for field in dict.fromkeys(["event_index", *fields]):
        column = table.column(field)
        if field in ("timestamp", "duration"):  # nanoseconds as stored
            values = raw = column.cast(pa.int64()).to_pylist()
        else:
            values = column.to_pylist()
            raw = [None] * len(values)
        bad = [(i, row[field], v) for i, (row, v, r) in enumerate(zip(rows, values, raw))
               if not expected(field, row[field], v, r)]
        assert not bad, f"{field}: first differences {bad[:3]}"


def odd_log(make_log, is_64bit):
    """Events with the values whose mapping matters: missing process, pending result,
    times outside the nanosecond range, n/a virtualization, deep stacks, a lone surrogate."""
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1, pid=10, virtualized=1, process_name="a\ud800b.exe", authentication_id=0x3E7)
    w.add_process(process_index=2, pid=20, virtualized=7, is_64bit=False)
    w.add_event(process_index=1, result=0x103, duration=55, stack=[1, 2, 3])
    w.add_event(process_index=2, timestamp=0, duration=2**64 - 1)
    w.add_event(process_index=9, timestamp=2**64 - 1, stack=[2**32 - 1] * 40)
    w.add_event(process_index=1, timestamp=EPOCH - 10**7, result=0xC0000022)
    return make_log(w)


def family_log(path, n, is_64bit):
    """Registry, file-system (with and without sub-operations), network, process
    and profiling events, cycling through seven processes."""
    w = mix_writer(is_64bit)
    templates = mix_templates(w.pvoid_size)
    return write_bulk(path, n, templates, writer=w, tids=[100, 101, 102], process_indices=[1, 2, 3, 4, 5, 6, 7, 9])


def decoded(table):
    """`table` with dictionary columns as plain texts, in one chunk."""
    columns = [c.cast(c.type.value_type) if pa.types.is_dictionary(c.type) else c for c in table.columns]
    return pa.table(columns, names=table.column_names).combine_chunks()


@pytest.mark.parametrize("is_64bit", [True, False])
def test_every_family_equals_the_rows(make_log, tmp_path, is_64bit):
    path = family_log(tmp_path / "mix.pml", 300, is_64bit)
    reader = tavik.open_log(path)
    table = tavik.to_arrow(reader)
    assert table.num_rows == 300
    assert_table_equals_rows(reader, table)
    table.validate(full=True)


@pytest.mark.parametrize("is_64bit", [True, False])
def test_odd_values_map_as_documented(make_log, is_64bit):
    reader = tavik.open_log(odd_log(make_log, is_64bit))
    table = tavik.to_arrow(reader)
    assert_table_equals_rows(reader, table)
    table.validate(full=True)
    assert table.column("duration").null_count == 2  # the pending result, more ns than 64 bits hold
    assert table.column("timestamp").to_pylist()[1:3] == [None, None]  # 1601 and the largest FILETIME
    assert table.column("virtualized").to_pylist() == [True, None, False, True]
    assert table.column("process_name").to_pylist()[0] == "a\ufffdb.exe"


def test_types(make_log):
    table = tavik.to_arrow(odd_log(make_log, True))
    types = {f.name: f.type for f in table.schema}
    assert list(types) == ALL_FIELDS
    assert types["timestamp"] == pa.timestamp("ns", tz="UTC")
    assert types["duration"] == pa.duration("ns")
    assert types["pid"] == pa.uint32() and types["event_index"] == pa.int64()
    assert types["operation"] == pa.dictionary(pa.int32(), pa.string())
    assert types["stacktrace"] == pa.large_list(pa.uint64())
    assert types["is_64_bit"] == pa.bool_() and types["detail"] == pa.large_string()


def test_fields_aliases_and_repeats(make_log, tmp_path):
    path = write_mix_log(tmp_path / "mix.pml", 20)
    table = tavik.to_arrow(path, ["Process Name", "time", "pid", "process_name", "event_index"])
    assert table.column_names == ["event_index", "process_name", "timestamp", "pid"]


def test_detail_as_map(tmp_path):
    path = write_mix_log(tmp_path / "mix.pml", 60)
    reader = tavik.open_log(path)
    table = tavik.to_arrow(reader, ["detail"], detail="map")
    assert table.schema.field("detail").type == pa.map_(pa.string(), pa.string())
    rows = reader.read_events_batch(list(range(60)), ["detail"], 0)
    for row, entries in zip(rows, table.column("detail").to_pylist()):
        assert dict(entries) == {k: str(v) for k, v in row["detail"].items()}


def test_threads_and_batches_give_the_same_table(tmp_path):
    path = write_mix_log(tmp_path / "mix.pml", 5000)
    one = tavik.to_arrow(path, num_threads=1)
    batches = list(tavik.iter_arrow(path, batch_size=333, num_threads=2))
    assert max(b.num_rows for b in batches) <= 333
    assert decoded(pa.Table.from_batches(batches)).equals(decoded(one))


@pytest.mark.parametrize("selection", [
    "spread",  # room for its texts reserved as a mapping at once
    "longest",  # texts outgrow the room first reserved in the heap and move to a mapping
])
def test_buffers_let_go_are_reused_without_their_old_bytes(tmp_path, selection):
    # Column buffers of a dropped table are kept for later fills: a fill into
    # them (another selection, then the first again) holds only its own values.
    path = write_mix_log(tmp_path / "mix.pml", 20000)
    reader = tavik.open_log(path)
    fields = ["path", "detail_text", "pid"]
    first = tavik.to_arrow(reader, fields, num_threads=2).to_pydict()
    if selection == "spread":
        picked = list(range(19999, 0, -7))
    else:
        texts = first["detail_text"]
        picked = sorted(sorted(range(len(texts)), key=lambda i: -len(texts[i]))[:900])
        assert sum(len(texts[i]) for i in picked) > max(64 * len(picked), 1 << 16)
    rows = reader.read_events_batch(picked, fields, 0)
    for _ in range(2):
        table = tavik.to_arrow(reader, fields, indices=picked, num_threads=2)
        assert table.column("path").to_pylist() == [r["path"] for r in rows]
        assert table.column("detail_text").to_pylist() == [r["detail_text"] for r in rows]
        del table
        assert tavik.to_arrow(reader, fields, num_threads=1).to_pydict() == first


@pytest.mark.parametrize("where", [
    ["process_name", "regex", "^svchost"],
    {"AND": [["event_class", "==", "Registry"], ["pid", "==", 612]]},
    {"NOT": ["path", "regex", "ntdll"]},
])
def test_filter_selects_what_filter_events_selects(tmp_path, where):
    path = write_mix_log(tmp_path / "mix.pml", 3000)
    reader = tavik.open_log(path)
    wanted = reader.filter_events(where, 0)
    assert tavik.to_arrow(reader, ["pid"], where).column("event_index").to_pylist() == wanted
    streamed = tavik.iter_arrow(reader, ["pid"], where, batch_size=100)
    assert streamed.read_all().column("event_index").to_pylist() == wanted


def test_unreadable_events_and_indices_past_the_end_are_skipped(make_log, tmp_path):
    w = PmlWriter()
    w.add_process(process_index=1)
    for _ in range(5):
        w.add_event(process_index=1)
    image = w.build()
    image.set_event_offset(2, len(image) + 100)
    reader = tavik.open_log(make_log(image))
    with pytest.warns(RuntimeWarning, match=r"skipped 2 unreadable event\(s\) \(first: event 2 has invalid offset\)"):
        table = tavik.to_arrow(reader, ["pid"], indices=[0, 2, 4, 99])
    assert table.column("event_index").to_pylist() == [0, 4]
    seen = []
    batches = tavik.iter_arrow(reader, ["pid"], on_unreadable=seen.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert batches.read_all().column("event_index").to_pylist() == [0, 1, 3, 4]
    assert [(e.index, e.message) for e in seen] == [(2, "event 2 has invalid offset")]


# -- batches bounded in bytes ------------------------------------------------------

BOUND = 3000  # bytes: one to three of the events below
UNREADABLE = (7, 23)


def stacks_log(make_log):
    """40 events with stacks of 1 to 300 frames; events 7 and 23 unreadable."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=100)
    for i in range(40):
        w.add_event(process_index=1, tid=i, stack=range(0x1000 * i, 0x1000 * i + (i * 37) % 300 + 1))
    image = w.build()
    for i in UNREADABLE:
        image.set_event_offset(i, len(image) + 100)
    return tavik.open_log(make_log(image))


def frame_bytes(stacks):
    return 8 * sum(len(s) for s in stacks)


def assert_bounded(stacks_per_batch, bound):
    """Each batch ends at the first event that brings it to `bound`: without its last event it is below."""
    assert len(stacks_per_batch) > 1
    for stacks in stacks_per_batch:
        assert stacks and frame_bytes(stacks[:-1]) < bound


SELECTIONS = {
    "range": ({}, lambda pos: {"start": pos}),
    "indices": ({"indices": [*range(39, -1, -1), 99]}, lambda pos: {"indices": [*range(39, -1, -1), 99][pos:]}),
    "filter": ({"filter_tree": ["tid", ">=", 3]},
               lambda pos: {"filter_tree": {"AND": [["tid", ">=", 3], ["event_index", ">=", pos]]}}),
}


@pytest.mark.parametrize("options", [{}, {"chunk_rows": 700}, {"chunk_bytes": 20000}, {"num_threads": 2}])
def test_lone_surrogates_far_apart_are_each_replaced_once(make_log, options):
    """Paths of thousands of events (many blocks of a fill), a lone surrogate in a few far apart: each
    becomes U+FFFD and is counted once, and a Hangul letter, whose UTF-8 also starts with 0xED, stays."""
    w = PmlWriter(is_64bit=True)
    w.add_process(process_index=1, pid=10)
    lone = {0, 511, 512, 1700, 2999}
    for i in range(3000):
        tail = "x\udc80y\ud800" if i in lone else "\ud55c\ud7a3"
        w.add_event(details=fs_detail(True, path=f"C:\\d{i}\\{tail}"))
    reader = tavik.open_log(make_log(w))
    chunks, skipped = reader.read_columns(["path"], 0, **options)[:2]
    assert not skipped
    paths = [p for c in chunks for p in record_batch(*c).column("path").to_pylist()]
    assert paths == [f"C:\\d{i}\\" + ("x\ufffdy\ufffd" if i in lone else "\ud55c\ud7a3") for i in range(3000)]
    assert sum(c[2] for c in chunks) == 2 * len(lone)


@pytest.mark.parametrize("bound", ["max_bytes", "chunk_bytes"])
@pytest.mark.parametrize("selection", SELECTIONS)
@pytest.mark.parametrize("threads", [1, 2])
def test_a_fill_bounded_in_bytes_holds_every_event_once(make_log, bound, selection, threads):
    reader = stacks_log(make_log)
    whole, goes_on = SELECTIONS[selection]
    want, want_skipped = reader.read_columns(["stacktrace"], 0, **whole)
    chunks, skipped, calls = [], [], 0
    position = 0
    while True:  # max_bytes ends the call at the first full chunk; the next one goes on from there
        calls += 1
        options = {bound: BOUND, "chunk_rows": 4, "num_threads": threads, **goes_on(position)}
        out = reader.read_columns(["stacktrace"], 0, **options)
        chunks += out[0]
        skipped += out[1]
        if bound == "chunk_bytes" or out[2] is None:
            break
        position += out[2] if selection == "indices" else out[2] - position
    tables = [record_batch(*c) for c in chunks]
    assert_bounded([t.column("stacktrace").to_pylist() for t in tables if t.num_rows], BOUND)
    assert (calls > 1) == (bound == "max_bytes")
    assert pa.Table.from_batches(tables).equals(pa.Table.from_batches([record_batch(*c) for c in want]))
    assert skipped == want_skipped  # each once
    # A filter matches no unreadable event.
    assert [i for i, _ in skipped] == {"range": [7, 23], "indices": [23, 7, 99], "filter": []}[selection]


def test_byte_bounds_must_be_positive_and_alone(make_log):
    reader = stacks_log(make_log)
    for options in ({"max_bytes": 0}, {"chunk_bytes": -1}, {"max_bytes": 10, "chunk_bytes": 10}):
        with pytest.raises(ValueError, match="bytes"):
            reader.read_columns(["tid"], 0, **options)


@pytest.mark.parametrize("stream", ["iter_arrow", "read_range", "iter_event_batches"])
def test_streams_make_batches_bounded_in_bytes(make_log, monkeypatch, stream):
    reader = stacks_log(make_log)
    want = tavik.to_arrow(reader, ["stacktrace"], on_unreadable=lambda event: None)
    skipped = []
    if stream == "iter_event_batches":
        monkeypatch.setattr(tavik.logs, "BATCH_FRAMES", BOUND // 8)
        batches = list(tavik.iter_event_batches(reader, ["Stack Trace"], on_unreadable=skipped.append))
        stacks = [[e["stacktrace"] for e in b] for b in batches]
        got = [e["event_index"] for b in batches for e in b]
    else:
        if stream == "iter_arrow":
            tables = list(tavik.iter_arrow(reader, ["stacktrace"], batch_bytes=BOUND, on_unreadable=skipped.append))
        else:
            tables = list(read_range(reader, ["stacktrace"], None, 0, 0, 40, batch_bytes=BOUND,
                                     on_unreadable=skipped.append))
        stacks = [t.column("stacktrace").to_pylist() for t in tables]
        got = [i for t in tables for i in t.column("event_index").to_pylist()]
    assert_bounded(stacks, BOUND)
    assert got == want.column("event_index").to_pylist()
    assert [s for b in stacks for s in b] == want.column("stacktrace").to_pylist()
    assert [e.index for e in skipped] == list(UNREADABLE)


@pytest.mark.parametrize("call, message", [
    (lambda p: tavik.to_arrow(p, ["pid", "nope"]), "Unknown field: 'nope'"),
    (lambda p: tavik.iter_arrow(p, ["nope"]), "Unknown field: 'nope'"),
    (lambda p: tavik.to_arrow(p, None, ["pid", "~", 1]), "Unknown operator"),
    (lambda p: tavik.iter_arrow(p, None, ["path", ">=", 1]), "path"),
    (lambda p: tavik.to_arrow(p, detail="xml"), "detail must be"),
])
def test_refusals_come_before_any_column(tmp_path, call, message):
    path = write_mix_log(tmp_path / "mix.pml", 10)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(path)


def test_empty_selection_keeps_the_types(tmp_path):
    path = write_mix_log(tmp_path / "mix.pml", 10)
    table = tavik.to_arrow(path, ["pid", "stacktrace"], ["pid", "==", 99999])
    assert table.num_rows == 0
    assert table.schema.field("stacktrace").type == pa.large_list(pa.uint64())


def test_stream_protocol_feeds_duckdb_and_pyarrow(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    path = write_mix_log(tmp_path / "mix.pml", 2000)
    batches = tavik.iter_arrow(path, ["operation"], batch_size=128)
    counts = duckdb.sql("SELECT operation, count(*) FROM batches GROUP BY 1").fetchall()
    reader = tavik.open_log(path)
    for operation, count in counts:
        assert count == len(reader.filter_events(["operation", "regex", f"^{re.escape(operation)}$"], 0))
    assert pa.RecordBatchReader.from_stream(batches).read_all().num_rows == 2000


def test_polars_reads_tables_and_streams(tmp_path):
    pl = pytest.importorskip("polars")
    path = write_mix_log(tmp_path / "mix.pml", 500)
    pids = tavik.to_arrow(path, ["pid"]).column("pid").to_pylist()
    assert pl.from_arrow(tavik.to_arrow(path, ["pid", "timestamp"]))["pid"].to_list() == pids
    assert pl.DataFrame(tavik.iter_arrow(path, ["pid", "timestamp"], batch_size=64))["pid"].to_list() == pids


def test_close_during_a_column_fill(tmp_path):
    """The fill keeps its own reference to the mapping: a close() on another
    thread gives either the whole table or the closed reader's error."""
    path = write_mix_log(tmp_path / "mix.pml", 200_000)
    expected = decoded(tavik.to_arrow(path, ["path", "detail"]))
    for delay in (0.0, 0.005, 0.02, 0.1):
        reader = tavik.open_log(path)
        out = {}

        def fill():
            try:
                out["table"] = tavik.to_arrow(reader, ["path", "detail"], num_threads=2)
            except RuntimeError as exc:
                out["error"] = str(exc)

        t = threading.Thread(target=fill)
        t.start()
        time.sleep(delay)
        reader.close()
        t.join()
        assert out.get("error", "reader is closed") == "reader is closed"
        if "table" in out:
            assert decoded(out["table"]).equals(expected)


def test_a_closed_reader_is_an_error(tmp_path):
    reader = tavik.open_log(write_mix_log(tmp_path / "mix.pml", 10))
    reader.close()
    with pytest.raises(RuntimeError, match="closed"):
        tavik.to_arrow(reader)


@pytest.mark.skipif(not CAPTURES, reason=f"no real captures in {REAL_DIR}")
@pytest.mark.parametrize("capture", CAPTURES, ids=lambda p: p.name)
def test_real_capture_equals_the_rows(capture):
    reader = _tavik_core.VeskoReaderCore(str(capture))
    table = tavik.to_arrow(reader, ALL_FIELDS)
    assert table.num_rows == reader.event_count
    table.validate(full=True)
    assert_table_equals_rows(reader, table)


@pytest.mark.parametrize("tz", [0, 3600, -18000])
def test_time_texts_equal_the_row_texts(make_log, tmp_path, tz):
    path = family_log(tmp_path / "mix.pml", 200, True)
    for log in (path, odd_log(make_log, False)):
        reader = tavik.open_log(log)
        table = tavik.to_arrow(reader, ["timestamp", "duration"], tz=tz, time_texts=True)
        rows = reader.read_events_batch(list(range(reader.event_count)), ["timestamp", "duration"], tz)
        assert table.column("timestamp").to_pylist() == [r["timestamp"] for r in rows]
        assert table.column("duration").to_pylist() == [r["duration"] for r in rows]


@pytest.mark.parametrize("detail, show", [
    ("compact", lambda d: json.dumps(d, ensure_ascii=False, separators=(",", ":")) if isinstance(d, dict) else d),
    ("pairs", render_detail),
])
def test_detail_forms_equal_what_the_writers_show(make_log, tmp_path, detail, show):
    w = PmlWriter()
    w.add_process(process_index=1)
    # Escapes that differ between the decoders' JSON and Python's: a backspace, a form feed, a quote.
    w.add_event(event_class=2, operation=0, details=open_key('HKLM\\a\bb\fc"d', 0x20019))
    w.add_event(event_class=1, operation=1, details=process_create(7, "C:\\x.exe", "x.exe \x01 \t"))
    logs = [family_log(tmp_path / "mix.pml", 200, False), make_log(w)]
    for log in logs:
        reader = tavik.open_log(log)
        table = tavik.to_arrow(reader, ["detail"], detail=detail)
        rows = reader.read_events_batch(list(range(reader.event_count)), ["detail"], 0)
        assert table.column("detail").to_pylist() == [show(r["detail"]) for r in rows]
