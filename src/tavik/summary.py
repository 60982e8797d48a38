"""Summaries of a log per file, registry key, network endpoint pair or process.

The events are taken as one Arrow table (`events_table`) and summed up by
DuckDB, so no Python code runs per event::

    rows = tavik.summarize(log, "files", where=["process_name", "regex", "^notepad"], tz=3600)
    for row in rows[:10]:
        print(row["path"], row["events"], row["bytes_read"], row["bytes_written"])

Every summary row has "events", "first_time" and "last_time" (texts in
`tz`, as the event times are shown) besides its own counts. Bytes read,
written, sent and received are the lengths of the transfers that
succeeded (result SUCCESS): a failed read, or one that met the end of the
file, moved nothing.
"""

from __future__ import annotations

from typing import Any, Callable, Sequence

import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

__all__ = ["SUMMARY_KINDS", "events_table", "summarize"]

SUMMARY_KINDS = ("files", "registry", "network", "processes")


# The event class each summary reads (None: every class).
_CLASS = {"files": "File System", "registry": "Registry", "network": "Network", "processes": None}

_FIELDS = {
    "files": ["path", "operation", "result", "duration", "timestamp", "detail"],
    "registry": ["path", "operation", "duration", "timestamp"],
    "network": ["path", "operation", "result", "timestamp", "detail"],
    "processes": ["process_index", "event_class", "path", "timestamp"],
}

_LENGTH = "TRY_CAST(REPLACE(json_extract_string(detail, '$.Length'), ',', '') AS HUGEINT)"

# Bytes moved: the lengths of the transfers that succeeded. A read that failed, or
# ended with END OF FILE, moved nothing, whatever length it asked for.
_MOVED = f"coalesce(sum({_LENGTH}) FILTER (WHERE result = 'SUCCESS' AND {{}}), 0)"

_SQL = {
    "files": f"""
        SELECT path,
               count(*) AS events,
               count(*) FILTER (WHERE operation = 'CreateFile') AS opens,
               count(*) FILTER (WHERE operation = 'CloseFile') AS closes,
               count(*) FILTER (WHERE operation = 'ReadFile') AS reads,
               count(*) FILTER (WHERE operation = 'WriteFile') AS writes,
               count(*) FILTER (WHERE operation NOT IN ('CreateFile', 'CloseFile', 'ReadFile', 'WriteFile')) AS other,
               {_MOVED.format("operation = 'ReadFile'")} AS bytes_read,
               {_MOVED.format("operation = 'WriteFile'")} AS bytes_written,
               coalesce(sum(duration_ns), 0) AS duration_ns,
               min(time_ns) AS first_ns, max(time_ns) AS last_ns
        FROM ev GROUP BY path ORDER BY events DESC, path""",
    "registry": """
        SELECT path,
               count(*) AS events,
               count(*) FILTER (WHERE operation IN ('RegOpenKey', 'RegCreateKey')) AS opens,
               count(*) FILTER (WHERE operation = 'RegCloseKey') AS closes,
               count(*) FILTER (WHERE operation LIKE 'RegQuery%' OR operation LIKE 'RegEnum%') AS reads,
               count(*) FILTER (WHERE operation LIKE 'RegSet%' OR operation LIKE 'RegDelete%'
                                OR operation = 'RegRenameKey') AS writes,
               count(*) FILTER (WHERE NOT (operation IN ('RegOpenKey', 'RegCreateKey', 'RegCloseKey', 'RegRenameKey')
                                OR operation LIKE 'RegQuery%' OR operation LIKE 'RegEnum%'
                                OR operation LIKE 'RegSet%' OR operation LIKE 'RegDelete%')) AS other,
               coalesce(sum(duration_ns), 0) AS duration_ns,
               min(time_ns) AS first_ns, max(time_ns) AS last_ns
        FROM ev GROUP BY path ORDER BY events DESC, path""",
    "network": f"""
        SELECT path,
               count(*) AS events,
               count(*) FILTER (WHERE operation LIKE '% Send') AS sends,
               count(*) FILTER (WHERE operation LIKE '% Receive') AS receives,
               count(*) FILTER (WHERE NOT (operation LIKE '% Send' OR operation LIKE '% Receive')) AS other,
               {_MOVED.format("operation LIKE '% Send'")} AS bytes_sent,
               {_MOVED.format("operation LIKE '% Receive'")} AS bytes_received,
               min(time_ns) AS first_ns, max(time_ns) AS last_ns
        FROM ev GROUP BY path ORDER BY events DESC, path""",
    "processes": """
        SELECT process_index,
               count(*) AS events,
               count(*) FILTER (WHERE event_class = 'Process') AS process_events,
               count(*) FILTER (WHERE event_class = 'Registry') AS registry_events,
               count(*) FILTER (WHERE event_class = 'File System') AS file_events,
               count(*) FILTER (WHERE event_class = 'Profiling') AS profiling_events,
               count(*) FILTER (WHERE event_class = 'Network') AS network_events,
               count(DISTINCT path) FILTER (WHERE event_class = 'File System' AND path <> '') AS files,
               count(DISTINCT path) FILTER (WHERE event_class = 'Registry' AND path <> '') AS keys,
               count(DISTINCT path) FILTER (WHERE event_class = 'Network' AND path <> '') AS endpoints,
               min(time_ns) AS first_ns, max(time_ns) AS last_ns
        FROM ev GROUP BY process_index ORDER BY events DESC, process_index""",
}


def events_table(log: Any, fields: Sequence[str], where: Any = None, *, tz: int = 0,
                 on_unreadable: Callable[[Any], None] | None = None, cancel: Any = None) -> pa.Table:
    """The matching events as a pyarrow Table with a column per field (`tavik.to_arrow`).

    Timestamps are timestamp[ns, UTC], durations duration[ns], "detail" its
    JSON text. Events the module cannot read are skipped and handed to
    `on_unreadable` (a `tavik.UnreadableEvent` each); `cancel` as `to_arrow` takes it.
    """
    from .arrow import to_arrow

    return to_arrow(log, list(fields), where, tz=tz, on_unreadable=on_unreadable, cancel=cancel)


# -- summaries ------------------------------------------------------------------------------


def _time_text(ns: int | None, tz: int) -> str:
    from .times import filetime_from_ns, filetime_text

    return "" if ns is None else filetime_text(filetime_from_ns(ns), tz)


def _with_class(where: Any, event_class: str | None) -> Any:
    if event_class is None:
        return where
    leaf = ["event_class", "==", event_class]
    if where is None:
        return leaf
    # The class test comes first, so that a costly rule of `where` runs only on that class.
    return {"AND": [leaf, where]}


def summarize(log: Any, kind: str, where: Any = None, *, tz: int = 0, top: int | None = None,
              on_unreadable: Callable[[Any], None] | None = None, cancel: Any = None) -> list[dict[str, Any]]:
    """The summary rows of `kind` ("files", "registry", "network" or "processes").

    `log` is an open reader or a path. `where` is a filter tree as
    `filter_events` takes it, or rules (see `tavik.as_filter_tree`); only
    the events of the summary's class are read: file system, registry,
    network, or all for processes. Rows come most events first; `top` keeps
    the first ones. Each row is a dict; times are texts in `tz` (seconds
    east of UTC).
    Unreadable events are skipped and handed to `on_unreadable`. `cancel` (a
    `_tavik_core.CancelToken`) stops the reading from another thread.
    """
    import duckdb

    from .arrow import _reader
    from .rules import as_filter_tree, duration_text

    if kind not in SUMMARY_KINDS:
        raise ValueError(f"Unknown summary: '{kind}' (valid: {', '.join(SUMMARY_KINDS)})")
    with _reader(log) as reader:
        where = as_filter_tree(where, tz=tz, log=reader)
        table = events_table(reader, _FIELDS[kind], _with_class(where, _CLASS[kind]), tz=tz,
                             on_unreadable=on_unreadable, cancel=cancel)
        names: dict[int, Any] = {p["process_index"]: p for p in reader.processes(tz)} if kind == "processes" else {}
    table = _prepare(table)
    con = duckdb.connect()
    try:
        con.register("ev", table)
        sql = _SQL[kind] + (f" LIMIT {int(top)}" if top is not None else "")
        cursor = con.execute(sql)
        names_ = [d[0] for d in cursor.description]
        result = [dict(zip(names_, row)) for row in cursor.fetchall()]
    finally:
        con.close()
    rows = []
    for r in result:
        first, last = r.pop("first_ns"), r.pop("last_ns")
        if "duration_ns" in r:
            ns = r.pop("duration_ns")
            r["duration"] = duration_text(ns)
        for key in ("bytes_read", "bytes_written", "bytes_sent", "bytes_received"):
            if key in r:
                r[key] = int(r[key])
        r["first_time"] = _time_text(first, tz)
        r["last_time"] = _time_text(last, tz)
        if kind == "processes":
            p = names.get(r["process_index"], {})
            r = {"process_index": r["process_index"], "process_name": p.get("process_name", ""),
                 "pid": p.get("pid"), **{k: v for k, v in r.items() if k != "process_index"},
                 "start_time": p.get("start_time", ""), "end_time": p.get("end_time", "")}
        rows.append(r)
    return rows


def _prepare(table: pa.Table) -> pa.Table:
    """Times and durations as int64 nanoseconds, which DuckDB sums and compares directly."""
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    if "timestamp" in table.column_names:
        i = table.column_names.index("timestamp")
        table = table.set_column(i, "time_ns", pc.cast(table.column(i), pa.int64()))
    if "duration" in table.column_names:
        i = table.column_names.index("duration")
        table = table.set_column(i, "duration_ns", pc.cast(table.column(i), pa.int64()))
    for name in ("event_class", "operation", "result", "path"):
        # Dictionary-encoded texts compare as plain texts.
        if name in table.column_names and pa.types.is_dictionary(table.schema.field(name).type):
            i = table.column_names.index(name)
            table = table.set_column(i, name, pc.cast(table.column(i), pa.string()))
    return table
