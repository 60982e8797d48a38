"""What the viewer's JSON API answers, computed on one open log.

`ViewerLog` owns the reader for the life of the server. Filtered views are
kept as arrays of matching event indices (a few of them, most recent
first), so a page of rows at any position is one `read_events_batch` call.
Every method may run on a worker thread; the reader is closed only once no
call is using it.
"""

from __future__ import annotations

import calendar
import os
import threading
from array import array
from bisect import bisect_left
from collections import OrderedDict
from typing import Any, Callable, Sequence, TypeVar

import _tavik_core
import tavik

from ..cli.output import render_detail, time_of_day
from . import columns as column_source
from .filters import FilterError, compile_rules, rules_key

__all__ = ["COLUMNS", "ViewerLog", "FilterError", "LogClosed"]

# (column id, title, shown by default). The ids are the module's field names,
# except "time_of_day", which is the time part of "timestamp".
COLUMNS: tuple[tuple[str, str, bool], ...] = (
    ("time_of_day", "Time of Day", True),
    ("process_name", "Process Name", True),
    ("pid", "PID", True),
    ("operation", "Operation", True),
    ("path", "Path", True),
    ("result", "Result", True),
    ("detail", "Detail", True),
    ("event_index", "Sequence", False),
    ("timestamp", "Date & Time", False),
    ("tid", "TID", False),
    ("duration", "Duration", False),
    ("event_class", "Event Class", False),
    ("category", "Category", False),
    ("user", "User", False),
    ("command_line", "Command Line", False),
    ("image_path", "Image Path", False),
    ("integrity", "Integrity", False),
    ("session", "Session", False),
    ("parent_pid", "Parent PID", False),
    ("is_64_bit", "Architecture", False),
    ("authentication_id", "Authentication ID", False),
    ("virtualized", "Virtualized", False),
    ("company", "Company", False),
    ("description", "Description", False),
    ("version", "Version", False),
)
COLUMN_IDS = frozenset(c[0] for c in COLUMNS)

# What reading one event raises when the event, or the file since it was
# opened, cannot be read: the row shows the message instead of the fields.
_UNREADABLE = (_tavik_core.UnreadableEventError, _tavik_core.FileChangedError)

# Every field shown in the properties of an event.
EVENT_FIELDS = [
    "event_class", "operation", "timestamp", "duration", "result", "tid", "process_index",
    "process_name", "pid", "parent_pid", "path", "category", "detail", "image_path",
    "command_line", "user", "integrity", "session", "authentication_id", "virtualized",
    "is_64_bit", "company", "version", "description", "stacktrace",
]

SUMMARIES = {
    # name: (fields read, the rule a clicked row becomes)
    "process": (("process_name", "pid"), "process_name"),
    "operation": (("operation",), "operation"),
    "result": (("result",), "result"),
    "path": (("path",), "path"),
}

MAX_PAGE = 1000
"""Most rows one request may ask for."""

MAX_BUCKETS = 400

FILTER_WINDOW = 1 << 20
"""Events per `filter_events` call: bounds the module's list of matches."""

CACHED_FILTERS = 4

EVENT_CLASSES = ("Process", "Registry", "File System", "Profiling", "Network")

_EPOCH_FILETIME = 116444736000000000


_T = TypeVar("_T")


class LogClosed(Exception):
    """The log was closed while a request was still being answered."""


class _Selection:
    """The events of one filter: None means every event of the log."""

    def __init__(self) -> None:
        self.ready = threading.Event()
        self.indices: array[int] | None = None
        self.tree: Any = None
        self.error: FilterError | None = None


def filetime_of(text: str) -> int | None:
    """FILETIME of a timestamp text as the module prints it ("2019-04-17T18:40:00.1234567").

    Times before 1970 come back from the module as plain numbers.
    """
    if text.isdigit():
        return int(text)
    try:
        seconds = calendar.timegm((int(text[0:4]), int(text[5:7]), int(text[8:10]),
                                   int(text[11:13]), int(text[14:16]), int(text[17:19]), 0, 0, 0))
        fraction = int(text[20:27].ljust(7, "0")) if len(text) > 20 else 0
    except ValueError:
        return None
    return seconds * 10_000_000 + fraction + _EPOCH_FILETIME


def filetime_text(ft: int) -> str:
    """The module's timestamp text of a FILETIME (no time zone applied)."""
    if ft <= _EPOCH_FILETIME:
        return str(ft)
    import time

    seconds, ticks = divmod(ft - _EPOCH_FILETIME, 10_000_000)
    t = time.gmtime(seconds)
    return f"{t.tm_year:04d}-{t.tm_mon:02d}-{t.tm_mday:02d}T{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}.{ticks:07d}"


def _display(field: str, value: Any) -> Any:
    """A value as the table shows it: numbers stay numbers, the rest becomes text."""
    if field == "detail":
        return render_detail(value)
    if isinstance(value, bool):
        return "64-bit" if field == "is_64_bit" and value else ("32-bit" if field == "is_64_bit" else str(value))
    if value is None:
        return ""
    return value


class ViewerLog:
    """One open log and the cached filters of the viewer."""

    def __init__(self, path: str | os.PathLike[str], *, tz: int = 0, threads: int = 0):
        self.path = os.fspath(path)
        self.name = os.path.basename(self.path)
        self.tz = tz
        self.threads = threads
        self.reader = tavik.open_log(self.path)
        self.event_count = self.reader.event_count
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._users = 0
        self._closing = False
        self._selections: OrderedDict[str, _Selection] = OrderedDict()
        self._processes: dict[int, dict[str, Any]] | None = None
        self._modules: dict[int, list[dict[str, Any]]] = {}
        self._results: OrderedDict[tuple[str, str], dict[str, Any]] = OrderedDict()

    # -- lifetime ------------------------------------------------------------

    def _enter(self) -> None:
        with self._lock:
            if self._closing:
                raise LogClosed("the log is closed")
            self._users += 1

    def _leave(self) -> None:
        with self._lock:
            self._users -= 1
            if self._users == 0:
                self._idle.notify_all()

    def _using(self, work: Callable[[], _T]) -> _T:
        self._enter()
        try:
            return work()
        finally:
            self._leave()

    def closing(self) -> bool:
        return self._closing

    def close(self) -> None:
        """Wait for the calls in progress (long ones stop early), then close the reader."""
        with self._lock:
            self._closing = True
            while self._users:
                self._idle.wait()
        self.reader.close()

    # -- filters -------------------------------------------------------------

    def _selection(self, rules: Any) -> _Selection:
        """The events matching `rules`, computed once per distinct filter and cached."""
        key = rules_key(rules)
        with self._lock:
            sel = self._selections.get(key)
            owner = sel is None
            if owner:
                sel = _Selection()
                self._selections[key] = sel
                while len(self._selections) > CACHED_FILTERS:
                    self._selections.popitem(last=False)
            else:
                self._selections.move_to_end(key)
        assert sel is not None
        if owner:
            try:
                tree = compile_rules(self.reader, rules, self.tz)
                sel.tree = tree
                if tree is not None:
                    sel.indices = self._scan(tree)
            except FilterError as exc:
                sel.error = exc
            except BaseException:
                with self._lock:
                    self._selections.pop(key, None)
                sel.error = FilterError("the filter could not be applied")
                sel.ready.set()
                raise
            sel.ready.set()
        else:
            sel.ready.wait()
        if sel.error is not None:
            raise sel.error
        return sel

    def _scan(self, tree: Any, extra: Sequence[Any] = ()) -> array[int]:
        """Indices of the events matching `tree` (and `extra` leaves), window by window."""
        out = array("q")
        n = self.event_count
        for lo in range(0, n, FILTER_WINDOW):
            if self._closing:
                raise LogClosed("the log is closed")
            hi = min(n, lo + FILTER_WINDOW)
            parts = [p for p in (tree, *extra) if p is not None]
            parts += [["event_index", ">=", lo], ["event_index", "<=", hi - 1]]
            out.extend(self.reader.filter_events({"AND": parts}, self.tz, self.threads))
        return out

    def count(self, rules: Any) -> int:
        return self._using(lambda: self._total(self._selection(rules)))

    def _total(self, sel: _Selection) -> int:
        return self.event_count if sel.indices is None else len(sel.indices)

    def check_rules(self, rules: Any) -> list[dict[str, Any]]:
        """The errors of each rule on its own: [{"rule": i, "error": message}]."""
        def work() -> list[dict[str, Any]]:
            errors = []
            for i, rule in enumerate(rules if isinstance(rules, list) else []):
                try:
                    compile_rules(self.reader, [rule], self.tz)
                except FilterError as exc:
                    errors.append({"rule": i, "error": str(exc)})
            return errors
        return self._using(work)

    # -- rows ----------------------------------------------------------------

    def rows(self, rules: Any, offset: int, limit: int, columns: Sequence[str]) -> dict[str, Any]:
        """A page of the (filtered) table: `limit` rows from position `offset`.

        A page beyond the end is empty. Each row holds "event_index",
        "event_class" (for its colour) and the requested columns.
        """
        wanted = [c for c in dict.fromkeys(columns) if c in COLUMN_IDS]
        fields = ["event_class"] + [("timestamp" if c == "time_of_day" else c) for c in wanted]
        fields = list(dict.fromkeys(f for f in fields if f != "event_index"))

        def work() -> dict[str, Any]:
            sel = self._selection(rules)
            total = self._total(sel)
            lo = max(0, offset)
            hi = min(total, lo + max(0, min(limit, MAX_PAGE)))
            if lo >= hi:
                indices: list[int] = []
            elif sel.indices is None:
                indices = list(range(lo, hi))
            else:
                indices = sel.indices[lo:hi].tolist()
            return {"total": total, "offset": lo, "rows": self._read_rows(indices, fields, wanted)}

        return self._using(work)

    def _read_rows(self, indices: list[int], fields: list[str], columns: list[str]) -> list[dict[str, Any]]:
        try:
            events = self.reader.read_events_batch(indices, fields, self.tz)
        except _UNREADABLE:
            events = []
            for index in indices:
                try:
                    events.extend(self.reader.read_events_batch([index], fields, self.tz))
                except _UNREADABLE as exc:
                    events.append({"event_index": index, "error": str(exc)})
        rows = []
        for e in events:
            row: dict[str, Any] = {"event_index": e["event_index"], "event_class": e.get("event_class", "")}
            if "error" in e:
                row["error"] = e["error"]
            for c in columns:
                if c == "time_of_day":
                    row[c] = time_of_day(e.get("timestamp", ""))
                elif c in e:
                    row[c] = _display(c, e[c])
            rows.append(row)
        return rows

    def position_of(self, rules: Any, event_index: int) -> int:
        """Row position of an event in the filtered table, or of the next one after it."""
        def work() -> int:
            sel = self._selection(rules)
            if sel.indices is None:
                return max(0, min(event_index, self.event_count))
            return bisect_left(sel.indices, event_index)
        return self._using(work)

    # -- one event -----------------------------------------------------------

    def processes(self) -> dict[int, dict[str, Any]]:
        if self._processes is None:
            procs = self._using(lambda: self.reader.processes(self.tz))
            self._processes = {p["process_index"]: dict(p) for p in procs}
        return self._processes

    def modules(self, process_index: int) -> list[dict[str, Any]]:
        found = self._modules.get(process_index)
        if found is not None:
            return found
        try:
            mods: list[dict[str, Any]] = [dict(m) for m in self._using(
                lambda: self.reader.process_modules(process_index))]
        except (IndexError, TypeError, UnicodeDecodeError):
            mods = []
        self._modules[process_index] = mods
        return mods

    def event(self, event_index: int) -> dict[str, Any] | None:
        """Every field of one event, its process with modules and its stack; None when out of range."""
        if not 0 <= event_index < self.event_count:
            return None

        def work() -> dict[str, Any]:
            try:
                [e] = self.reader.read_events_batch([event_index], EVENT_FIELDS, self.tz)
            except _UNREADABLE as exc:
                return {"event_index": event_index, "error": str(exc)}
            return e

        e = self._using(work)
        if "error" in e:
            return {"event_index": event_index, "error": e["error"], "fields": [], "detail": [],
                    "process": None, "stack": []}
        detail = e.get("detail")
        detail_pairs = ([[str(k), render_detail(v) if isinstance(v, (dict, list)) else _display("", v)]
                         for k, v in detail.items()] if isinstance(detail, dict)
                        else ([["", str(detail)]] if detail else []))
        fields = [["Sequence", e["event_index"]]]
        titles = dict((c[0], c[1]) for c in COLUMNS)
        for name in EVENT_FIELDS:
            if name in ("stacktrace", "detail", "process_index"):
                continue
            fields.append([titles.get(name, name.replace("_", " ").title()), _display(name, e.get(name))])
        fields.append(["Detail", render_detail(detail)])
        process = self._process_view(e.get("process_index"))
        return {
            "event_index": event_index,
            "event_class": e.get("event_class", ""),
            "fields": fields,
            "detail": detail_pairs,
            "process": process,
            "stack": self._stack(event_index, e.get("stacktrace") or []),
        }

    def _process_view(self, process_index: Any) -> dict[str, Any] | None:
        try:
            table = self.processes()
        except (RuntimeError, UnicodeError):  # a process table the module cannot list
            return None
        proc = table.get(process_index) if isinstance(process_index, int) else None
        if proc is None:
            return None
        view = dict(proc)
        view["modules"] = [
            {"base_address": f"0x{m['base_address']:x}", "size": f"0x{m['size']:x}", "path": m["path"],
             "version": m["version"], "company": m["company"], "description": m["description"]}
            for m in self.modules(proc["process_index"])
        ]
        return view

    def _stack(self, event_index: int, addresses: list[int]) -> list[dict[str, Any]]:
        """The stack's frames, each as module+offset where a module holds the address."""
        from .stacks import stack_frames

        return self._using(lambda: stack_frames(self.reader, event_index, addresses))

    # -- process tree --------------------------------------------------------

    def process_list(self) -> list[dict[str, Any]]:
        """The process table for the tree: parent links and life times."""
        return [
            {k: p[k] for k in ("process_index", "parent_process_index", "pid", "parent_pid", "process_name",
                               "image_path", "command_line", "user", "integrity", "session",
                               "start_time", "end_time")}
            for p in sorted(self.processes().values(), key=lambda p: p["process_index"])
        ]

    # -- summaries -----------------------------------------------------------

    def summary(self, rules: Any, by: str, top: int = 500) -> dict[str, Any]:
        """Event counts by `by` ("process", "operation", "result", "path") over the filtered events."""
        if by not in SUMMARIES:
            raise ValueError(f"unknown summary: {by!r}")
        key = (rules_key(rules), by)
        with self._lock:
            cached = self._results.get(key)
        if cached is None:
            cached = self._using(lambda: self._count_by(rules, by))
            with self._lock:
                self._results[key] = cached
                while len(self._results) > 16:
                    self._results.popitem(last=False)
        rows = cached["rows"][: max(0, top)]
        return {"by": by, "total": cached["total"], "distinct": len(cached["rows"]), "rows": rows}

    def _count_by(self, rules: Any, by: str) -> dict[str, Any]:
        sel = self._selection(rules)
        fields, rule_field = SUMMARIES[by]
        counts = column_source.count_values(self.reader, sel.indices, fields, self.tz, should_stop=self.closing)
        if self._closing:
            raise LogClosed("the log is closed")
        total = sum(counts.values())
        rows = []
        for value, n in counts.most_common():
            label = value[0] if by != "process" else f"{value[0]} ({value[1]})"
            rule = {"field": rule_field, "relation": "is", "value": str(value[0]), "action": "include"}
            extra = {"field": "pid", "relation": "is", "value": str(value[1]), "action": "include"} if by == "process" else None
            rows.append({"value": "" if label is None else str(label), "count": n,
                         "rules": [rule] + ([extra] if extra else [])})
        return {"total": total, "rows": rows}

    # -- timeline ------------------------------------------------------------

    def time_range(self) -> tuple[int, int] | None:
        """FILETIMEs of the first and last readable events."""
        def stamp(i: int) -> int | None:
            try:
                return filetime_of(self.reader.read_events_batch([i], ["timestamp"], 0)[0]["timestamp"])
            except _UNREADABLE:
                return None

        def work() -> tuple[int, int] | None:
            n = self.event_count
            first = next((t for t in (stamp(i) for i in range(min(n, 16))) if t is not None), None)
            last = next((t for t in (stamp(i) for i in range(n - 1, max(-1, n - 17), -1)) if t is not None), None)
            if first is None or last is None:
                return None
            return (min(first, last), max(first, last))
        return self._using(work)

    def _first_at_or_after(self, ft: int) -> int:
        """First event index whose time is at or after `ft`, by bisection over event order."""
        lo, hi = 0, self.event_count
        while lo < hi:
            mid = (lo + hi) // 2
            try:
                t = filetime_of(self.reader.read_events_batch([mid], ["timestamp"], 0)[0]["timestamp"])
            except _UNREADABLE:
                t = None
            if t is not None and t < ft:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def timeline(self, rules: Any, buckets: int) -> dict[str, Any]:
        """Events per time bucket and class over the filtered events.

        Captures are written in time order, so the edges of the buckets are
        found as event positions by bisection; the counts then come from one
        scan per event class.
        """
        buckets = max(1, min(buckets, MAX_BUCKETS))
        key = (rules_key(rules), f"timeline/{buckets}")
        with self._lock:
            cached = self._results.get(key)
        if cached is None:
            cached = self._timeline(rules, buckets)
            with self._lock:
                self._results[key] = cached
                while len(self._results) > 16:
                    self._results.popitem(last=False)
        return cached

    def _timeline(self, rules: Any, buckets: int) -> dict[str, Any]:
        span = self.time_range() if self.event_count else None
        if span is None:
            return {"edges": [], "buckets": 0, "classes": list(EVENT_CLASSES), "counts": []}
        start, end = span
        width = max(1, -(-(end - start + 1) // buckets))

        def work() -> dict[str, Any]:
            sel = self._selection(rules)
            edges = [self._first_at_or_after(start + b * width) for b in range(1, buckets)]
            counts = []
            for number, _name in enumerate(EVENT_CLASSES, start=1):
                row = [0] * buckets
                hits = self._scan(sel.tree, [["event_class", "==", number]])
                prev = 0
                for b, edge in enumerate(edges):
                    pos = bisect_left(hits, edge)
                    row[b] = pos - prev
                    prev = pos
                row[-1] = len(hits) - prev
                counts.append(row)
            shift = self.tz * 10_000_000
            return {"edges": [filetime_text(start + b * width + shift) for b in range(buckets + 1)],
                    "buckets": buckets,
                    "classes": list(EVENT_CLASSES), "counts": counts}

        return self._using(work)
