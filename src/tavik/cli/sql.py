"""``tavik sql``: DuckDB over a log's events, processes and modules."""

from __future__ import annotations

import csv
import datetime
import decimal
import json
import re
import uuid
import os
from typing import IO, Any, Callable, Iterator, Sequence

import pyarrow as pa

import tavik
from tavik.arrow import ALL_FIELDS, iter_arrow
from tavik.dataset import CAPTURE_COLUMN, capture_row, captures_table, processes_table, read_range, with_capture

from .output import error_line, make_writer
from .params import CliError, resolve_tz

__all__ = ["event_fields_of", "run_query", "run_query_dataset", "run_query_many"]

RESULT_BATCH = 4096
"""Result rows fetched and written at a time."""

_COUNT_STAR = re.compile(r"count\s*\(\s*\*\s*\)", re.IGNORECASE)


def event_fields_of(query: str) -> list[str]:
    """The fields of the events table the query can use.

    Filling a column costs time (detail most), so only the fields whose
    names appear in the query are filled; a star (other than in count(*))
    or a COLUMNS expression needs them all. A name that appears only in a
    string or as another table's column merely costs its filling.
    """
    text = _COUNT_STAR.sub("", query)
    if "*" in text or re.search(r"\bcolumns\s*\(", text, re.IGNORECASE):
        return list(ALL_FIELDS)
    used = [f for f in ALL_FIELDS if re.search(rf"\b{f}\b", query, re.IGNORECASE)]
    return used or ["event_index"]


def _modules_table(reader: Any, processes: list[dict[str, Any]]) -> pa.Table:
    rows = []
    for p in processes:
        for m in reader.process_modules(p["process_index"]):
            rows.append({"process_index": p["process_index"], **m})
    schema = pa.schema([("process_index", pa.uint32()), ("base_address", pa.uint64()), ("size", pa.uint32()),
                        ("path", pa.string()), ("version", pa.string()), ("company", pa.string()),
                        ("description", pa.string()), ("timestamp", pa.uint32())])
    return pa.Table.from_pylist(rows, schema=schema)


def _plain(value: Any) -> Any:
    """A query result value as one the output writers take (texts, numbers, flags, lists, dicts)."""
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    if isinstance(value, (decimal.Decimal, uuid.UUID)):
        return str(value)
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


def run_query(reader: Any, query: str, tz: int, fmt: str, out: IO[str], name: str | None = None) -> None:
    """Run `query` over the log `reader` (named `name` in the captures table) and write its result to `out`."""
    import duckdb

    con = duckdb.connect()
    try:
        con.register("events", iter_arrow(reader, event_fields_of(query), tz=tz))
        processes = reader.processes(tz)
        con.register("processes", pa.Table.from_pylist(processes) if processes else pa.table({"process_index": []}))
        con.register("modules", _modules_table(reader, processes))
        if name is not None:
            row = capture_row(reader, name, file_size=os.path.getsize(name))
            con.register("captures", captures_table([row]).drop_columns(_EXPORT_ONLY))
        _run(con, query, fmt, out)
    finally:
        con.close()


_EXPORT_ONLY = ["files", "options", "events_written", "unreadable_events"]
"""Columns of the captures table that only a dataset fills."""


class _ManyEvents:
    """The events of several logs one after another, with the capture column: an Arrow stream DuckDB reads.

    Each scan opens the logs afresh, one at a time.
    """

    def __init__(self, logs: Sequence[tuple[str, int]], fields: list[str]):
        self._logs, self._fields = logs, fields
        path, tz = logs[0]
        with tavik.open_log(path) as reader:
            self.schema = with_capture(next(read_range(reader, fields, None, tz, 0, 0)), path).schema

    def _batches(self) -> Iterator[pa.RecordBatch]:
        for path, tz in self._logs:
            with tavik.open_log(path) as reader:
                for batch in read_range(reader, self._fields, None, tz, 0, reader.event_count, num_threads=0):
                    if batch.num_rows:
                        yield with_capture(batch, path)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        stream = pa.RecordBatchReader.from_batches(self.schema, self._batches())
        return stream.__arrow_c_stream__(requested_schema)


def run_query_many(logs: Sequence[str], query: str, tz: int | str, fmt: str, out: IO[str],
                   report: Callable[[str], None]) -> int:
    """Run `query` over several logs; a log that cannot be read is reported and left out (status 1)."""
    import duckdb

    status = 0
    opened: list[tuple[str, int]] = []
    processes: list[pa.Table] = []
    modules: list[pa.Table] = []
    captures: list[dict[str, Any]] = []
    for path in logs:
        try:
            with tavik.open_log(path) as reader:
                offset = resolve_tz(reader, tz)
                procs = reader.processes(offset)
                processes.append(processes_table(procs, path))
                table = _modules_table(reader, procs)
                modules.append(with_capture_table(table, path))
                captures.append(capture_row(reader, path, file_size=os.path.getsize(path)))
                opened.append((path, offset))
        except (RuntimeError, ValueError, OSError, MemoryError, UnicodeDecodeError) as exc:
            report(error_line(f"{path}: {exc} (skipped)"))
            status = 1
    if not opened:
        raise CliError("no log could be read")
    con = duckdb.connect()
    try:
        con.register("events", _ManyEvents(opened, event_fields_of(query)))
        con.register("processes", pa.concat_tables(processes))
        con.register("modules", pa.concat_tables(modules))
        con.register("captures", captures_table(captures).drop_columns(_EXPORT_ONLY))
        _run(con, query, fmt, out)
    finally:
        con.close()
    return status


def run_query_dataset(directories: Sequence[str], query: str, fmt: str, out: IO[str]) -> None:
    """Run `query` over the complete captures of exported datasets (the Parquet files, read by DuckDB)."""
    import duckdb

    from .many import complete_files

    events: list[str] = []
    processes: list[str] = []
    markers: list[str] = []
    for directory in directories:
        e, p, m = complete_files(directory)
        events += e
        processes += p
        markers += m
    if not markers:
        raise CliError(f"no complete capture in {', '.join(directories)}")
    import pyarrow.dataset as ds

    con = duckdb.connect()
    try:
        # Arrow datasets of the listed files, which DuckDB scans with the query's projection and filters:
        # file names are never read as globs or put into SQL text.
        try:
            tables = {"events": ds.dataset(events, format="parquet"),
                      "processes": ds.dataset(processes, format="parquet"),
                      "captures": ds.dataset(markers, format="parquet")}
        except (OSError, pa.ArrowException) as exc:
            raise CliError(f"Cannot read the dataset: {exc}") from None
        for name, table in tables.items():
            con.register(name, table)
        _run(con, query, fmt, out)
    finally:
        con.close()


def with_capture_table(table: pa.Table, name: str) -> pa.Table:
    return table.add_column(0, CAPTURE_COLUMN, pa.array([name] * table.num_rows, pa.string()))


def _run(con: Any, query: str, fmt: str, out: IO[str]) -> None:
    """Run `query` on the connection and write its result to `out` as a table, csv or JSON lines."""
    import duckdb

    try:
        relation = con.sql(query)
        if relation is None:  # a statement without a result
            return
        result = relation.to_arrow_reader(RESULT_BATCH)
        columns = list(result.schema.names)
        if fmt == "csv":
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(columns)
            for batch in result:
                writer.writerows(
                    [_csv_cell(row[c]) for c in columns] for row in _rows(batch)
                )
        elif fmt == "jsonl":
            encode = json.JSONEncoder(ensure_ascii=False, default=str).encode
            for batch in result:
                out.write("".join(encode({c: _plain(row[c]) for c in columns}) + "\n"
                                  for row in _rows(batch)))
        else:
            table = make_writer("table", out, columns)
            for batch in result:
                table.write([{c: _plain(row[c]) for c in columns} for row in _rows(batch)])
            table.close()
    except duckdb.Error as exc:
        raise CliError(str(exc)) from None


def _rows(batch: pa.RecordBatch) -> list[dict[str, Any]]:
    """The batch's rows as dicts, nanosecond times and durations as texts (a `datetime` holds microseconds)."""
    columns = [_without_nanoseconds(column) for column in batch.columns]
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names).to_pylist()


def _without_nanoseconds(column: pa.Array) -> pa.Array:
    """`column` with its nanosecond values as texts: ISO times with nine digits, Arrow's own texts inside lists."""
    kind = column.type
    if pa.types.is_timestamp(kind) and kind.unit == "ns":
        import pyarrow.compute as pc

        micro = pc.floor_temporal(column, unit="microsecond")
        rest = pc.subtract(column.cast(pa.int64()), micro.cast(pa.int64())).to_pylist()
        times = micro.cast(pa.timestamp("us", kind.tz)).to_pylist()
        return pa.array([None if t is None else _iso_ns(t, ns) for t, ns in zip(times, rest)], pa.string())
    plain = _plain_type(kind)
    return column if plain == kind else column.cast(plain)


def _iso_ns(when: datetime.datetime, nanoseconds: int) -> str:
    """`when` in ISO form with the `nanoseconds` past its microsecond (times of 1677-2262: four-digit years)."""
    text = when.isoformat(timespec="microseconds")
    return text[:26] + f"{nanoseconds:03d}" + text[26:]


def _plain_type(kind: pa.DataType) -> pa.DataType:
    """`kind` with every nanosecond time or duration in it as text."""
    if (pa.types.is_timestamp(kind) or pa.types.is_duration(kind)) and kind.unit == "ns":
        return pa.string()
    if pa.types.is_list(kind):
        return pa.list_(kind.value_field.with_type(_plain_type(kind.value_type)))
    if pa.types.is_large_list(kind):
        return pa.large_list(kind.value_field.with_type(_plain_type(kind.value_type)))
    if pa.types.is_fixed_size_list(kind):
        return pa.list_(kind.value_field.with_type(_plain_type(kind.value_type)), kind.list_size)
    if pa.types.is_map(kind):
        return pa.map_(_plain_type(kind.key_type), _plain_type(kind.item_type))
    if pa.types.is_struct(kind):
        return pa.struct([f.with_type(_plain_type(f.type)) for f in kind])
    return kind


def _csv_cell(value: Any) -> Any:
    value = _plain(value)
    if isinstance(value, (list, dict)):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if value is None:
        return ""
    return value
