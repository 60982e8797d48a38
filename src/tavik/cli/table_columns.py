"""The event table of ``tavik events`` (not folded) from Arrow columns: each column's cells cut or padded at
once, lines written as UTF-8 bytes; the same lines `TableWriter` writes from rows."""

from __future__ import annotations

from typing import IO, Any, Callable, Sequence

import pyarrow as pa
import pyarrow.compute as pc

import tavik
from tavik.export import csv_values, event_batches, text_data

from .output import TableWriter, cell_text, column_title

__all__ = ["write_table"]

# Printable ASCII: such texts are cut or padded to a table's column by whole columns at a time.
_PRINTABLE_ASCII = r"^[\x20-\x7e]*$"


def _bytes_of(texts: pa.Array) -> bytes:
    """The texts of a large_string array one after another, as UTF-8 bytes."""
    data = text_data(texts)
    return b"" if data is None else data.to_pybytes()


def _printable_ascii(texts: pa.Array) -> bool:
    """Whether every text of a large_string array is printable ASCII, from all its bytes at once."""
    data = text_data(texts)
    if data is None:
        return True
    low, high = pc.min_max(pa.Array.from_buffers(pa.uint8(), data.size, [None, data])).values()
    return bool(low.as_py() >= 0x20 and high.as_py() <= 0x7E)


def _large(text: str) -> pa.Scalar:
    return pa.scalar(text, pa.large_string())


class _TableFromColumns:
    """The lines of the event table (not folded) from columns, as `TableWriter` writes them from rows."""

    def __init__(self, stream: IO[str], columns: Sequence[str], event_count: int):
        self.rows_writer = TableWriter(stream, columns, index_width=len(str(max(0, event_count - 1))))
        self._table = self.rows_writer._table
        self._stream, self._columns = stream, list(columns)
        self._header = False

    def header(self) -> None:
        if not self._header:
            self._header = True
            self.rows_writer._header = True
            self._table.write_header([column_title(c) for c in self._columns])

    def _cell(self, i: int, text: str) -> str:
        return self._table.cell(i, text if text.isprintable() else cell_text(text))

    def _cells(self, batch: pa.RecordBatch, i: int, field: str) -> pa.Array:
        column = batch.column(field)
        if pa.types.is_dictionary(column.type):  # each text once
            texts = [self._cell(i, t) for t in column.dictionary.to_pylist()]
            return pa.array(texts, pa.large_string()).take(column.indices)
        if not (pa.types.is_integer(column.type) or pa.types.is_large_string(column.type)
                or pa.types.is_string(column.type)):  # flags and stack traces
            return pa.array([self._cell(i, str(v)) for v in csv_values(batch, field)], pa.large_string())
        # Numbers and free texts: printable ASCII cut or padded by whole columns, the others one by one.
        texts = column.cast(pa.large_string())
        width = self._table.widths[i]
        cut = pc.binary_join_element_wise(pc.utf8_slice_codeunits(texts, 0, width - 1), _large("\u2026"), _large(""))
        cells = pc.if_else(pc.greater(pc.utf8_length(texts), width), cut, pc.utf8_rpad(texts, width, " "))
        if _printable_ascii(texts):
            return cells
        other = pc.invert(pc.match_substring_regex(texts, _PRINTABLE_ASCII))
        if pc.any(other).as_py():
            fixed = [self._cell(i, texts[k].as_py()) for k in pc.indices_nonzero(other).to_pylist()]
            cells = pc.replace_with_mask(cells, other, pa.array(fixed, pa.large_string()))
        return cells

    def write(self, batch: pa.RecordBatch) -> None:
        self.header()
        cells = [self._cells(batch, i, c) for i, c in enumerate(self._columns)]
        line = pc.binary_join_element_wise(*cells, _large(self._table.GAP)) if len(cells) > 1 else cells[0]
        line = pc.utf8_rtrim_whitespace(line)
        lines = pc.binary_join_element_wise(line, _large("\n"), _large(""))
        buffer = getattr(self._stream, "buffer", None)
        if buffer is not None and getattr(self._stream, "encoding", "").lower().replace("-", "") == "utf8":
            self._stream.flush()  # the lines' UTF-8 bytes go straight to the file
            buffer.write(_bytes_of(lines))
        else:
            self._stream.write(_bytes_of(lines).decode("utf-8"))


def write_table(
    reader: Any,
    stream: IO[str],
    columns: Sequence[str],
    select: list[str],
    tree: Any,
    tz: int,
    *,
    limit: int | None = None,
    on_progress: Callable[[int], None] | None = None,
    on_unreadable: Callable[[tavik.UnreadableEvent], None] | None = None,
) -> None:
    """Write the event table (not folded) of ``tavik events`` from columns."""
    batches = event_batches(reader, "table", select, tree, tz, limit, on_progress, on_unreadable)
    table = _TableFromColumns(stream, columns, reader.event_count)
    for batch, replaced in batches.batches_and_losses():
        if replaced:  # the row writer shows such texts as it always has
            table.header()
            indices = batch.column("event_index").to_pylist()
            table.rows_writer.write(reader.read_events_batch(indices, select, tz))
        else:
            table.write(batch)
    table.header()
    stream.flush()
