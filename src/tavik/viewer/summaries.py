"""The viewer's summaries of the filtered events.

Two families: counts of the events by one value (process, operation,
result, path), and the command line's summaries (files, registry, network,
processes, `tavik.summarize`). Every answer carries its columns, so the page
draws each header over its own column, and every row carries the filter
rules that show exactly its events.
"""

from __future__ import annotations

from array import array
from collections import defaultdict
from typing import TYPE_CHECKING, Any

import tavik
from tavik.summary import SUMMARY_COLUMNS
from tavik.summary import summarize as cli_summarize

from .columns import count_values

if TYPE_CHECKING:
    from .data import ViewerLog, Selection

_COUNTED = {"process": ("process_index",), "operation": ("operation",), "result": ("result",), "path": ("path",)}
_TITLES = {"process": "Process", "operation": "Operation", "result": "Result", "path": "Path"}
_CLASS = {"files": "File System", "registry": "Registry", "network": "Network"}
_TEXT_COLUMNS = {"path", "process_name", "first_time", "last_time", "start_time", "end_time", "duration"}
_WINDOW = 1 << 16


def _rule(field: str, value: Any) -> dict[str, str]:
    return {"field": field, "relation": "is", "value": str(value), "action": "include"}


def summarize(log: ViewerLog, sel: Selection, by: str, cancel: Any) -> dict[str, Any]:
    """{"by", "columns": [{"id", "title", "numeric"}], "rows": [{"cells", "rules"}], "total"}."""
    if by in _COUNTED:
        return _counts(log, sel, by, cancel)
    return _cli_summary(log, sel, by, cancel)


def _counts(log: ViewerLog, sel: Selection, by: str, cancel: Any) -> dict[str, Any]:
    counts = count_values(log.reader, sel.indices, _COUNTED[by], log.tz, cancel=cancel)
    total = sum(counts.values())
    table = log.processes() if by == "process" else {}
    rows = []
    for (value,), n in counts.most_common():
        if by == "process":
            p = table.get(value)
            label = f"{p['process_name']} ({p['pid']})" if p else f"process index {value}"
            rules = [_rule("process_index", value)]
        else:
            label = "" if value is None else str(value)
            rules = [_rule(by, label)]
        rows.append({"cells": [label, n, f"{100 * n / total:.1f}%" if total else ""], "rules": rules})
    columns = [{"id": "value", "title": _TITLES[by], "numeric": False},
               {"id": "events", "title": "Events", "numeric": True},
               {"id": "share", "title": "Share", "numeric": True}]
    return {"by": by, "columns": columns, "rows": rows, "total": total}


def _cli_summary(log: ViewerLog, sel: Selection, kind: str, cancel: Any) -> dict[str, Any]:
    records = cli_summarize(log.reader, kind, sel.tree, tz=log.tz, on_unreadable=lambda _: None, cancel=cancel)
    numeric = _numeric_endpoints(log, sel, cancel) if kind == "network" else {}
    columns = [{"id": key, "title": title, "numeric": key not in _TEXT_COLUMNS}
               for key, title in SUMMARY_COLUMNS[kind]]
    rows = []
    for r in records:
        if kind == "processes":
            rules = [_rule("process_index", r["process_index"])]
        elif kind == "network":
            # The path shown names hosts and ports; filters test the numeric endpoints.
            targets = numeric.get(r["path"]) or [r["path"]]
            rules = [_rule("event_class", "Network")] + [_rule("path", t) for t in sorted(targets)]
        else:
            rules = [_rule("event_class", _CLASS[kind]), _rule("path", r["path"])]
        rows.append({"cells": [_shown(c["id"], r.get(c["id"])) for c in columns], "rules": rules})
    total = sum(r["events"] for r in records)
    return {"by": kind, "columns": columns, "rows": rows, "total": total}


def _shown(key: str, value: Any) -> Any:
    # The time of day, as the table of events shows it; the date is the log's.
    if key.endswith("time") and isinstance(value, str) and len(value) > 11 and value[10] == "T":
        return value[11:]
    return value


def _numeric_endpoints(log: ViewerLog, sel: Selection, cancel: Any) -> dict[str, set[str]]:
    """The numeric endpoints ("10.0.0.5:49152 -> 8.8.8.8:443") behind each shown network path."""
    leaf = ["event_class", "==", "Network"]
    tree = leaf if sel.tree is None else {"AND": [leaf, sel.tree]}
    found = memoryview(log.reader.select_events(tree, log.tz, log.threads, cancel=cancel)[0])
    out: dict[str, set[str]] = defaultdict(set)
    for lo in range(0, len(found), _WINDOW):
        window = array("q", found[lo:lo + _WINDOW])
        shown = tavik.to_arrow(log.reader, ["path"], tz=log.tz, indices=window, on_unreadable=lambda _: None,
                               cancel=cancel)
        numbers = log.reader.filter_paths(shown.column("event_index").to_pylist())
        for text, number in zip(shown.column("path").to_pylist(), numbers):
            out[text].add(number)
    return out
