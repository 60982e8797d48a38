"""``tavik sql``: DuckDB over a log's events, processes and modules."""

from __future__ import annotations

import csv
import datetime
import decimal
import json
import re
import uuid
import os
from typing import IO, Any, Callable, Iterable, Iterator, Sequence

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
from rich.cells import cell_len

import tavik
from tavik.arrow import ALL_FIELDS, iter_arrow
from tavik.dataset import CAPTURE_COLUMN, capture_row, captures_table, processes_table, read_range, with_capture
from tavik.rules import duration_text

from .output import PlainTable, cell_text, content_widths, error_line, plain_value, table_width
from .params import CliError, resolve_tz

__all__ = ["EventsDataset", "ResultTable", "run_query", "run_query_dataset", "run_query_many"]

RESULT_BATCH = 4096
"""Result rows fetched and written at a time."""


class EventsDataset(ds.InMemoryDataset):  # type: ignore[misc,unused-ignore]
    """The events table as DuckDB sees it: every column declared, only the columns a scan reads filled.

    DuckDB hands a pyarrow Dataset's `scanner` the columns each scan of the
    table reads and the filter it pushes down. This dataset holds no rows:
    each scan reads the log(s) afresh through `batches(fields)`, which
    yields record batches of exactly `fields`; it fills the columns the scan
    reads and those its filter tests, and applies the filter.
    """

    def __init__(self, schema: pa.Schema, batches: Callable[[list[str]], Iterator[pa.RecordBatch]],
                 event_count: int):
        super().__init__(schema.empty_table())
        self._batches = batches
        self._event_count = event_count

    def scanner(self, columns: Sequence[str] | None = None, filter: Any = None, **options: Any) -> _Scan:
        names = self.schema.names
        wanted = list(names) if columns is None else list(columns)
        needed = set(wanted)
        if filter is not None:
            # The filter's text names the fields it tests (a name that merely
            # appears in a value costs only its filling); one that names none
            # refers to them some other way, and gets them all.
            text = str(filter)
            tested = [n for n in names if re.search(rf"\b{re.escape(n)}\b", text)]
            needed.update(tested or names)
        fields = [n for n in names if n in needed] or names[:1]

        def scan() -> Iterator[pa.RecordBatch]:
            for batch in self._batches(fields):
                if filter is not None:
                    batch = batch.filter(filter)
                if batch.num_rows:
                    yield batch.select(wanted)

        return _Scan(pa.schema([self.schema.field(n) for n in wanted]), scan())

    def count_rows(self, filter: Any = None, **options: Any) -> int:
        if filter is None:
            return self._event_count
        return sum(batch.num_rows for batch in self.scanner(columns=[], filter=filter).to_reader())

    def all_columns(self) -> _AllColumns:
        """The same table as an Arrow stream of every column, for an engine that does not call `scanner`."""
        return _AllColumns(self.schema, lambda: self._batches(self.schema.names))


class _Scan:
    """One scan of `EventsDataset`, as a pyarrow Scanner offers it (`projected_schema`, `to_reader`).

    The batches are read as the consumer pulls them, on its thread: nothing
    is read ahead, so memory stays at a batch and a scan stopped early (a
    LIMIT) leaves no reading behind.
    """

    def __init__(self, schema: pa.Schema, batches: Iterator[pa.RecordBatch]):
        self.projected_schema = schema
        self._batches = batches

    def to_reader(self) -> pa.RecordBatchReader:
        return pa.RecordBatchReader.from_batches(self.projected_schema, self._batches)


class _AllColumns:
    """Every column of the events, read afresh by each scan (an Arrow stream)."""

    def __init__(self, schema: pa.Schema, batches: Callable[[], Iterator[pa.RecordBatch]]):
        self.schema = schema
        self._batches = batches

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        reader = pa.RecordBatchReader.from_batches(self.schema, self._batches())
        return reader.__arrow_c_stream__(requested_schema)


def _register_events(con: Any, events: EventsDataset) -> None:
    """Register the events table; every column is filled when this DuckDB would not ask for the ones it reads."""
    con.register("events", events if _scans_through_scanner(con) else events.all_columns())


def _scans_through_scanner(con: Any) -> bool:
    """Whether DuckDB reads a pyarrow Dataset through the dataset's own `scanner` (tried on a one-row probe)."""
    import duckdb

    one = pa.record_batch([pa.array([1], pa.int64())], names=["x"])
    probe = EventsDataset(one.schema, lambda fields: iter([one]), 1)
    name = "tavik_scanner_probe"
    try:
        con.register(name, probe)
        return bool(con.execute(f"SELECT sum(x) FROM {name}").fetchall() == [(1,)])
    except duckdb.Error:
        return False
    finally:
        con.unregister(name)


def _events_of_log(reader: Any, tz: int) -> EventsDataset:
    """The events table of one open log."""

    def batches(fields: list[str]) -> Iterator[pa.RecordBatch]:
        for batch in iter_arrow(reader, fields, tz=tz, detail="typed"):
            yield batch.select(fields)

    return EventsDataset(iter_arrow(reader, ALL_FIELDS, tz=tz, detail="typed").schema, batches, reader.event_count)


def _events_of_logs(logs: Sequence[tuple[str, int]], event_count: int) -> EventsDataset:
    """The events of several logs one after another, with the capture column first.

    Each scan opens the logs afresh, one at a time.
    """
    path, tz = logs[0]
    with tavik.open_log(path) as reader:
        schema = with_capture(next(read_range(reader, ALL_FIELDS, None, tz, 0, 0)), path).schema

    def batches(fields: list[str]) -> Iterator[pa.RecordBatch]:
        event_fields = [f for f in fields if f != CAPTURE_COLUMN]
        for path, tz in logs:
            with tavik.open_log(path) as reader:
                for batch in read_range(reader, event_fields, None, tz, 0, reader.event_count, num_threads=0):
                    if batch.num_rows:
                        yield with_capture(batch, path).select(fields)

    return EventsDataset(schema, batches, event_count)


def _modules_table(reader: Any, processes: list[dict[str, Any]]) -> pa.Table:
    rows = []
    for p in processes:
        for m in reader.process_modules(p["process_index"]):
            rows.append({"process_index": p["process_index"], **m})
    schema = pa.schema([("process_index", pa.uint32()), ("base_address", pa.uint64()), ("size", pa.uint32()),
                        ("path", pa.string()), ("version", pa.string()), ("company", pa.string()),
                        ("description", pa.string()), ("timestamp", pa.uint32())])
    return pa.Table.from_pylist(rows, schema=schema)


def _interval_text(value: Any) -> str:
    """A DuckDB interval (months, days, nanoseconds) as a duration text; months, which have no fixed length, apart."""
    text = duration_text(value.days * _NS_PER_DAY + value.nanoseconds)
    if not value.months:
        return text
    return f"{value.months} month{'' if abs(value.months) == 1 else 's'} {text}"


_NS_PER_DAY = 86_400 * 1_000_000_000


def _plain(value: Any) -> Any:
    """A query result value as one the output writers take (texts, numbers, flags, lists, dicts)."""
    if isinstance(value, pa.MonthDayNano):
        return _interval_text(value)
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return duration_text(((value.days * 86_400 + value.seconds) * 1_000_000 + value.microseconds) * 1000)
    if isinstance(value, (decimal.Decimal, uuid.UUID)):
        return str(value)
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


_NS_PER_UNIT = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1000, "ns": 1}


def _values(column: pa.Array) -> list[Any]:
    """A result column as plain values (see `_plain`), converted a column at a time where Arrow can.

    Times keep every digit without passing through Python's datetime, which
    holds microseconds only (and needs pandas for nanoseconds): a timestamp
    is its ISO 8601 text ("2024-07-10T10:45:30.123456700+00:00"), a duration
    or interval the text events show durations with ("0.0000120").
    """
    kind = column.type
    if pa.types.is_timestamp(kind):
        try:
            texts = pc.cast(column, pa.string())  # "2024-07-10 10:45:30.123456700+0000"
        except pa.ArrowException:  # a zone this system's time zone database lacks: written in UTC
            plain = pc.cast(column.cast(pa.timestamp(kind.unit)), pa.string())
            texts = plain if kind.tz is None else pc.binary_join_element_wise(plain, "+0000", "")
        texts = pc.replace_substring(texts, " ", "T", max_replacements=1)
        texts = pc.replace_substring_regex(texts, r"Z$", "+00:00")
        return pc.replace_substring_regex(texts, r"([+-]\d\d)(\d\d)$", r"\1:\2").to_pylist()
    if pa.types.is_date(kind) or pa.types.is_time(kind):
        return pc.cast(column, pa.string()).to_pylist()
    if pa.types.is_duration(kind):
        factor = _NS_PER_UNIT[kind.unit]
        return [None if v is None else duration_text(v * factor) for v in column.cast(pa.int64()).to_pylist()]
    if pa.types.is_nested(kind):
        # Times inside lists and structs become Arrow's own text, every digit kept
        # (datetime holds microseconds only); durations there are cut to microseconds.
        column = column.cast(_microseconds(kind), safe=False)
    return [_plain(v) for v in column.to_pylist()]


def _microseconds(kind: pa.DataType) -> pa.DataType:
    """`kind` with every nanosecond time type (at any depth) in microseconds, timestamps as text."""
    if pa.types.is_timestamp(kind) and kind.unit == "ns":
        return pa.string()
    if pa.types.is_duration(kind) and kind.unit == "ns":
        return pa.duration("us")
    if pa.types.is_time64(kind) and kind.unit == "ns":
        return pa.time64("us")
    if pa.types.is_list(kind) or pa.types.is_large_list(kind):
        of = pa.list_ if pa.types.is_list(kind) else pa.large_list
        return of(kind.value_field.with_type(_microseconds(kind.value_type)))
    if pa.types.is_fixed_size_list(kind):
        return pa.list_(kind.value_field.with_type(_microseconds(kind.value_type)), kind.list_size)
    if pa.types.is_struct(kind):
        return pa.struct([kind.field(i).with_type(_microseconds(kind.field(i).type)) for i in range(kind.num_fields)])
    if pa.types.is_map(kind):
        return pa.map_(kind.key_field.with_type(_microseconds(kind.key_type)),
                       kind.item_field.with_type(_microseconds(kind.item_type)))
    return kind


def _rows(batch: pa.RecordBatch) -> Iterator[tuple[Any, ...]]:
    """The rows of a result batch as tuples of plain values (a column named twice stays twice)."""
    return zip(*[_values(batch.column(i)) for i in range(batch.num_columns)])


def run_query(reader: Any, query: str, tz: int, fmt: str, out: IO[str], name: str | None = None) -> None:
    """Run `query` over the log `reader` (named `name` in the captures table) and write its result to `out`."""
    import duckdb

    con = duckdb.connect()
    try:
        _register_events(con, _events_of_log(reader, tz))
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
        _register_events(con, _events_of_logs(opened, sum(c["event_count"] for c in captures)))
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
                writer.writerows([_csv_cell(v) for v in row] for row in _rows(batch))
        elif fmt == "jsonl":
            encode = json.JSONEncoder(ensure_ascii=False, default=str).encode
            for batch in result:
                out.write("".join(encode(dict(zip(columns, row))) + "\n" for row in _rows(batch)))
        else:
            table = ResultTable(out, result.schema)
            for batch in result:
                table.write(_rows(batch))
            table.close()
    except duckdb.Error as exc:
        raise CliError(str(exc)) from None


def _csv_cell(value: Any) -> Any:
    if isinstance(value, (list, dict)):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if value is None:
        return ""
    return value


class ResultTable:
    """A query's result as a table whose columns are sized to their content.

    The widths come from the first batch of rows and the column names. When
    the table is wider than the line (the terminal's, $COLUMNS or
    PIPE_WIDTH), numbers and times keep their width and are never cut (a
    longer one in a later batch runs on), and texts share the rest of the
    line, folding onto the following lines as ``events --wrap`` does.
    """

    def __init__(self, out: IO[str], schema: pa.Schema):
        self._out = out
        self._names = list(schema.names)
        self._whole = [i for i, f in enumerate(schema) if _is_whole(f.type)]
        self._right = [i for i, f in enumerate(schema) if _is_number(f.type)]
        self._table: PlainTable | None = None

    def write(self, rows: Iterable[Sequence[Any]]) -> None:
        cells = [[_cell(name, value) for name, value in zip(self._names, row)] for row in rows]
        if self._table is None:
            self._start(cells)
        assert self._table is not None
        self._table.write_rows(cells)

    def close(self) -> None:
        if self._table is None:  # no rows: still show the columns
            self._start([])
        self._out.flush()

    def _start(self, cells: list[list[str]]) -> None:
        natural = [cell_len(name) for name in self._names]
        longest_word = [1] * len(natural)
        for row in cells:
            natural = [max(w, cell_len(text)) for w, text in zip(natural, row)]
            longest_word = [max(w, *map(cell_len, text.split(" "))) for w, text in zip(longest_word, row)]
        # A text column is at least as wide as its longest word (a stack address, a name), up to _MAX_FLOOR.
        floors = [max(_MIN_TEXT, min(_MAX_FLOOR, w)) for w in longest_word]
        widths = content_widths(natural, self._whole, table_width(self._out), floors)
        self._table = PlainTable(self._out, widths, right=self._right, whole=self._whole)
        self._table.write_header([cell_text(name) for name in self._names])


_MIN_TEXT = 12
_MAX_FLOOR = 24


def _is_number(kind: pa.DataType) -> bool:
    return bool(pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind))


def _is_whole(kind: pa.DataType) -> bool:
    """Values that are never cut: numbers, times, durations and flags."""
    return _is_number(kind) or bool(pa.types.is_temporal(kind) or pa.types.is_interval(kind)
                                    or pa.types.is_boolean(kind))


def _cell(name: str, value: Any) -> str:
    text = value if value.__class__ is str else plain_value(name, value)
    return text if text.isprintable() else cell_text(text)
