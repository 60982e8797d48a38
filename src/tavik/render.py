"""How an event's values read as text, for the command line and the viewer alike.

The default and the capture tool's field lists, the time of day, the detail
as "Key: value" pairs, a field's value as one line, and the row writers of
the text formats (csv, jsonl, json, viewer-csv): each takes the events as the
module returns them (dicts keyed by canonical field names), one batch at a
time.
"""

from __future__ import annotations

import csv
import json
from typing import IO, Any, Iterable, Sequence

__all__ = [
    "DEFAULT_FIELDS",
    "TEXT_WRITERS",
    "VIEWER_FIELDS",
    "VIEWER_HEADER",
    "CsvWriter",
    "EventWriter",
    "JsonWriter",
    "JsonlWriter",
    "VIEWER_CSV_START",
    "ViewerCsvWriter",
    "plain_value",
    "quoted_line",
    "render_detail",
    "scalar",
    "stack_text",
    "time_of_day",
]

DEFAULT_FIELDS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]

VIEWER_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail_text"]
VIEWER_HEADER = ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]


# The clock of each locale of the module (`_tavik_core.locales()`): 12-hour, and the decimal separator.
_CLOCKS = {"en-US": (True, "."), "en-GB": (False, "."), "de-DE": (False, ","), "fr-FR": (False, ","),
           "it-IT": (False, ",")}


def time_of_day(timestamp: str, locale: str = "en-US") -> str:
    """The time of day of a timestamp text as `locale` shows it: "2024-03-14T13:05:09.1234567" ->
    "1:05:09.1234567 PM" (en-US), "13:05:09,1234567" (it-IT).

    A text that is not a date and time (the module writes times before 1970
    as plain numbers) is returned unchanged.
    """
    if len(timestamp) < 19 or timestamp[10] != "T" or not timestamp[11:13].isdigit():
        return timestamp
    twelve, decimal = _CLOCKS[locale]
    if not twelve:
        return timestamp[11:19] + decimal + timestamp[20:] if len(timestamp) > 20 else timestamp[11:]
    hour = int(timestamp[11:13])
    return f"{hour % 12 or 12}:{timestamp[14:]} {'AM' if hour < 12 else 'PM'}"


def scalar(value: Any) -> str:
    """A plain value as text: texts as they are, flags as True/False, None as "", others as JSON."""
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
        return ", ".join([f"{k}: {v if v.__class__ is str else scalar(v)}" for k, v in detail.items()])
    return scalar(detail)


def stack_text(addresses: Iterable[int]) -> str:
    """Stack frame addresses as hexadecimal numbers separated by blanks."""
    return " ".join(f"0x{a:x}" for a in addresses)


def plain_value(field: str, value: Any) -> str:
    """A field's value as one line of text for the table and csv formats."""
    if field == "stacktrace" and isinstance(value, list):
        return stack_text(value)
    if field == "detail" and isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return scalar(value)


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


def quoted_line(fields: Iterable[str]) -> str:
    # Every field quoted, quotes doubled: what csv.QUOTE_ALL writes, several times faster.
    return '"' + '","'.join([f.replace('"', '""') for f in fields]) + '"\r\n'


VIEWER_CSV_START = "\ufeff" + quoted_line(VIEWER_HEADER)
"""The start of a viewer-csv file: a byte order mark and the header, as the capture tool writes them."""


class ViewerCsvWriter(EventWriter):
    """The capture tool's own CSV export layout: a byte order mark, fixed columns, every field quoted, CRLF
    line ends, the time of day in the reader's locale, the detail as its display text ("detail_text")."""

    def __init__(self, stream: IO[str], columns: Sequence[str] = VIEWER_FIELDS, locale: str = "en-US"):
        super().__init__(stream, VIEWER_FIELDS)
        self._locale = locale
        stream.write(VIEWER_CSV_START)

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        locale = self._locale
        self.stream.write(
            "".join(
                [
                    quoted_line(
                        (
                            time_of_day(e["timestamp"], locale),
                            e["process_name"],
                            str(e["pid"]),
                            e["operation"],
                            e["path"],
                            e["result"],
                            e["detail_text"],
                        )
                    )
                    for e in events
                ]
            )
        )


class JsonWriter(EventWriter):
    """One JSON array of event objects, one object per line, written as the events come."""

    def __init__(self, stream: IO[str], columns: Sequence[str]):
        super().__init__(stream, columns)
        self._encode = json.JSONEncoder(ensure_ascii=False, check_circular=False).encode
        self._first = True
        stream.write("[")

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        if not events:
            return
        cols = self.columns
        encode = self._encode
        text = ",\n".join(encode({c: e.get(c) for c in cols}) for e in events)
        self.stream.write(("\n" if self._first else ",\n") + text)
        self._first = False

    def close(self) -> None:
        self.stream.write("]\n" if self._first else "\n]\n")
        super().close()


TEXT_WRITERS: dict[str, type[EventWriter]] = {
    "csv": CsvWriter, "jsonl": JsonlWriter, "json": JsonWriter, "viewer-csv": ViewerCsvWriter,
}
"""The row writer of each text format."""
