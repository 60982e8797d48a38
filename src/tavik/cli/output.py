"""Event output formats: table, csv, jsonl and viewer-csv.

Each writer takes the events as the module returns them (dicts keyed by
canonical field names) one batch at a time, so nothing but the current batch
is held in memory.
"""

from __future__ import annotations

import csv
import json
import os
from typing import IO, Any, Iterable, Sequence

from rich import box
from rich.console import Console
from rich.table import Table
from rich.text import Text

__all__ = [
    "DEFAULT_FIELDS",
    "VIEWER_FIELDS",
    "VIEWER_HEADER",
    "EVENT_FORMATS",
    "column_title",
    "column_widths",
    "fit_widths",
    "make_console",
    "make_writer",
    "plain_value",
    "render_detail",
    "time_of_day",
]

DEFAULT_FIELDS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]

VIEWER_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
VIEWER_HEADER = ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]

EVENT_FORMATS = ("table", "csv", "jsonl", "viewer-csv")

_TITLES = {
    "event_index": "#",
    "event_class": "Class",
    "pid": "PID",
    "parent_pid": "Parent PID",
    "tid": "TID",
    "timestamp": "Time",
    "is_64_bit": "64-bit",
}

# Preferred widths of table columns whose values have a bounded length. The
# columns of _SHARED split the rest of the line. Every batch of events gets
# the same widths, so the table stays aligned from one batch to the next.
_PREFERRED_WIDTHS = {
    "timestamp": 27,
    "pid": 6,
    "parent_pid": 6,
    "tid": 6,
    "session": 3,
    "process_index": 6,
    "duration": 9,
    "event_class": 11,
    "virtualized": 5,
    "is_64_bit": 6,
    "authentication_id": 17,
    "process_name": 16,
    "operation": 20,
    "result": 14,
    "category": 14,
}
_SHARED = ("path", "detail", "command_line", "image_path", "stacktrace")
_SOFT = ("process_name", "operation", "result", "category")  # texts that wrap well
_OTHER_WIDTH = 12
_MIN_SHARED = 12
_COLUMN_GAP = 3  # a blank divider and one space of padding on each side


def fit_widths(
    preferred: Sequence[int | None], total: int, min_shared: int = _MIN_SHARED, soft: Iterable[int] = ()
) -> list[int]:
    """Column widths for a table line of `total` characters.

    Columns with a preferred width get it and the columns marked None share
    what is left. When the line is too short for that, the `soft` columns
    (indices; texts that wrap well) and the shared ones shrink first, in
    proportion; only when even that is not enough does every column shrink.
    No column goes below 4 characters, so none disappears.
    """
    available = total - _COLUMN_GAP * (len(preferred) - 1)
    shared = [i for i, w in enumerate(preferred) if w is None]
    widths = [w or 0 for w in preferred]
    rest = available - sum(widths)
    if rest >= min_shared * len(shared):
        for k, i in enumerate(shared):
            widths[i] = rest // len(shared) + (1 if k < rest % len(shared) else 0)
        return widths
    wanted = [w or max(min_shared, 24) for w in widths]
    flexible = sorted(set(soft) | set(shared))
    room = available - sum(w for i, w in enumerate(wanted) if i not in flexible)
    if flexible and room >= 8 * len(flexible):
        scale = room / sum(wanted[i] for i in flexible)
        for i in flexible:
            widths[i] = max(4, int(wanted[i] * scale))
    else:
        scale = max(available, 0) / sum(wanted)
        widths = [max(4, int(w * scale)) for w in wanted]
    while sum(widths) > available and max(widths) > 4:  # the floor of 4 may overshoot
        widths[widths.index(max(widths))] -= 1
    return widths


def column_widths(columns: Sequence[str], total: int, index_width: int = 6) -> list[int]:
    """Widths of the event table's columns (canonical field names) for a line of `total` characters."""
    preferred = dict(_PREFERRED_WIDTHS, event_index=max(1, index_width))
    soft = [i for i, c in enumerate(columns) if c not in preferred or c in _SOFT]
    return fit_widths([None if c in _SHARED else preferred.get(c, _OTHER_WIDTH) for c in columns], total, soft=soft)


PIPE_WIDTH = 160
"""Width of tables written to a file or a pipe (a terminal's own width is used otherwise)."""


class _TrimmedLines:
    """A text stream that drops the spaces rich pads table lines with.

    Used only for plain (non-terminal) output, which carries no escape codes.
    """

    def __init__(self, stream: IO[str]):
        self._stream = stream
        self._pending = ""

    def write(self, text: str) -> int:
        lines = (self._pending + text).split("\n")
        self._pending = lines.pop()
        if lines:
            self._stream.write("".join(line.rstrip(" ") + "\n" for line in lines))
        return len(text)

    def flush(self) -> None:
        if self._pending:
            self._stream.write(self._pending)
            self._pending = ""
        self._stream.flush()

    def isatty(self) -> bool:
        return False


def make_console(stream: IO[str]) -> Console:
    """A rich console on `stream`.

    On a terminal it takes the terminal's width and colours; elsewhere
    (a file, a pipe) it writes plain lines without trailing blanks, PIPE_WIDTH
    (or $COLUMNS) wide.
    """
    if hasattr(stream, "isatty") and stream.isatty():
        return Console(file=stream, highlight=False)
    width = None if "COLUMNS" in os.environ else PIPE_WIDTH
    return Console(file=_TrimmedLines(stream), width=width, highlight=False)  # type: ignore[arg-type]


def column_title(field: str) -> str:
    """Display title of a canonical field name ("process_name" -> "Process Name")."""
    return _TITLES.get(field) or field.replace("_", " ").title()


def time_of_day(timestamp: str) -> str:
    """12-hour time of day of a timestamp text: "2024-03-14T13:05:09.1234567" -> "1:05:09.1234567 PM".

    A text that is not a date and time (the module writes times before 1970
    as plain numbers) is returned unchanged.
    """
    if len(timestamp) < 19 or timestamp[10] != "T" or not timestamp[11:13].isdigit():
        return timestamp
    hour = int(timestamp[11:13])
    return f"{hour % 12 or 12}:{timestamp[14:]} {'AM' if hour < 12 else 'PM'}"


def _scalar(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "True" if value else "False"
    if value is None:
        return ""
    if isinstance(value, (int, float)):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def render_detail(detail: Any) -> str:
    """The detail object as "Key: value" pairs joined with ", "; other values as text."""
    if isinstance(detail, dict):
        return ", ".join([f"{k}: {v if v.__class__ is str else _scalar(v)}" for k, v in detail.items()])
    return _scalar(detail)


def _stack(addresses: Iterable[int]) -> str:
    return " ".join(f"0x{a:x}" for a in addresses)


def plain_value(field: str, value: Any) -> str:
    """A field's value as one line of text for the table and csv formats."""
    if field == "stacktrace" and isinstance(value, list):
        return _stack(value)
    if field == "detail" and isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return _scalar(value)


class EventWriter:
    """Writes events batch by batch; `columns` are canonical field names."""

    def __init__(self, stream: IO[str], columns: Sequence[str]):
        self.stream = stream
        self.columns = list(columns)

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self.stream.flush()


class JsonlWriter(EventWriter):
    """One JSON object per line; "detail" stays an object and "stacktrace" a list of numbers."""

    def __init__(self, stream: IO[str], columns: Sequence[str]):
        super().__init__(stream, columns)
        self._encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        cols = self.columns
        encode = self._encode
        self.stream.write("".join(encode({c: e.get(c) for c in cols}) + "\n" for e in events))


class CsvWriter(EventWriter):
    """A header of canonical names, then one row per event (detail as compact JSON)."""

    def __init__(self, stream: IO[str], columns: Sequence[str]):
        super().__init__(stream, columns)
        self._csv = csv.writer(stream, lineterminator="\n")
        self._csv.writerow(self.columns)

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        cols = self.columns
        self._csv.writerows([plain_value(c, e.get(c)) for c in cols] for e in events)


def _quoted_line(fields: Iterable[str]) -> str:
    # Every field quoted, quotes doubled: what csv.QUOTE_ALL writes, several times faster.
    return '"' + '","'.join([f.replace('"', '""') for f in fields]) + '"\r\n'


class ViewerCsvWriter(EventWriter):
    """The capture tool's own CSV export layout: fixed columns, every field quoted, CRLF line ends."""

    def __init__(self, stream: IO[str], columns: Sequence[str] = VIEWER_FIELDS):
        super().__init__(stream, VIEWER_FIELDS)
        stream.write(_quoted_line(VIEWER_HEADER))

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        self.stream.write(
            "".join(
                [
                    _quoted_line(
                        (
                            time_of_day(e["timestamp"]),
                            e["process_name"],
                            str(e["pid"]),
                            e["operation"],
                            e["path"],
                            e["result"],
                            render_detail(e["detail"]),
                        )
                    )
                    for e in events
                ]
            )
        )


class TableWriter(EventWriter):
    """A rich table printed one batch at a time under a single header."""

    def __init__(self, stream: IO[str], columns: Sequence[str], *, index_width: int = 6):
        super().__init__(stream, columns)
        self.console = make_console(stream)
        self._widths = column_widths(self.columns, self.console.width, index_width)
        self._header = True

    def _table(self) -> Table:
        table = Table(box=box.SIMPLE_HEAD, show_header=self._header, show_edge=False, pad_edge=False)
        for c, width in zip(self.columns, self._widths):
            table.add_column(column_title(c), width=width, overflow="fold")
        return table

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        if not events:
            return
        table = self._table()
        for e in events:
            row = []
            for c in self.columns:
                value = e.get(c)
                text = render_detail(value) if c == "detail" else plain_value(c, value)
                # One logical line per cell: line breaks inside a value (an environment
                # block, say) would otherwise scatter it over the table.
                row.append(Text(" ".join(text.split()) if "\n" in text or "\t" in text else text))
            table.add_row(*row)
        self.console.print(table)
        self._header = False

    def close(self) -> None:
        if self._header:  # nothing was written: still show the columns
            self.console.print(self._table())
        super().close()


def make_writer(fmt: str, stream: IO[str], columns: Sequence[str], *, event_count: int = 0) -> EventWriter:
    """The writer of output format `fmt` (one of EVENT_FORMATS)."""
    if fmt == "jsonl":
        return JsonlWriter(stream, columns)
    if fmt == "csv":
        return CsvWriter(stream, columns)
    if fmt == "viewer-csv":
        return ViewerCsvWriter(stream)
    if fmt == "table":
        return TableWriter(stream, columns, index_width=len(str(max(0, event_count - 1))))
    raise ValueError(f"unknown format {fmt!r}")
