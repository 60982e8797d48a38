"""The viewer's comparison of its log with another one given at start (``tavik view A --compare B``).

`Comparison` answers two requests: the groups of `tavik.diff` (keys only in
A, only in B, with another result or count, and the processes whose parent
chains differ), and the events of one group in each log. The diff is
computed once, on the first request that needs it. Both logs are opened
for each request and closed after it, so nothing stays open between
requests and no other file is ever read.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Awaitable, Callable

from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

import _tavik_core
import tavik
from tavik.logdiff import LogDiff, diff, key_events

from ..render import time_of_day

__all__ = ["Comparison", "MAX_EVENTS", "compare_routes"]

MAX_EVENTS = 1000
"""Most events of one group a request may ask for, per log."""

EVENT_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail_text"]

_UNREADABLE = (_tavik_core.UnreadableEventError, _tavik_core.FileChangedError)


class Comparison:
    """Log A against log B: their diff and the events of each of its groups."""

    def __init__(self, path_a: str | os.PathLike[str], path_b: str | os.PathLike[str], *, tz: int = 0,
                 locale: str = "en-US"):
        self.paths = (os.fspath(path_a), os.fspath(path_b))
        self.names = tuple(os.path.basename(p) for p in self.paths)
        self.tz = tz
        self.locale = locale
        counts = []
        for path in self.paths:  # a log that cannot be opened (or an unknown locale) fails here, at start
            with tavik.open_log(path) as reader:
                reader.locale = locale
                counts.append(reader.event_count)
        self.event_counts = tuple(counts)
        self._lock = threading.Lock()
        self._result: LogDiff | None = None

    def result(self) -> LogDiff:
        """The diff of A and B, computed on first use (other callers wait for it)."""
        with self._lock:
            if self._result is None:
                self._result = diff(self.paths[0], self.paths[1], on_unreadable=lambda event: None)
            return self._result

    def info(self) -> dict[str, Any]:
        return {"available": True, "a": self.names[0], "b": self.names[1], "events": list(self.event_counts)}

    def summary(self) -> dict[str, Any]:
        """The groups: process chains that differ, then keys, each with its position as "id"."""
        result = self.result()
        public = ("change", "process", "operation", "path", "detail", "result_a", "result_b", "count_a", "count_b",
                  "first_a", "first_b", "weight")
        return {
            **self.info(),
            "keys": list(result.keys),
            "trees_differ": result.trees_differ,
            "processes": [{k: r[k] for k in public} for r in result.processes],
            "rows": [{"id": i, **{k: r[k] for k in public}} for i, r in enumerate(result.rows)],
        }

    def events(self, row: int, side: str, limit: int) -> dict[str, Any] | None:
        """The first `limit` events of group `row` in log `side` ("a" or "b"), or None for no such group."""
        result = self.result()
        if not 0 <= row < len(result.rows):
            return None
        path = self.paths[0 if side == "a" else 1]
        with tavik.open_log(path) as reader:
            reader.locale = self.locale
            indices, total = key_events(reader, result.rows[row]["key"], normalize=result.normalize,
                                        details=result.details, tz=self.tz, limit=limit)
            events = _read(reader, indices, self.tz, self.locale)
        return {"row": row, "side": side, "total": total, "events": events}


def _read(reader: Any, indices: list[int], tz: int, locale: str) -> list[dict[str, Any]]:
    """The events at `indices` as the page shows them (in `locale`); one that cannot be read carries its error."""
    try:
        events = reader.read_events_batch(indices, EVENT_FIELDS, tz)
    except _UNREADABLE:
        events = []
        for index in indices:
            try:
                events.extend(reader.read_events_batch([index], EVENT_FIELDS, tz))
            except _UNREADABLE as exc:
                events.append({"event_index": index, "error": str(exc)})
    rows = []
    for e in events:
        if "error" in e:
            rows.append({"event_index": e["event_index"], "error": e["error"]})
            continue
        rows.append({"event_index": e["event_index"], "time_of_day": time_of_day(e["timestamp"], locale),
                     "process_name": e["process_name"], "pid": e["pid"], "operation": e["operation"],
                     "path": e["path"], "result": e["result"], "detail": e["detail_text"]})
    return rows


def compare_routes(
    comparison: Comparison | None,
    api: Callable[[Callable[[Request], Any]], Callable[[Request], Awaitable[Response]]],
    error: Callable[[str, int], Response],
) -> list[Route]:
    """The routes of the comparison, their work wrapped by the application's `api`, failures made by `error`."""

    def info(request: Request) -> Any:
        return {"available": False} if comparison is None else comparison.info()

    def summary(request: Request) -> Any:
        if comparison is None:
            return error("no log to compare with: start the viewer with --compare LOG", 404)
        return comparison.summary()

    def events(request: Request) -> Any:
        if comparison is None:
            return error("no log to compare with: start the viewer with --compare LOG", 404)
        side = request.query_params.get("side", "")
        if side not in ("a", "b"):
            return error("'side' must be a or b", 400)
        try:
            row = int(request.query_params.get("row", ""))
            limit = int(request.query_params.get("limit") or 200)
        except ValueError:
            return error("'row' and 'limit' must be integers", 400)
        found = comparison.events(row, side, max(0, min(MAX_EVENTS, limit)))
        if found is None:
            return error(f"no group {row}", 404)
        return found

    return [
        Route("/api/compare/info", api(info)),
        Route("/api/compare", api(summary)),
        Route("/api/compare/events", api(events)),
    ]
