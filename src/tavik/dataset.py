"""Many captures as one dataset: finding the logs, cutting them into event ranges, reading a range.

Shared by ``tavik export``/``tavik sql`` over several logs and by
`tavik.dask`. Every piece of work names a log by its path and opens it
itself, so pieces can run in other processes or on other machines.
"""

from __future__ import annotations

import glob
import hashlib
import json
import os
import re
from typing import Any, Callable, Iterable, Iterator, Mapping, Sequence

import pyarrow as pa

from .reading import UnreadableEvent
from .arrow import ARROW_BATCH_BYTES, ARROW_BATCH_SIZE, record_batch, record_batches, selected_fields
from .rules import as_filter_tree

__all__ = [
    "CAPTURE_COLUMN",
    "CAPTURES_SCHEMA",
    "PROCESSES_SCHEMA",
    "EVENTS_PER_PIECE",
    "capture_key",
    "capture_row",
    "captures_table",
    "event_ranges",
    "expand_logs",
    "has_glob",
    "processes_table",
    "read_range",
    "with_capture",
]

CAPTURE_COLUMN = "capture"
"""The column naming the log each event comes from (the path as given)."""

EVENTS_PER_PIECE = 1_000_000
"""Event indices per piece of work (one Parquet file, one Dask partition) by default."""

CAPTURES_SCHEMA = pa.schema([
    (CAPTURE_COLUMN, pa.string()),
    ("file_size", pa.int64()),
    ("event_count", pa.int64()),
    ("events_written", pa.int64()),
    ("unreadable_events", pa.int64()),
    ("first_time", pa.timestamp("ns", tz="UTC")),
    ("last_time", pa.timestamp("ns", tz="UTC")),
    ("computer_name", pa.string()),
    ("operating_system", pa.string()),
    ("system_details", pa.string()),
    ("files", pa.list_(pa.string())),
    ("options", pa.string()),
])
"""One row per capture: its system details (all of them as JSON text, the
common ones as columns), event count, the times of its first and last
readable events, and for an export the files holding its events and the
options they were written with."""

_GLOB_CHARS = re.compile(r"[*?\[]")


def has_glob(pattern: str) -> bool:
    return bool(_GLOB_CHARS.search(pattern))


def expand_logs(patterns: Iterable[str]) -> tuple[list[str], list[str]]:
    """The logs named by `patterns` (paths or globs, ``**`` included), in order and without repeats.

    Returns the paths and the patterns that matched no file. A plain path is
    kept even when it does not exist, so that opening it reports why. Paths
    to one file (``a.pml``, ``./a.pml``, a symbolic link) count once, under
    the first of them.
    """
    paths: list[str] = []
    unmatched: list[str] = []
    for pattern in patterns:
        pattern = os.fspath(pattern)
        if has_glob(pattern) and not os.path.exists(pattern):
            found = sorted(p for p in glob.glob(pattern, recursive=True) if os.path.isfile(p))
            if not found:
                unmatched.append(pattern)
            paths.extend(found)
        else:
            paths.append(pattern)
    first: dict[str, str] = {}
    for path in paths:
        first.setdefault(os.path.realpath(path), path)
    return list(first.values()), unmatched


def capture_key(path: str) -> str:
    """A file-name-safe key unique to the log at `path`: its stem and a digest of its absolute path."""
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", os.path.splitext(os.path.basename(path))[0])[:60] or "log"
    digest = hashlib.sha256(os.fsencode(os.path.abspath(path))).hexdigest()[:12]
    return f"{stem}-{digest}"


def event_ranges(event_count: int, per_piece: int = EVENTS_PER_PIECE) -> list[tuple[int, int]]:
    """[lo, hi) ranges of at most `per_piece` event indices covering the log (one empty range for no events)."""
    if per_piece < 1:
        raise ValueError(f"events per piece must be at least 1, not {per_piece}")
    if event_count <= 0:
        return [(0, 0)]
    return [(lo, min(event_count, lo + per_piece)) for lo in range(0, event_count, per_piece)]


def with_capture(batch: pa.RecordBatch, name: str) -> pa.RecordBatch:
    """`batch` with the capture column first (a dictionary of one text, so no text per event)."""
    column = pa.DictionaryArray.from_arrays(
        pa.Array.from_buffers(pa.int32(), batch.num_rows, [None, pa.py_buffer(bytes(4 * batch.num_rows))]),
        pa.array([_text(name)], pa.string()),
    )
    return pa.RecordBatch.from_arrays([column, *batch.columns], names=[CAPTURE_COLUMN, *batch.schema.names])


def _unique_columns(batch: pa.RecordBatch) -> pa.RecordBatch:
    names = batch.schema.names
    if len(set(names)) == len(names):
        return batch
    keep = [names.index(n) for n in dict.fromkeys(names)]
    return pa.RecordBatch.from_arrays([batch.column(i) for i in keep], names=[names[i] for i in keep])


def read_range(
    reader: Any,
    fields: Sequence[str] | str | None,
    where: Any,
    tz: int,
    lo: int,
    hi: int,
    *,
    batch_size: int = ARROW_BATCH_SIZE,
    batch_bytes: int = ARROW_BATCH_BYTES,
    num_threads: int = 1,
    detail: str = "typed",
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
    on_progress: Callable[[int], None] | None = None,
) -> Iterator[pa.RecordBatch]:
    """The events of [lo, hi) (those matching `where`) as record batches, a few batches per native call.

    Batches hold at most `batch_size` rows and about `batch_bytes` bytes, so
    memory stays flat whatever the events hold. Always yields at least one
    batch (empty when nothing matches), so the schema is known. A field
    named twice appears once. `on_progress` receives the number of event
    indices examined since its last call.
    The detail is typed JSON by default (one JSON type per key), as exports hold it.
    """
    select = selected_fields(fields)
    where = as_filter_tree(where, tz=tz, log=reader)  # as `to_arrow` reads it
    if where is not None and hi <= lo:  # an empty range still checks the filter
        reader.check_filter(where, tz)

    def skipped(bad: list[tuple[int, str]]) -> None:
        if on_unreadable is not None:
            for index, message in bad:
                on_unreadable(UnreadableEvent(index, message))

    examined = lo

    def progress(upto: int) -> None:
        nonlocal examined
        if on_progress is not None and upto > examined:
            on_progress(upto - examined)
        examined = upto

    yielded = False
    empty: pa.RecordBatch | None = None
    for batch, _ in record_batches(reader, select, where, tz, lo, hi, batch_size=batch_size,
                                    batch_bytes=batch_bytes, num_threads=num_threads, options={"detail": detail},
                                    on_skipped=skipped, on_examined=progress):
        batch = _unique_columns(batch)
        if batch.num_rows:
            yielded = True
            yield batch
        elif empty is None:
            empty = batch
    if not yielded:
        if empty is None:
            chunks, _ = reader.read_columns(select, tz, start=0, stop=0, detail=detail)
            empty = _unique_columns(record_batch(*chunks[0]))
        yield empty


def _edge_time(reader: Any, indices: range) -> int | None:
    """The timestamp (nanoseconds since 1970, UTC) of the first readable event among `indices`, or None.

    An integer, never a `datetime`: the log's times have 100-ns ticks, which
    `datetime` cannot hold (pyarrow converts them only when pandas is there).
    """
    if not len(indices):
        return None
    chunks, _ = reader.read_columns(["timestamp"], 0, indices=list(indices), num_threads=1)
    for rows, columns, _ in chunks:
        if rows:
            values = record_batch(rows, columns).column("timestamp").drop_null()
            if len(values):
                return int(values[0].value)
    return None


def _text(value: Any) -> Any:
    """A text Arrow takes: a lone surrogate (from a malformed UTF-16 name) becomes an escape."""
    if isinstance(value, str):
        return value.encode("utf-8", "backslashreplace").decode("utf-8")
    return value


def capture_row(reader: Any, name: str, *, file_size: int | None = None) -> dict[str, Any]:
    """The captures-table row of the open log `reader` named `name` (events fields left at zero)."""
    n = reader.event_count
    details = reader.system_details()
    first = _edge_time(reader, range(0, min(n, 16)))
    last = _edge_time(reader, range(n - 1, max(-1, n - 17), -1))
    return {
        CAPTURE_COLUMN: name,
        "file_size": file_size,
        "event_count": n,
        "events_written": 0,
        "unreadable_events": 0,
        "first_time": first,
        "last_time": last,
        "computer_name": _text(details.get("Computer Name")),
        "operating_system": _text(details.get("Operating System")),
        "system_details": json.dumps(details),
        "files": [],
        "options": None,
    }


def captures_table(rows: Sequence[dict[str, Any]]) -> pa.Table:
    """Rows of `capture_row` (times as integer nanoseconds) as a table of CAPTURES_SCHEMA."""
    return pa.Table.from_pylist(list(rows), schema=CAPTURES_SCHEMA)


_PROCESS_INTS = ("process_index", "pid", "parent_pid", "parent_process_index", "authentication_id", "session",
                 "virtualized")
_PROCESS_TEXTS = ("start_time", "end_time", "integrity", "user", "process_name", "image_path", "command_line",
                  "company", "version", "description")

PROCESSES_SCHEMA = pa.schema(
    [(CAPTURE_COLUMN, pa.string())]
    + [(k, pa.int64()) for k in _PROCESS_INTS]
    + [("is_64_bit", pa.bool_())]
    + [(k, pa.string()) for k in _PROCESS_TEXTS]
)
"""The process table of several captures: one row per process of each, with the capture column."""


def processes_table(processes: Sequence[Mapping[str, Any]], name: str) -> pa.Table:
    """`reader.processes(tz)` of the capture `name` as a table of PROCESSES_SCHEMA."""
    rows = [{CAPTURE_COLUMN: _text(name), **{k: _text(v) for k, v in p.items() if k in PROCESSES_SCHEMA.names}}
            for p in processes]
    return pa.Table.from_pylist(rows, schema=PROCESSES_SCHEMA)
