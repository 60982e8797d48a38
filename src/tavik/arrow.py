"""Events as Arrow columns: `to_arrow` (a whole table) and `iter_arrow` (bounded record batches).

The module fills one typed column per field natively, on several threads
for large selections, and pyarrow wraps the filled buffers without a copy
and without a Python object per event. Column types:

=================================================  =================================
field                                              Arrow type
=================================================  =================================
event_index                                        int64
tid, pid, parent_pid, process_index, session       uint32
timestamp                                          timestamp[ns, tz=UTC]
duration                                           duration[ns] (null while pending)
virtualized, is_64_bit                             bool (virtualized null for "n/a")
event_class, operation, result, category,          dictionary<int32, string>
process_name, image_path, command_line, user,
company, version, description, integrity,
authentication_id
path, detail, detail_text                          large_string (detail: its JSON text;
                                                   detail_text: the display text)
detail with ``detail="map"``                       map<string, string>
stacktrace                                         large_list<uint64>
=================================================  =================================
"""

from __future__ import annotations

import contextlib
import os
import warnings
from array import array
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence

import pyarrow as pa

from . import FILTER_WINDOW, UnreadableEvent, _windowed, open_log
from .rules import as_filter_tree

if TYPE_CHECKING:
    from _tavik_core import VeskoReaderCore

__all__ = ["ALL_FIELDS", "ARROW_BATCH_SIZE", "DETAIL_FORMS", "EventBatches", "iter_arrow", "to_arrow"]

ALL_FIELDS = [
    "event_index", "event_class", "operation", "duration", "timestamp", "result", "tid",
    "process_index", "process_name", "pid", "parent_pid", "image_path", "command_line", "user",
    "company", "version", "description", "integrity", "session", "authentication_id",
    "virtualized", "is_64_bit", "path", "category", "detail", "detail_text", "stacktrace",
]
"""Every projectable field, in the module's order (`fields=None` selects them all)."""

ARROW_BATCH_SIZE = 65536
"""Events per record batch (and per native chunk)."""

_TIMESTAMP = pa.timestamp("ns", tz="UTC")
_DURATION = pa.duration("ns")
_FRAMES = pa.large_list(pa.uint64())
_MAP = pa.map_(pa.string(), pa.string())


def _buf(b: Any) -> pa.Buffer | None:
    return None if b is None else pa.py_buffer(b)


def _strings(offsets: Any, data: Any, length: int) -> pa.Array:
    return pa.Array.from_buffers(pa.string(), length, [None, _buf(offsets), _buf(data)])


def _column(c: dict[str, Any]) -> pa.Array:
    """The Arrow array of one native column (see the module's `read_columns`)."""
    kind, n, nulls = c["type"], c["length"], c["null_count"]
    validity = _buf(c["validity"])
    if kind in ("int64", "uint32", "bool", "timestamp", "duration"):
        arrow_type = {"int64": pa.int64(), "uint32": pa.uint32(), "bool": pa.bool_(),
                      "timestamp": _TIMESTAMP, "duration": _DURATION}[kind]
        return pa.Array.from_buffers(arrow_type, n, [validity, _buf(c["values"])], nulls)
    if kind == "large_string":
        return pa.Array.from_buffers(pa.large_string(), n, [validity, _buf(c["offsets"]), _buf(c["values"])], nulls)
    if kind == "dictionary":
        codes = pa.Array.from_buffers(pa.int32(), n, [None, _buf(c["values"])])
        texts = _strings(c["dict_offsets"], c["dict_data"], c["dict_length"])
        return pa.DictionaryArray.from_arrays(codes, texts, safe=False)
    if kind == "frames":
        values = _buf(c["values"])
        frames = pa.Array.from_buffers(pa.uint64(), len(values) // 8, [None, values])
        return pa.Array.from_buffers(_FRAMES, n, [validity, _buf(c["offsets"])], nulls, children=[frames])
    if kind == "map":
        keys = _strings(c["dict_offsets"], c["dict_data"], c["dict_length"])
        items = _strings(c["item_offsets"], c["item_data"], c["dict_length"])
        entries = pa.StructArray.from_arrays([keys, items], fields=[_MAP.key_field, _MAP.item_field])
        return pa.Array.from_buffers(_MAP, n, [validity, _buf(c["offsets"])], nulls, children=[entries])
    raise ValueError(f"unknown column type {kind!r}")


def _batch(rows: int, columns: list[dict[str, Any]], replaced: int = 0) -> pa.RecordBatch:
    return pa.RecordBatch.from_arrays([_column(c) for c in columns], names=[c["name"] for c in columns])


class _Unreadable:
    """Collects skipped events and reports them once: to a callback per event, or as one warning."""

    def __init__(self, callback: Callable[[UnreadableEvent], None] | None):
        self.callback = callback
        self.count = 0
        self.first: UnreadableEvent | None = None

    def add(self, skipped: list[tuple[int, str]]) -> None:
        for index, message in skipped:
            event = UnreadableEvent(index, message)
            self.count += 1
            if self.first is None:
                self.first = event
            if self.callback is not None:
                self.callback(event)

    def finish(self) -> None:
        if self.callback is None and self.count and self.first is not None:
            warnings.warn(
                f"skipped {self.count} unreadable event(s) (first: {self.first.message})", RuntimeWarning, stacklevel=3
            )


@contextlib.contextmanager
def _reader(log: Any) -> Iterator[VeskoReaderCore]:
    """An open reader: `log` itself, or the log at path `log` (closed on exit)."""
    if isinstance(log, (str, bytes, os.PathLike)):
        reader = open_log(os.fsdecode(log))
        try:
            yield reader
        finally:
            reader.close()
    else:
        yield log


def _select(fields: Sequence[str] | str | None) -> list[str]:
    if fields is None:
        return list(ALL_FIELDS)
    if isinstance(fields, str):
        return [fields]
    return list(fields)


DETAIL_FORMS = ("json", "map", "compact", "pairs", "python", "typed", "text", "text_map")
"""Forms of the "detail" column: the JSON object text of the row's dict, a
map<string, string>, the object re-written without blanks, "Key: value"
pairs joined with ", ", the JSON value Python's json module writes for the
row's detail, typed JSON (one JSON type per key: numbers as numbers, times
as ISO texts, the environment as a list), or the display text in the
reader's locale (as "detail_text"), or a map<string, string> of the members
that text shows, their values as it shows them."""


def _check_detail(detail: str) -> str:
    if detail not in DETAIL_FORMS:
        raise ValueError(f"detail must be one of {', '.join(DETAIL_FORMS)}, not {detail!r}")
    return detail


def to_arrow(
    log: Any,
    fields: Sequence[str] | None = None,
    where: Any = None,
    *,
    tz: int = 0,
    detail: str = "json",
    time_texts: bool = False,
    indices: Sequence[int] | None = None,
    num_threads: int = 0,
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
    cancel: Any = None,
    time_of_day: bool = False,
) -> pa.Table:
    """The events of `log` (a path or an open reader) as a `pyarrow.Table`.

    `fields` are field names or aliases as `read_events_batch` takes them
    (None: every field, `ALL_FIELDS`); "event_index" is always the first
    column. `where` is a filter tree as `filter_events` takes it, or rules
    (see `tavik.as_filter_tree`); `indices` selects events by index instead. `tz` (seconds east of UTC) shifts only
    the times written inside texts (detail); the timestamp column is UTC.
    `detail="map"` gives "detail" as map<string, string> (see DETAIL_FORMS).
    `time_texts=True` gives "timestamp" and "duration" as the texts
    `read_events_batch` returns (times shifted by `tz`); with `time_of_day`
    too, "timestamp" is the time of day as the reader's locale shows it
    ("6:11:37.4666062 PM", "18:11:37,4666062"). Unreadable events
    and indices past the end are skipped: each goes to `on_unreadable`, or
    one RuntimeWarning sums them up. A `_tavik_core.CancelToken` as `cancel`
    stops the read from another thread (`CallCancelled`).
    """
    select = _select(fields)
    _check_detail(detail)
    skipped = _Unreadable(on_unreadable)
    with _reader(log) as reader:
        options: dict[str, Any] = {}
        tree = as_filter_tree(where, tz=tz, log=reader)
        if tree is not None:
            options["filter_tree"] = tree
        elif indices is not None:
            options["indices"] = indices if isinstance(indices, (array, memoryview)) else array("q", indices)
        if cancel is not None:
            options["cancel"] = cancel
        chunks, bad = reader.read_columns(select, tz, chunk_rows=ARROW_BATCH_SIZE, num_threads=num_threads,
                                          detail=detail, times_as_text=time_texts, time_of_day=time_of_day,
                                          **options)
    skipped.add(bad)
    batches = [_batch(*chunk) for chunk in chunks]
    table = pa.Table.from_batches([b for b in batches if b.num_rows] or batches[:1])
    skipped.finish()
    return table


class EventBatches:
    """The record batches of `iter_arrow`: iterable, with the Arrow PyCapsule stream protocol.

    Iterating reads the log afresh each time; `schema` is known before the
    first batch. polars (``pl.from_arrow``), DuckDB and pyarrow
    (``pa.RecordBatchReader.from_stream``) consume it through
    ``__arrow_c_stream__``.
    """

    def __init__(self, log: Any, fields: Sequence[str] | None, where: Any, tz: int, detail: str, time_texts: bool,
                 batch_size: int, num_threads: int, on_unreadable: Callable[[UnreadableEvent], None] | None,
                 on_progress: Callable[[int], None] | None, limit: int | None, time_of_day: bool = False):
        self._log = log
        self._fields = _select(fields)
        self._tz = tz
        self._options = {"detail": _check_detail(detail), "times_as_text": time_texts, "time_of_day": time_of_day}
        self._batch_size = max(1, batch_size)
        self._num_threads = num_threads
        self._on_unreadable = on_unreadable
        self._on_progress = on_progress
        self._limit = limit
        with _reader(log) as reader:
            self._where = as_filter_tree(where, tz=tz, log=reader)
            # The filter is compiled without a scan; an empty selection checks the
            # field names and gives the types.
            if self._where is not None:
                reader.check_filter(self._where, tz)
            chunks, _ = reader.read_columns(self._fields, tz, start=0, stop=0, **self._options)
        self.schema: pa.Schema = _batch(*chunks[0]).schema

    def __iter__(self) -> Iterator[pa.RecordBatch]:
        for batch, _ in self.batches_and_losses():
            yield batch

    def batches_and_losses(self) -> Iterator[tuple[pa.RecordBatch, int]]:
        """Each batch with the number of lone surrogates its texts held (now U+FFFD).

        Writers that must show such texts exactly read those events again
        with `read_events_batch`.
        """
        if self._limit is not None and self._limit <= 0:
            return
        skipped = _Unreadable(self._on_unreadable)
        # Enough events per native call to keep every thread busy, few enough
        # that a call's columns stay small.
        window = self._batch_size * 4 if self._where is None else max(FILTER_WINDOW, self._batch_size * 4)
        emitted = 0
        with _reader(self._log) as reader:
            n = reader.event_count
            for lo in range(0, n, window):
                hi = min(n, lo + window)
                if self._where is None:
                    options: dict[str, Any] = {"start": lo, "stop": hi}
                else:
                    options = {"filter_tree": _windowed(self._where, lo, hi)}
                chunks, bad = reader.read_columns(self._fields, self._tz, chunk_rows=self._batch_size,
                                                  num_threads=self._num_threads, **self._options, **options)
                skipped.add(bad)
                for rows, columns, replaced in chunks:
                    if not rows:
                        continue
                    batch = _batch(rows, columns)
                    if self._limit is not None and emitted + rows >= self._limit:
                        yield batch.slice(0, self._limit - emitted), replaced
                        skipped.finish()
                        return
                    emitted += rows
                    yield batch, replaced
                if self._on_progress is not None:
                    self._on_progress(hi)
        skipped.finish()

    def to_reader(self) -> pa.RecordBatchReader:
        """A `pyarrow.RecordBatchReader` over the batches."""
        return pa.RecordBatchReader.from_batches(self.schema, iter(self))

    def read_all(self) -> pa.Table:
        return pa.Table.from_batches(list(self), schema=self.schema)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self.to_reader().__arrow_c_stream__(requested_schema)


def iter_arrow(
    log: Any,
    fields: Sequence[str] | None = None,
    where: Any = None,
    *,
    tz: int = 0,
    detail: str = "json",
    time_texts: bool = False,
    batch_size: int = ARROW_BATCH_SIZE,
    num_threads: int = 0,
    limit: int | None = None,
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
    on_progress: Callable[[int], None] | None = None,
    time_of_day: bool = False,
) -> EventBatches:
    """The events of `log` as `pyarrow.RecordBatch`es of at most `batch_size` rows.

    Takes the arguments of `to_arrow`; memory stays bounded on any log size,
    since the log is read a few batches at a time. Errors in `fields` or
    `where` are raised here, before any batch. `limit` stops after that many
    events; `on_progress` receives the number of event indices examined.
    """
    return EventBatches(log, fields, where, tz, detail, time_texts, batch_size, num_threads, on_unreadable,
                        on_progress, limit, time_of_day)
