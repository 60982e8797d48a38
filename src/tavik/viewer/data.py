"""What the viewer's JSON API answers, computed on one open log.

`ViewerLog` owns the reader for the life of the server. Filtered views are
kept as arrays of matching event indices (a few of them, most recent
first), so a page of rows at any position is one `read_events_batch` call.
Every method may run on a worker thread; the reader is closed only once no
call is using it.
"""

from __future__ import annotations

import os
import threading
from array import array
from bisect import bisect_left
from collections import OrderedDict
from typing import Any, Callable, Sequence, TypeVar

import _tavik_core
import tavik
from tavik import vocabulary

from ..render import render_detail, time_of_day
from .filters import FilterError, compile_rules, rules_key

__all__ = ["COLUMNS", "COLUMN_IDS", "EVENT_CLASSES", "EXPORT_FORMATS", "ViewerLog", "FilterError", "LogChanged", "LogClosed"]

# (column id, title, shown by default). The ids are the module's field names,
# except "time_of_day", which is the time part of "timestamp", and "detail",
# which shows the detail's display text ("detail_text"), as filters match it.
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
_FIELD_OF_COLUMN = {"time_of_day": "timestamp", "detail": "detail_text"}

# What reading one event raises when the event, or the file since it was
# opened, cannot be read: the row shows the message instead of the fields.
_UNREADABLE = (_tavik_core.UnreadableEventError, _tavik_core.FileChangedError)

# Every field of the module shown in the properties of an event: those of the
# table's columns in their order, then the others.
_SHOWN = [c for c, _, _ in COLUMNS if c not in ("time_of_day", "event_index")]
EVENT_FIELDS = [*_SHOWN, *(f for f in vocabulary.field_names() if f not in _SHOWN and f != "event_index")]

SUMMARIES = ("process", "operation", "result", "path", "files", "registry", "network", "processes")
"""Counts of the filtered events by one value, then the summaries of the command line."""

MAX_PAGE = 1000
"""Most rows one request may ask for."""

MAX_BUCKETS = 400

CACHED_FILTERS = 4

CACHED_ORDERS = 2
"""Sorted tables kept (each holds an index per filtered event)."""

EVENT_CLASSES = vocabulary.event_classes()

EXPORT_FORMATS = {"csv": ".csv", "parquet": ".parquet"}
"""Downloads of the filtered events: CSV in the capture tool's layout (viewer-csv), Parquet."""

_T = TypeVar("_T")


class LogClosed(Exception):
    """The log was closed while a request was still being answered."""


class LogChanged(Exception):
    """The file changed on disk since the viewer opened it."""


def log_changed(path: str) -> LogChanged:
    return LogChanged(f"{path} changed on disk since the viewer opened it; "
                      "start tavik view again to read it as it is now")


class Selection:
    """The events of one filter: None means every event of the log.

    `warnings` lists the rules whose pattern reached the matching engine's
    limits on some events (those counted as not matching).
    """

    def __init__(self) -> None:
        self.ready = threading.Event()
        self.indices: Sequence[int] | None = None
        self.tree: Any = None
        self.error: Exception | None = None
        self.cancelled = False  # its scan was stopped: the next caller scans again
        self.warnings: list[dict[str, Any]] = []


def _display(field: str, value: Any) -> Any:
    """A value as the table shows it: numbers stay numbers, the rest becomes text."""
    if field == "detail":
        return render_detail(value)
    if isinstance(value, bool):
        return "64-bit" if field == "is_64_bit" and value else ("32-bit" if field == "is_64_bit" else str(value))
    if value is None:
        return ""
    return value


def _patterns(tree: Any) -> set[str]:
    """The regex values of a filter tree's leaves."""
    if isinstance(tree, dict):
        out: set[str] = set()
        for key, value in tree.items():
            for child in ([value] if str(key).upper() == "NOT" else value):
                out |= _patterns(child)
        return out
    if isinstance(tree, (list, tuple)) and len(tree) == 3 and tree[1] == "regex":
        return {str(tree[2])}
    return set()


class ViewerLog:
    """One open log and the cached filters of the viewer.

    Methods that may scan many events take `cancel`, a
    `_tavik_core.CancelToken` whose cancel() (from any thread) ends them
    with `_tavik_core.CallCancelled`.
    """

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
        self._selections: OrderedDict[str, Selection] = OrderedDict()
        self._orders: OrderedDict[tuple[str, str, bool], Sequence[int]] = OrderedDict()
        self._all: Sequence[int] | None = None
        self._processes: dict[int, dict[str, Any]] | None = None
        self._modules: dict[int, list[dict[str, Any]]] = {}
        self._results: OrderedDict[tuple[str, str], Any] = OrderedDict()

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
        except _tavik_core.FileChangedError:
            raise log_changed(self.path) from None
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

    def _cached(self, key: Any, make: Callable[[], _T]) -> _T:
        """A result kept among the last few (summaries, timelines, trees)."""
        with self._lock:
            found = self._results.get(key)
        if found is not None:
            return found  # type: ignore[no-any-return]
        value = make()
        with self._lock:
            self._results[key] = value
            while len(self._results) > 16:
                self._results.popitem(last=False)
        return value

    # -- filters -------------------------------------------------------------

    def cached_selection(self, rules: Any) -> Selection | None:
        """The selection of `rules` when it is computed and usable, else None."""
        with self._lock:
            sel = self._selections.get(rules_key(rules))
        if sel is None or not sel.ready.is_set() or sel.error is not None:
            return None
        return sel

    def _selection(self, rules: Any, cancel: Any = None) -> Selection:
        """The events matching `rules`, computed once per distinct filter and cached."""
        key = rules_key(rules)
        with self._lock:
            sel = self._selections.get(key)
            owner = sel is None
            if owner:
                sel = Selection()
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
                    found, hits = self.reader.select_events(tree, self.tz, self.threads, cancel=cancel)
                    sel.indices = memoryview(found)
                    sel.warnings = self._limit_warnings(rules, hits)
            except FilterError as exc:
                sel.error = exc
            except BaseException as exc:
                with self._lock:
                    if self._selections.get(key) is sel:
                        del self._selections[key]
                sel.cancelled = isinstance(exc, _tavik_core.CallCancelled)
                sel.error = (log_changed(self.path) if isinstance(exc, _tavik_core.FileChangedError)
                             else FilterError("the filter could not be applied"))
                sel.ready.set()
                if isinstance(exc, _tavik_core.FileChangedError):
                    raise sel.error from None
                raise
            sel.ready.set()
        else:
            sel.ready.wait()
            if sel.cancelled:
                return self._selection(rules, cancel)
        if sel.error is not None:
            raise sel.error
        return sel

    selection = _selection

    def _limit_warnings(self, rules: list[dict[str, Any]], hits: list[tuple[str, int, bool]]) -> list[dict[str, Any]]:
        """One warning per rule whose pattern could not decide some events or processes."""
        out = []
        for pattern, count, on_processes in hits:
            at = None
            for i, rule in enumerate(rules):
                try:
                    if pattern in _patterns(tavik.rules_to_tree(
                            [(rule["field"], rule["relation"], rule["value"], "include")], tz=self.tz,
                            log=self.reader)):
                        at = i
                        break
                except (ValueError, TypeError, RuntimeError):
                    continue
            what = "processes" if on_processes else "events"
            out.append({"rule": at, "error": f"the pattern reached the matching limit on {count:,} {what}, "
                                              "which count as not matching"})
        return out

    def count(self, rules: Any) -> int:
        return self._using(lambda: self._total(self._selection(rules)))

    def _total(self, sel: Selection) -> int:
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

    # -- order ---------------------------------------------------------------

    def _every_index(self, cancel: Any) -> Sequence[int]:
        if self._all is None:
            self._all = memoryview(self.reader.select_events(None, 0, cancel=cancel)[0])
        return self._all

    def _order(self, rules: Any, sort: tuple[str, bool] | None, cancel: Any = None) -> Sequence[int] | None:
        """The filtered events in the order of `sort` (column id, descending); None for event order."""
        sel = self._selection(rules, cancel)
        if sort is None:
            return sel.indices
        column, descending = sort
        field = _FIELD_OF_COLUMN.get(column, column)
        key = (rules_key(rules), field, descending)
        with self._lock:
            order = self._orders.get(key)
        if order is None:
            indices = sel.indices if sel.indices is not None else self._every_index(cancel)
            order = memoryview(self.reader.sort_events(indices, field, self.tz, descending=descending,
                                                       num_threads=self.threads, cancel=cancel))
            with self._lock:
                self._orders[key] = order
                while len(self._orders) > CACHED_ORDERS:
                    self._orders.popitem(last=False)
        return order

    def sorted_view(self, rules: Any, sort: tuple[str, bool] | None, cancel: Any = None) -> tuple[Selection, Sequence[int] | None]:
        """The selection of `rules` and its events in table order (None: every event in event order)."""
        def work() -> tuple[Selection, Sequence[int] | None]:
            return self._selection(rules, cancel), self._order(rules, sort, cancel)
        return self._using(work)

    # -- rows ----------------------------------------------------------------

    def rows(self, rules: Any, offset: int, limit: int, columns: Sequence[str],
             sort: tuple[str, bool] | None = None, cancel: Any = None) -> dict[str, Any]:
        """A page of the (filtered, sorted) table: `limit` rows from position `offset`.

        A page beyond the end is empty. Each row holds "event_index",
        "event_class" (for its colour) and the requested columns.
        """
        def work() -> dict[str, Any]:
            sel = self._selection(rules, cancel)
            return self._page(sel, self._order(rules, sort, cancel), offset, limit, columns)

        return self._using(work)

    def page(self, view: tuple[Selection, Sequence[int] | None], offset: int, limit: int,
             columns: Sequence[str]) -> dict[str, Any]:
        """A page of rows of a view that `sorted_view` gave; reads only the rows."""
        return self._using(lambda: self._page(view[0], view[1], offset, limit, columns))

    def _page(self, sel: Selection, order: Sequence[int] | None, offset: int, limit: int,
              columns: Sequence[str]) -> dict[str, Any]:
        wanted = [c for c in dict.fromkeys(columns) if c in COLUMN_IDS]
        fields = ["event_class"] + [_FIELD_OF_COLUMN.get(c, c) for c in wanted]
        fields = list(dict.fromkeys(f for f in fields if f != "event_index"))
        total = self._total(sel)
        lo = max(0, offset)
        hi = min(total, lo + max(0, min(limit, MAX_PAGE)))
        if lo >= hi:
            indices: list[int] = []
        elif order is None:
            indices = list(range(lo, hi))
        else:
            indices = list(order[lo:hi])
        return {"total": total, "offset": lo, "rows": self._read_rows(indices, fields, wanted),
                "warnings": sel.warnings}

    def _read_rows(self, indices: list[int], fields: list[str], columns: list[str]) -> list[dict[str, Any]]:
        errors: dict[int, str] = {}

        def unreadable(event: tavik.UnreadableEvent) -> None:
            errors[event.index] = event.message

        read = {e["event_index"]: e for e in tavik.read_batch(self.reader, indices, fields, self.tz, unreadable,
                                                             unreadable=_UNREADABLE)}
        rows = []
        for e in (read.get(i) or {"event_index": i, "error": errors.get(i, "")} for i in indices):
            row: dict[str, Any] = {"event_index": e["event_index"], "event_class": e.get("event_class", "")}
            if "error" in e:
                row["error"] = e["error"]
            for c in columns:
                if c == "time_of_day":
                    row[c] = time_of_day(e.get("timestamp", ""), self.reader.locale)
                elif c == "detail":
                    row[c] = e.get("detail_text", "")
                elif c in e:
                    row[c] = _display(c, e[c])
            rows.append(row)
        return rows

    def position_of(self, rules: Any, event_index: int, sort: tuple[str, bool] | None = None,
                    cancel: Any = None) -> int:
        """Row position of an event in the table; in event order, of the next one after it when filtered out."""
        def work() -> int:
            order = self._order(rules, sort, cancel)
            if order is None:
                return max(0, min(event_index, self.event_count))
            if sort is None:
                return bisect_left(order, event_index)
            found = _tavik_core.positions_of(order, [event_index])
            return memoryview(found)[0] if len(found) else 0
        return self._using(work)

    def positions(self, rules: Any, events: Sequence[int], sort: tuple[str, bool] | None = None,
                  cancel: Any = None) -> list[int]:
        """The ascending row positions of those of `events` that the table shows (bookmarks)."""
        def work() -> list[int]:
            order = self._order(rules, sort, cancel)
            wanted = sorted({e for e in events if 0 <= e < self.event_count})
            if order is None:
                return wanted
            if sort is None:
                out = []
                for e in wanted:
                    p = bisect_left(order, e)
                    if p < len(order) and order[p] == e:
                        out.append(p)
                return out
            return memoryview(_tavik_core.positions_of(order, wanted)).tolist()
        return self._using(work)

    # -- find ----------------------------------------------------------------

    def find(self, rules: Any, text: str, start: int, forward: bool, sort: tuple[str, bool] | None = None,
             cancel: Any = None) -> int | None:
        """Position of the next (or previous) row after (before) `start` showing `text`, or None (see search.py)."""
        from .search import check_text, next_match

        check_text(text)

        def work() -> int | None:
            sel = self._selection(rules, cancel)
            order = self._order(rules, sort, cancel)
            return next_match(self.reader, order, self._total(sel), text, start, forward, self.tz, cancel)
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
            if name in ("stacktrace", "detail", "detail_text", "process_index"):
                continue
            fields.append([titles.get(name, name.replace("_", " ").title()), _display(name, e.get(name))])
        fields.append(["Detail", e.get("detail_text", "")])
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

    def process_list(self, cancel: Any = None) -> list[dict[str, Any]]:
        """The process table for the tree, with each process's events, and the
        processes known only from a Process Create event of the log."""
        from .proctree import process_list

        return self._cached(("", "processes"), lambda: self._using(
            lambda: process_list(self.reader, self.processes(), self.tz, cancel)))

    # -- summaries -----------------------------------------------------------

    def summary(self, rules: Any, by: str, top: int = 500, cancel: Any = None) -> dict[str, Any]:
        """The summary `by` (see SUMMARIES) of the filtered events: its columns and its rows, most events first."""
        from .summaries import summarize

        if by not in SUMMARIES:
            raise ValueError(f"unknown summary: {by!r}")

        def make() -> dict[str, Any]:
            return self._using(lambda: summarize(self, self._selection(rules, cancel), by, cancel))

        cached = self._cached((rules_key(rules), f"summary/{by}"), make)
        return {**cached, "rows": cached["rows"][: max(0, top)], "distinct": len(cached["rows"])}

    # -- behaviour graph, export -----------------------------------------------

    def graph(self, process_index: int, children: bool, cancel: Any = None) -> dict[str, Any]:
        """The behaviour graph of a process (and its children), laid out as SVG (see graph.py)."""
        from .graph import behaviour

        return self._cached(("", f"graph/{process_index}/{children}"), lambda: self._using(
            lambda: behaviour(self.reader, self.processes(), process_index, children, self.tz, cancel)))

    def export(self, rules: Any, fmt: str, cancel: Any = None) -> str:
        """Writes the filtered events in `fmt` (see EXPORT_FORMATS) to a new temporary
        directory; returns the file's path. The caller removes the directory."""
        import tempfile

        from ..export import export_events
        from ..render import DEFAULT_FIELDS, VIEWER_FIELDS

        kind = "viewer-csv" if fmt == "csv" else "parquet"
        fields = list(VIEWER_FIELDS if kind == "viewer-csv" else DEFAULT_FIELDS)

        def progress(_: int) -> None:
            if cancel is not None and cancel.cancelled:
                raise _tavik_core.CallCancelled("call cancelled")

        def work() -> str:
            tree = self._selection(rules, cancel).tree
            folder = tempfile.mkdtemp(prefix="tavik-view-")
            path = os.path.join(folder, "events" + EXPORT_FORMATS[fmt])
            try:
                export_events(self.reader, kind, path, fields, fields, tree, self.tz, on_progress=progress,
                              on_unreadable=lambda _: None)
            except BaseException:
                import shutil

                shutil.rmtree(folder, ignore_errors=True)
                raise
            return path

        return self._using(work)

    # -- timeline ------------------------------------------------------------

    def timeline(self, rules: Any, buckets: int, cancel: Any = None) -> dict[str, Any]:
        """Events per time bucket and class over the filtered events' own time range."""
        from .timebuckets import timeline

        buckets = max(1, min(buckets, MAX_BUCKETS))
        return self._cached((rules_key(rules), f"timeline/{buckets}"), lambda: self._using(
            lambda: timeline(self.reader, self._selection(rules, cancel).indices, buckets, self.tz, cancel)))
