"""Event output from Arrow columns: csv, jsonl and viewer-csv of ``tavik events``, ``tavik export`` and the
viewer's download.

The module fills the columns natively; the writers here turn a whole column
into Python values at once instead of one dict per event. The csv, jsonl
and viewer-csv texts are those of the row writers in `render` (a batch whose
texts held a lone surrogate is written by those writers from rows, so the
surrogate comes out exactly as before). Exports hold the detail as typed
JSON (one JSON type per key): Parquet keeps the column types, export's csv
is written by pyarrow.
"""

from __future__ import annotations

import codecs
import csv
import io
import json
import os
from json.encoder import encode_basestring  # type: ignore[attr-defined]
from typing import IO, Any, Callable, Iterator, Sequence

import pyarrow as pa
import pyarrow.compute as pc

import tavik
from tavik.arrow import EventBatches, iter_arrow

from .errors import EXIT_USAGE, CliError
from .files import open_output
from .render import TEXT_WRITERS, VIEWER_CSV_START, VIEWER_FIELDS, VIEWER_HEADER, ViewerCsvWriter, plain_value, time_of_day

__all__ = [
    "COLUMN_FORMATS",
    "EXPORT_FORMATS",
    "csv_values",
    "event_batches",
    "text_data",
    "export_events",
    "export_format",
    "write_events",
]

EXPORT_FORMATS = ("parquet", "csv", "jsonl", "viewer-csv", "timesketch")

COLUMN_FORMATS = ("csv", "jsonl", "viewer-csv")
"""The formats of `tavik events` written from columns here (the table: `tavik.cli.table_columns`)."""

_SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl"}

# The "detail" form each format shows: `tavik events` the dict as the row writers do, exports typed JSON.
_DETAIL = {"csv": "compact", "jsonl": "python", "viewer-csv": "pairs", "export-csv": "typed", "parquet": "typed",
           "export-jsonl": "typed"}


def export_format(path: str, fmt: str | None) -> str:
    """--format, or the format named by the suffix of `path`."""
    if fmt is not None:
        return fmt
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in _SUFFIXES:
        raise CliError(f"Cannot tell the format from {path!r}: use --format {'|'.join(EXPORT_FORMATS)}", EXIT_USAGE)
    return _SUFFIXES[suffix]


# -- column values -------------------------------------------------------------


def _texts(column: pa.Array) -> list[Any]:
    """A column as Python values; a dictionary's texts are made once, not once per event."""
    if pa.types.is_dictionary(column.type):
        texts = column.dictionary.to_pylist()
        return [texts[i] for i in column.indices.to_pylist()]
    return column.to_pylist()


def _flag_texts(column: pa.Array) -> list[str]:
    return ["n/a" if v is None else "True" if v else "False" for v in column.to_pylist()]


def _stack_texts(column: pa.Array) -> list[str]:
    return [" ".join([f"0x{a:x}" for a in frames]) for frames in column.to_pylist()]


def csv_values(batch: pa.RecordBatch, field: str) -> list[Any]:
    """The cells of `field` as the csv writer shows them (see `render.plain_value`)."""
    column = batch.column(field)
    if field in ("virtualized", "is_64_bit"):
        return _flag_texts(column)
    if field == "stacktrace":
        return _stack_texts(column)
    return _texts(column)


def _json_values(batch: pa.RecordBatch, field: str) -> pa.Array:
    """The cells of `field` as JSON texts, as Python's json module writes the row values.

    Whole columns at a time: numbers are cast, a dictionary's texts encoded
    once, free texts (path) quoted at once but for those with a character
    JSON escapes; only those and stack traces are encoded value by value.
    """
    column = batch.column(field)
    kind = column.type
    if field == "detail":  # already JSON texts
        return column
    if field == "virtualized":
        flags = pc.if_else(column.fill_null(False), "true", "false")
        return pc.if_else(column.is_null(), '"n/a"', flags)
    if pa.types.is_boolean(kind):
        return pc.if_else(column, "true", "false")
    if pa.types.is_integer(kind):
        return pc.cast(column, pa.string())
    if pa.types.is_large_list(kind):
        return pa.array(["[" + ", ".join(map(str, frames)) + "]" for frames in column.to_pylist()], pa.large_string())
    if pa.types.is_dictionary(kind):
        texts = pa.array([encode_basestring(t) for t in column.dictionary.to_pylist()], pa.string())
        return texts.take(column.indices)
    if field in ("timestamp", "duration"):  # texts of digits, '-', ':', 'T' and '.' only
        quote = pa.scalar('"', pa.large_string())
        return pc.binary_join_element_wise(quote, column, quote, pa.scalar("", pa.large_string()))
    if column.null_count:
        return pa.array(list(map(encode_basestring, column.to_pylist())), pa.large_string())
    # As encode_basestring: '\\' and '"' escaped, control characters too (rare: value by value).
    texts = column.cast(pa.large_string())
    quote = pa.scalar('"', pa.large_string())
    body = pc.replace_substring(pc.replace_substring(texts, "\\", "\\\\"), '"', '\\"')
    quoted = pc.binary_join_element_wise(quote, body, quote, pa.scalar("", pa.large_string()))
    control = pc.match_substring_regex(texts, r"[\x00-\x1f]")
    if pc.any(control).as_py():
        fixed = [encode_basestring(texts[k].as_py()) for k in pc.indices_nonzero(control).to_pylist()]
        quoted = pc.replace_with_mask(quoted, control, pa.array(fixed, pa.large_string()))
    return quoted


# -- writers -------------------------------------------------------------------


class _RowsFallback:
    """The row writer of the same format, for batches that must be written from rows."""

    def __init__(self, fmt: str, stream: IO[str], columns: Sequence[str], reader: Any, fields: list[str], tz: int):
        self._writer = None
        if fmt != "csv":
            # Made on a scratch stream, which takes the header the column writer has written already.
            if fmt == "viewer-csv":
                self._writer = ViewerCsvWriter(io.StringIO(), locale=reader.locale)
            else:
                self._writer = TEXT_WRITERS[fmt](io.StringIO(), columns)
            self._writer.stream = stream
        self._stream, self._columns, self._fmt = stream, list(columns), fmt
        self._reader, self._fields, self._tz = reader, fields, tz

    def write(self, batch: pa.RecordBatch) -> None:
        indices = batch.column("event_index").to_pylist()
        rows = self._reader.read_events_batch(indices, self._fields, self._tz)
        if self._fmt == "csv":  # the header is already written
            csv.writer(self._stream, lineterminator="\n").writerows(
                [plain_value(c, e.get(c)) for c in self._columns] for e in rows
            )
        else:
            assert self._writer is not None
            self._writer.write(rows)


def _write_csv(stream: IO[str], columns: Sequence[str]) -> Callable[[pa.RecordBatch], None]:
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(columns)

    def write(batch: pa.RecordBatch) -> None:
        writer.writerows(zip(*[csv_values(batch, c) for c in columns]))

    return write


def _write_jsonl(stream: IO[str], columns: Sequence[str]) -> Callable[[pa.RecordBatch], None]:
    keys = [encode_basestring(c) + ": " for c in columns]

    def text(value: str) -> pa.Scalar:
        return pa.scalar(value, pa.large_string())

    prefixes = [text(key) for key in keys]
    empty, comma, opening, closing = text(""), text(", "), text("{"), text("}\n")

    def write(batch: pa.RecordBatch) -> None:
        members = [pc.binary_join_element_wise(prefix, _json_values(batch, c).cast(pa.large_string()), empty)
                   for prefix, c in zip(prefixes, columns)]
        body = pc.binary_join_element_wise(*members, comma) if len(members) > 1 else members[0]
        _write_texts(stream, pc.binary_join_element_wise(opening, body, closing, empty))

    return write


def text_data(texts: pa.Array) -> pa.Buffer | None:
    """The UTF-8 bytes of a large_string array's texts, one after another, as a slice of its data buffer
    (None when there are none)."""
    if len(texts) == 0:
        return None
    _, offsets, data = texts.buffers()
    bounds = pa.Array.from_buffers(pa.int64(), len(texts) + 1, [None, offsets], offset=texts.offset)
    start, end = bounds[0].as_py(), bounds[-1].as_py()
    return data.slice(start, end - start) if end > start else None


def _writes_utf8(stream: IO[str]) -> bool:
    """Whether a text stream encodes as UTF-8 onto a byte buffer of its own, to which UTF-8 may go directly."""
    try:
        return hasattr(stream, "buffer") and codecs.lookup(getattr(stream, "encoding", None) or "").name == "utf-8"
    except LookupError:
        return False


def _write_texts(stream: IO[str], lines: pa.Array) -> None:
    """The texts of a string array one after another, read from its data buffer at once: to a UTF-8 stream's
    buffer as they are (valid UTF-8: a lone surrogate of the log is U+FFFD in columns), else decoded."""
    data = text_data(lines.cast(pa.large_string()))
    if data is None:
        return
    if _writes_utf8(stream):
        stream.flush()
        stream.buffer.write(data)  # type: ignore[attr-defined]
    else:
        stream.write(data.to_pybytes().decode("utf-8"))


def _escaped(texts: pa.Array) -> pa.Array:
    """Each text as it stands between double quotes (a quote inside doubled, null as empty), as large_string;
    a dictionary's texts are escaped once."""
    if pa.types.is_dictionary(texts.type):
        return _escaped(texts.dictionary).take(texts.indices)
    texts = pc.cast(texts, pa.large_string()).fill_null("")
    return pc.replace_substring(texts, '"', '""') if pc.any(pc.match_substring(texts, '"')).as_py() else texts


def _write_viewer_csv(stream: IO[str], columns: Sequence[str]) -> Callable[[pa.RecordBatch], None]:
    stream.write(VIEWER_CSV_START)
    between, start, end = (pa.scalar(t, pa.large_string()) for t in ('","', '"', '"\r\n'))
    empty = pa.scalar("", pa.large_string())

    def write(batch: pa.RecordBatch) -> None:
        # "timestamp" holds the locale's time of day and "detail_text" the display text, both made natively.
        # Every field quoted: the quotes between fields join the cells, the first and the last end the line.
        cells = [_escaped(batch.column(c)) for c in VIEWER_FIELDS]
        _write_texts(stream, pc.binary_join_element_wise(start, pc.binary_join_element_wise(*cells, between), end,
                                                         empty))

    return write


def write_events(
    reader: Any,
    fmt: str,
    stream: IO[str],
    columns: Sequence[str],
    select: list[str],
    tree: Any,
    tz: int,
    *,
    limit: int | None = None,
    on_progress: Callable[[int], None] | None = None,
    on_unreadable: Callable[[tavik.UnreadableEvent], None] | None = None,
    export: bool = False,
) -> None:
    """Write the events as ``tavik events`` does in csv, jsonl or viewer-csv, from columns; as ``tavik export``
    does with `export` (jsonl: the detail as typed JSON)."""
    batches = event_batches(reader, "export-jsonl" if export and fmt == "jsonl" else fmt, select, tree, tz, limit,
                       on_progress, on_unreadable)
    write = {"csv": _write_csv, "jsonl": _write_jsonl, "viewer-csv": _write_viewer_csv}[fmt](stream, columns)
    fallback = _RowsFallback(fmt, stream, columns, reader, select, tz)
    for batch, replaced in batches.batches_and_losses():
        if replaced and not (export and fmt == "jsonl"):  # typed JSON has no row writer
            fallback.write(batch)
        else:
            write(batch)
    stream.flush()


def event_batches(
    reader: Any, fmt: str, select: list[str], tree: Any, tz: int, limit: int | None,
    on_progress: Callable[[int], None] | None, on_unreadable: Callable[[tavik.UnreadableEvent], None] | None,
    *, time_texts: bool = True,
) -> EventBatches:
    """The column batches a format is written from: the detail in the form it shows, times as texts."""
    return iter_arrow(reader, select, tree, tz=tz, detail=_DETAIL.get(fmt, "json"), time_texts=time_texts,
                      time_of_day=fmt == "viewer-csv", limit=limit, on_progress=on_progress,
                      on_unreadable=on_unreadable)


# -- export --------------------------------------------------------------------


def _parquet_metadata(reader: Any, tz: int) -> dict[bytes, bytes]:
    """The log's system details and process table, as JSON texts."""
    dump = lambda value: json.dumps(value, ensure_ascii=False).encode("utf-8", "surrogatepass")  # noqa: E731
    return {
        b"tavik.system_details": dump(reader.system_details()),
        b"tavik.processes": dump(reader.processes(tz)),
    }


def export_events(
    reader: Any,
    fmt: str,
    path: str,
    select: list[str],
    columns: Sequence[str],
    tree: Any,
    tz: int,
    *,
    on_progress: Callable[[int], None] | None = None,
    on_unreadable: Callable[[tavik.UnreadableEvent], None] | None = None,
) -> None:
    """Write the events' `columns` (canonical names of `select`) to `path` in `fmt`."""
    if fmt == "timesketch":
        _export_timeline(reader, path, select, tree, on_progress, on_unreadable)
        return
    if fmt in ("jsonl", "viewer-csv"):
        with open_output(path) as out:
            write_events(reader, fmt, out.stream, VIEWER_FIELDS if fmt == "viewer-csv" else columns, select, tree,
                         tz, on_progress=on_progress, on_unreadable=on_unreadable, export=True)
        return
    columns = list(columns)
    if fmt == "csv":
        import pyarrow.csv as pacsv

        batches = event_batches(reader, "export-csv", select, tree, tz, None, on_progress, on_unreadable)
        with open_output(path, binary=True) as out:
            writer = pacsv.CSVWriter(out.stream, _csv_ready(batches.schema.empty_table().select(columns)).schema)
            for batch in batches:
                writer.write_table(_csv_ready(batch.select(columns)))
            writer.close()
        return
    if fmt == "parquet":
        import pyarrow.parquet as pq

        batches = event_batches(reader, "parquet", select, tree, tz, None, on_progress, on_unreadable, time_texts=False)
        schema = pa.schema([batches.schema.field(c) for c in columns], metadata=_parquet_metadata(reader, tz))
        with open_output(path, binary=True) as out:
            with pq.ParquetWriter(out.stream, schema) as writer:
                for batch in batches:
                    writer.write_batch(batch.select(columns))
        return
    raise CliError(f"unknown export format {fmt!r}", EXIT_USAGE)


def _export_timeline(
    reader: Any,
    path: str,
    select: list[str],
    tree: Any,
    on_progress: Callable[[int], None] | None,
    on_unreadable: Callable[[tavik.UnreadableEvent], None] | None,
) -> None:
    """JSON lines of timeline records; times are always UTC there, whatever --tz says."""
    from tavik.timeline import event_record

    fields = list(dict.fromkeys(["timestamp", "process_name", "pid", "operation", "path", "result", *select]))
    with open_output(path) as out:
        for batch in tavik.iter_event_batches(reader, fields, tree, 0, on_progress=on_progress,
                                              on_unreadable=on_unreadable):
            out.stream.write("".join(json.dumps(event_record(e), ensure_ascii=False) + "\n" for e in batch))


def _csv_ready(data: pa.RecordBatch | pa.Table) -> pa.Table:
    """Columns pyarrow's csv writer takes, with the csv texts of flags and stack traces."""
    table = pa.Table.from_batches([data]) if isinstance(data, pa.RecordBatch) else data
    for i, name in enumerate(table.column_names):
        kind = table.schema.field(i).type
        if pa.types.is_boolean(kind) or pa.types.is_large_list(kind):
            column = table.column(i).combine_chunks() if table.num_rows else pa.array([], kind)
            texts = _flag_texts(column) if pa.types.is_boolean(kind) else _stack_texts(column)
            table = table.set_column(i, name, pa.array(texts, pa.string()))
    return table
