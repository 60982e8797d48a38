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
from typing import TYPE_CHECKING, Any, Callable, Collection, Iterator, Mapping, Sequence

import pyarrow as pa

from . import vocabulary
from .logs import open_log
from .reading import FILTER_WINDOW, windowed
from .reading import UnreadableEvent, UnreadableEvents
from .rules import as_filter_tree

if TYPE_CHECKING:
    from _tavik_core import VeskoReaderCore

__all__ = ["ALL_FIELDS", "ARROW_BATCH_BYTES", "ARROW_BATCH_SIZE", "DETAIL_FORMS", "EventBatches", "iter_arrow",
           "to_arrow"]

ALL_FIELDS = list(vocabulary.field_names())
"""Every projectable field, in the module's order (`fields=None` selects them all)."""

ARROW_BATCH_SIZE = 65536
"""Events per record batch (and per native chunk) at most."""

ARROW_BATCH_BYTES = 32 << 20
"""Bytes of column buffers a record batch holds at most (one event more at worst).

A batch of heavy events (deep stacks, long details) holds fewer rows than
ARROW_BATCH_SIZE."""

_BATCHES_PER_CALL = 4  # batches one native call of a stream fills: enough to keep its threads busy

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
        codes = pa.Array.from_buffers(pa.int32(), n, [validity, _buf(c["values"])], nulls)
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


def record_batch(rows: int, columns: list[dict[str, Any]], replaced: int = 0) -> pa.RecordBatch:
    """One chunk of `read_columns` (its rows, columns and replaced count) as a record batch."""
    return pa.RecordBatch.from_arrays([_column(c) for c in columns], names=[c["name"] for c in columns])


def record_batches(
    reader: VeskoReaderCore,
    fields: list[str],
    where: Any,
    tz: int,
    lo: int,
    hi: int,
    *,
    batch_size: int,
    batch_bytes: int,
    num_threads: int,
    options: dict[str, Any],
    on_skipped: Callable[[list[tuple[int, str]]], None],
    on_examined: Callable[[int], None] | None,
) -> Iterator[tuple[pa.RecordBatch, int]]:
    """The events of [lo, hi) matching `where` (a module tree, or None) as (batch, lone surrogates replaced).

    Each native call fills a window of a few batches; a batch that reaches
    `batch_bytes` ends the call, and the next one goes on from there. The
    rows per batch follow the bytes per event of the previous call, with
    room to spare, so batches seldom end early and memory stays bounded
    whatever the events hold. Empty chunks are yielded too (they carry the
    schema). `on_examined` receives the index up to which events were
    examined.
    """
    rows_per_batch = batch_size
    start = lo
    while start < hi:
        if where is None:
            stop = min(hi, start + rows_per_batch * _BATCHES_PER_CALL)
            selection: dict[str, Any] = {"start": start, "stop": stop}
        else:
            # Enough events per scan to keep the filter's threads busy, fewer
            # as heavy events make the batches smaller.
            window = max(rows_per_batch * _BATCHES_PER_CALL, FILTER_WINDOW * rows_per_batch // batch_size)
            stop = min(hi, start + window)
            selection = {"filter_tree": windowed(where, start, stop)}
        chunks, bad, resume = reader.read_columns(fields, tz, chunk_rows=rows_per_batch, num_threads=num_threads,
                                                  max_bytes=batch_bytes, **options, **selection)
        on_skipped(bad)
        rows = size = 0
        for chunk_rows, columns, replaced in chunks:
            batch = record_batch(chunk_rows, columns)
            rows += chunk_rows
            size += batch.nbytes
            yield batch, replaced
        # The window's buffers leave with the batches the caller let go, before the next call fills another.
        del chunks
        start = stop if resume is None else resume
        if on_examined is not None:
            on_examined(start)
        if rows:
            rows_per_batch = max(1, min(batch_size, batch_bytes * rows // max(2 * size, 1)))


def _warn_unreadable(skipped: UnreadableEvents) -> None:
    """Without a callback, the skipped events are summed up in one warning."""
    summary = skipped.summary()
    if skipped.callback is None and summary is not None:
        warnings.warn(summary, RuntimeWarning, stacklevel=3)


@contextlib.contextmanager
def opened(log: Any) -> Iterator[VeskoReaderCore]:
    """An open reader: `log` itself, or the log at path `log` (closed on exit)."""
    if isinstance(log, (str, bytes, os.PathLike)):
        reader = open_log(os.fsdecode(log))
        try:
            yield reader
        finally:
            reader.close()
    else:
        yield log


def selected_fields(fields: Sequence[str] | str | None) -> list[str]:
    """The fields a column read takes: every field for None, one name, or the names given."""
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


def _member_requests(detail_members: Any) -> list[str] | dict[str, list[str] | None] | None:
    """`detail_members` as the module takes it: member keys, or {key: its operations, or None for all}."""
    if detail_members is None:
        return None
    if isinstance(detail_members, Mapping):
        return {str(key): None if ops is None else selected_fields(ops) for key, ops in detail_members.items()}
    return selected_fields(detail_members)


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
    detail_members: Sequence[str] | Mapping[str, Collection[str] | None] | None = None,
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
    `detail_members` adds a column "detail.KEY" after the fields for each
    key: dictionary<int32, string> of that member's value as the "map" form
    of the detail holds it, null where the event's detail lacks it. A
    mapping {key: operations} keeps a member only for those operations (None:
    all), and other events' details are not decoded for it. Only these
    members are made, which costs far less than a whole detail.
    """
    select = selected_fields(fields)
    _check_detail(detail)
    members = _member_requests(detail_members)
    skipped = UnreadableEvents(on_unreadable)
    with opened(log) as reader:
        options: dict[str, Any] = {}
        tree = as_filter_tree(where, tz=tz, log=reader)
        if tree is not None:
            options["filter_tree"] = tree
        elif indices is not None:
            options["indices"] = indices if isinstance(indices, (array, memoryview)) else array("q", indices)
        if cancel is not None:
            options["cancel"] = cancel
        # Batches bounded in bytes too: a buffer grows by doubling, and the
        # copies then held for a moment stay small next to the table.
        chunks, bad = reader.read_columns(select, tz, chunk_rows=ARROW_BATCH_SIZE, chunk_bytes=ARROW_BATCH_BYTES,
                                          num_threads=num_threads, detail=detail, times_as_text=time_texts,
                                          time_of_day=time_of_day, detail_members=members,
                                          **options)
    skipped.add(bad)
    batches = [record_batch(*chunk) for chunk in chunks]
    table = pa.Table.from_batches([b for b in batches if b.num_rows] or batches[:1])
    _warn_unreadable(skipped)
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
                 on_progress: Callable[[int], None] | None, limit: int | None,
                 batch_bytes: int = ARROW_BATCH_BYTES, time_of_day: bool = False, detail_members: Any = None):
        self._log = log
        self._fields = selected_fields(fields)
        self._tz = tz
        self._options = {"detail": _check_detail(detail), "times_as_text": time_texts, "time_of_day": time_of_day,
                         "detail_members": _member_requests(detail_members)}
        self._batch_size = max(1, batch_size)
        self._batch_bytes = max(1, batch_bytes)
        self._num_threads = num_threads
        self._on_unreadable = on_unreadable
        self._on_progress = on_progress
        self._limit = limit
        with opened(log) as reader:
            self._where = as_filter_tree(where, tz=tz, log=reader)
            # The filter is compiled without a scan; an empty selection checks the
            # field names and gives the types.
            if self._where is not None:
                reader.check_filter(self._where, tz)
            chunks, _ = reader.read_columns(self._fields, tz, start=0, stop=0, **self._options)
        self.schema: pa.Schema = record_batch(*chunks[0]).schema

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
        skipped = UnreadableEvents(self._on_unreadable)
        emitted = 0
        with opened(self._log) as reader:
            for batch, replaced in record_batches(
                    reader, self._fields, self._where, self._tz, 0, reader.event_count,
                    batch_size=self._batch_size, batch_bytes=self._batch_bytes, num_threads=self._num_threads,
                    options=self._options, on_skipped=skipped.add, on_examined=self._on_progress):
                rows = batch.num_rows
                if not rows:
                    continue
                if self._limit is not None and emitted + rows >= self._limit:
                    yield batch.slice(0, self._limit - emitted), replaced
                    _warn_unreadable(skipped)
                    return
                emitted += rows
                yield batch, replaced
        _warn_unreadable(skipped)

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
    batch_bytes: int = ARROW_BATCH_BYTES,
    num_threads: int = 0,
    limit: int | None = None,
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
    on_progress: Callable[[int], None] | None = None,
    time_of_day: bool = False,
    detail_members: Sequence[str] | Mapping[str, Collection[str] | None] | None = None,
) -> EventBatches:
    """The events of `log` as `pyarrow.RecordBatch`es of at most `batch_size` rows and about `batch_bytes`.

    Takes the arguments of `to_arrow`; memory stays bounded on any log size
    and whatever its events hold, since the log is read a few batches at a
    time and heavy events (deep stacks, long details) make batches of fewer
    rows. Errors in `fields` or `where` are raised here, before any batch.
    `limit` stops after that many events; `on_progress` receives the number
    of event indices examined.
    """
    return EventBatches(log, fields, where, tz, detail, time_texts, batch_size, num_threads, on_unreadable,
                        on_progress, limit, batch_bytes, time_of_day, detail_members)
