"""The viewer's process tree: the process table with each process's events, and
the processes the log knows only from a Process Create event."""

from __future__ import annotations

from typing import Any

import tavik

from .columns import count_values

MAX_CREATED = 10_000
"""Process Create events read for processes missing from the table."""

_FIELDS = ("process_index", "parent_process_index", "pid", "parent_pid", "process_name", "image_path",
           "command_line", "user", "integrity", "session", "start_time", "end_time")


def process_list(reader: Any, table: dict[int, dict[str, Any]], tz: int, cancel: Any = None) -> list[dict[str, Any]]:
    """One entry per process: the table's fields, "events" (how many events it has) and "key"
    (a text unique among entries). Processes that a Process Create event started but the
    table lacks follow, each with "process_index" None, the creating process as parent, the
    event's index as "created_by_event", and 0 events."""
    counts = count_values(reader, None, ["process_index"], tz, cancel=cancel)
    out = []
    for p in sorted(table.values(), key=lambda p: p["process_index"]):
        entry = {k: p[k] for k in _FIELDS}
        entry["events"] = counts.get((p["process_index"],), 0)
        entry["key"] = f"p{p['process_index']}"
        out.append(entry)
    out.extend(_created_only(reader, table, tz, cancel))
    return out


def _created_only(reader: Any, table: dict[int, dict[str, Any]], tz: int, cancel: Any) -> list[dict[str, Any]]:
    tree = tavik.rules_to_tree([("operation", "is", "Process Create")], tz=tz, log=reader)
    found = memoryview(reader.select_events(tree, tz, cancel=cancel)[0])
    indices = found[:MAX_CREATED].tolist()
    if not indices:
        return []
    # A child is in the table when a process of its PID has the creator as parent.
    known = {(p["pid"], p["parent_process_index"]) for p in table.values()}
    out = []
    for e in tavik.read_batch(reader, indices, ["process_index", "path", "timestamp", "detail"], tz):
        detail = e.get("detail") if isinstance(e.get("detail"), dict) else {}
        pid = detail.get("PID")
        if not isinstance(pid, int):
            continue
        creator = e["process_index"]
        if (pid, creator) in known:
            continue
        known.add((pid, creator))
        path = str(e.get("path") or "")
        parent = table.get(creator)
        out.append({
            "process_index": None, "parent_process_index": creator, "pid": pid,
            "parent_pid": parent["pid"] if parent else 0, "process_name": path.rsplit("\\", 1)[-1],
            "image_path": path, "command_line": str(detail.get("Command line", "")), "user": "", "integrity": "",
            "session": None, "start_time": e.get("timestamp", ""), "end_time": "", "events": 0,
            "key": f"e{e['event_index']}", "created_by_event": e["event_index"],
        })
    return out
