"""Events and hunt hits as timeline records: one JSON object each, with the
`message`, `datetime` (ISO 8601, UTC) and `timestamp_desc` keys timeline
tools expect and the event's fields as further attributes."""

from __future__ import annotations

from typing import Any

__all__ = ["TIMELINE_FIELDS", "iso_utc", "event_record"]

# Fields of an event record, read with the log's times in UTC.
TIMELINE_FIELDS = ["event_index", "timestamp", "event_class", "process_name", "pid", "tid", "operation", "path",
                   "result", "detail", "image_path", "command_line", "user"]


def iso_utc(timestamp: str) -> str:
    """'2024-07-10T10:45:30.1234567' (UTC) as ISO 8601 with microseconds and an explicit zone."""
    whole, _, fraction = timestamp.partition(".")
    return f"{whole}.{(fraction + '000000')[:6]}+00:00"


def _message(event: dict[str, Any]) -> str:
    parts = [f"{event.get('process_name', '')} ({event.get('pid', '')})", str(event.get("operation", ""))]
    if event.get("path"):
        parts.append(str(event["path"]))
    if event.get("result"):
        parts.append(str(event["result"]))
    return " ".join(parts)


def event_record(event: dict[str, Any], *, description: str = "Event Time", message: str | None = None,
                 **extra: Any) -> dict[str, Any]:
    """The timeline record of one event read in UTC (its fields become attributes; `extra` adds more)."""
    record: dict[str, Any] = {
        "message": _message(event) if message is None else message,
        "datetime": iso_utc(str(event["timestamp"])),
        "timestamp_desc": description,
    }
    for key, value in event.items():
        if key not in record:
            record[key] = value
    record.update(extra)
    return record
