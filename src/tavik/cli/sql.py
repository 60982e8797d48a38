"""``tavik sql``: DuckDB over a log's events, processes and modules."""

from __future__ import annotations

import csv
import datetime
import decimal
import json
import re
import uuid
from typing import IO, Any

import pyarrow as pa

from tavik.arrow import ALL_FIELDS, iter_arrow

from .output import make_writer
from .params import CliError

__all__ = ["run_query", "event_fields_of"]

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


def run_query(reader: Any, query: str, tz: int, fmt: str, out: IO[str]) -> None:
    """Run `query` and write its result to `out` as a table, csv or JSON lines."""
    import duckdb

    con = duckdb.connect()
    try:
        con.register("events", iter_arrow(reader, event_fields_of(query), tz=tz))
        processes = reader.processes(tz)
        con.register("processes", pa.Table.from_pylist(processes) if processes else pa.table({"process_index": []}))
        con.register("modules", _modules_table(reader, processes))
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
                        [_csv_cell(row[c]) for c in columns] for row in batch.to_pylist()
                    )
            elif fmt == "jsonl":
                encode = json.JSONEncoder(ensure_ascii=False, default=str).encode
                for batch in result:
                    out.write("".join(encode({c: _plain(row[c]) for c in columns}) + "\n"
                                      for row in batch.to_pylist()))
            else:
                table = make_writer("table", out, columns)
                for batch in result:
                    table.write([{c: _plain(row[c]) for c in columns} for row in batch.to_pylist()])
                table.close()
        except duckdb.Error as exc:
            raise CliError(str(exc)) from None
    finally:
        con.close()


def _csv_cell(value: Any) -> Any:
    value = _plain(value)
    if isinstance(value, (list, dict)):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    if value is None:
        return ""
    return value
