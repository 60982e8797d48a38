"""tavik: a fast, robust reader of PML (format version 9) event logs.

The reading itself is done by the C++ extension module ``_tavik_core``; this
package does not import it at import time, so pure-Python helpers such as
``tavik.testing`` work without a built extension.

Typical use::

    import tavik

    with tavik.open_log("capture.pml") as log:
        print(log.system_details(), log.event_count)
        where = ["process_name", "regex", "^explorer\\.exe$"]
        for event in tavik.iter_events(log, ["timestamp", "operation", "path"], where):
            print(event["timestamp"], event["operation"], event["path"])

``tavik`` on the command line (``python -m tavik``) is built on the same two
functions.
"""

from __future__ import annotations

import os
from array import array
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence

from .reading import UnreadableEvent, UnreadableEvents, read_batch
from .rules import Rule, as_filter_tree, parse_time, rules_to_tree, with_module_times
from .stacks import StackFrame, resolve_stack

if TYPE_CHECKING:
    from _tavik_core import VeskoReaderCore

    class LogReader(VeskoReaderCore):
        """What `open_log` returns: the module's reader, closed at the end of a ``with`` block."""

        def __enter__(self) -> LogReader: ...
        def __exit__(self, *exc_info: object) -> None: ...

__all__ = [
    "__version__",
    "RELATIONS",
    "Rule",
    "StackFrame",
    "UnreadableEvent",
    "UnreadableEvents",
    "as_filter_tree",
    "count_events",
    "diff",
    "iter_arrow",
    "iter_event_batches",
    "iter_events",
    "open_log",
    "parse_time",
    "read_batch",
    "resolve_stack",
    "rules_to_tree",
    "summarize",
    "to_arrow",
    "with_module_times",
]

BATCH_SIZE = 2048
"""Events per `read_events_batch` call when streaming."""

BATCH_FRAMES = 1 << 20
"""Stack frames per streamed batch at most (one event more at worst), when "stacktrace" is read.

A frame is a Python int in an event dict; an event may hold 65,535 of them,
so batches of events with deep stacks hold fewer events than BATCH_SIZE."""

FILTER_WINDOW = 1 << 19
"""Events per `filter_events` (or column) call when streaming a filtered log, here and in the viewer.

The module returns the matching indices of one call as a list, so filtering
a large log in windows keeps that list (and memory) bounded. A window of
this size still lets the module scan with two threads.
"""


def __getattr__(name: str) -> Any:
    # Resolved lazily so that importing the package reads no metadata and
    # loads neither pyarrow nor DuckDB.
    if name in ("summarize", "events_table", "SUMMARY_KINDS"):
        from . import summary

        return getattr(summary, name)
    if name == "RELATIONS":  # asks the module
        from . import rules

        return rules.RELATIONS
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("tavik")
        except PackageNotFoundError:  # running from a source tree
            return "0+unknown"
    if name == "diff":
        from .logdiff import diff

        return diff
    if name in ("to_arrow", "iter_arrow"):  # imports pyarrow only when asked for
        from . import arrow

        return getattr(arrow, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_reader_class: Any = None


def _log_reader_class() -> Any:
    """The reader class of `open_log`, made on first use (the module is not imported with the package)."""
    global _reader_class
    if _reader_class is None:
        import _tavik_core

        class LogReader(_tavik_core.VeskoReaderCore):  # type: ignore[misc]
            """The module's reader, closed at the end of a ``with`` block."""

            __slots__ = ()

            def __enter__(self) -> Any:
                return self

            def __exit__(self, *exc_info: object) -> None:
                self.close()

        LogReader.__module__ = __name__
        LogReader.__qualname__ = "LogReader"
        _reader_class = LogReader
    return _reader_class


def open_log(path: str | os.PathLike[str]) -> LogReader:
    """Open a PML log: a ``_tavik_core.VeskoReaderCore`` that is also a context manager.

    ``with tavik.open_log(p) as log:`` closes the log at the end of the
    block (``log.close()`` does it at any time). Accepts path-like objects.
    Raises ``_tavik_core.OpenError`` ("Cannot open file: ...", also an
    OSError with errno) or ``_tavik_core.InvalidLogError`` ("PML version ...
    is not supported (only v9).", ...), both RuntimeError, for a file that
    cannot be read as a log.
    """
    return _log_reader_class()(os.fspath(path))  # type: ignore[no-any-return]


def _check_open(reader: VeskoReaderCore) -> None:
    """Raise the module's ReaderClosedError once `reader` is closed.

    A closed reader answers `filter_events` and `read_events_batch` as an
    empty log would; a function that reads a log in several calls checks
    after each one, so a close meanwhile (from another thread, or between
    the batches it yields) is an error rather than a short answer.
    """
    if reader.closed:
        from _tavik_core import ReaderClosedError

        raise ReaderClosedError("reader is closed")


def _windowed(filter_tree: Any, lo: int, hi: int, n: int | None = None) -> Any:
    """`filter_tree` restricted to the event indices [lo, hi) (of a log of `n` events, when given).

    The bounds are conjuncts of the root, so the module narrows its scan to
    the window instead of testing every event. They join the children of an
    AND root rather than adding a level, and a window of the whole log needs
    none, so a tree as deep as the module takes stays within its limit.
    """
    if lo == 0 and n is not None and hi >= n:
        return filter_tree
    bounds = [["event_index", ">=", lo], ["event_index", "<=", hi - 1]]
    if isinstance(filter_tree, dict) and len(filter_tree) == 1:
        [(key, children)] = filter_tree.items()
        if str(key).upper() == "AND" and isinstance(children, list):
            return {"AND": [*children, *bounds]}
    return {"AND": [filter_tree, *bounds]}


def _matching_windows(
    reader: VeskoReaderCore, filter_tree: Any, tz_offset_seconds: int, window: int
) -> Iterator[tuple[Sequence[int], int]]:
    """(indices of the matching events, end of the window), window by window.

    Raises ReaderClosedError when the reader is (or gets) closed.
    """
    _check_open(reader)
    n = reader.event_count
    for lo in range(0, n, window):
        hi = min(n, lo + window)
        if filter_tree is None:
            yield range(lo, hi), hi
        else:
            # Packed at once: the module's list holds one int object per match,
            # and freeing them before the events of the window are read keeps
            # the heap from fragmenting window after window.
            matches = array("q", reader.filter_events(_windowed(filter_tree, lo, hi, n), tz_offset_seconds))
            _check_open(reader)
            yield matches, hi


def count_events(
    reader: VeskoReaderCore,
    filter_tree: Any = None,
    tz_offset_seconds: int = 0,
    *,
    window: int = FILTER_WINDOW,
) -> int:
    """Number of events matching `filter_tree` (all events when it is None).

    The filter is the module's tree ({"AND": [...]}, {"OR": [...]},
    {"NOT": x} and [field, operator, value] leaves) or rules
    (``("process_name", "is", "x")``, `Rule`s; see `as_filter_tree`);
    errors in it raise ValueError before anything is counted. Timestamps
    written with a zone ("Z", "+02:00") are converted to `tz_offset_seconds`.
    Raises ReaderClosedError when the reader is closed before the count is
    complete.
    """
    filter_tree = as_filter_tree(filter_tree, tz=tz_offset_seconds, log=reader)
    if filter_tree is None:
        _check_open(reader)
        return reader.event_count
    return sum(len(indices) for indices, _ in _matching_windows(reader, filter_tree, tz_offset_seconds, window))


def iter_event_batches(
    reader: VeskoReaderCore,
    fields: Sequence[str],
    filter_tree: Any = None,
    tz_offset_seconds: int = 0,
    *,
    limit: int | None = None,
    batch_size: int = BATCH_SIZE,
    window: int = FILTER_WINDOW,
    on_progress: Callable[[int], None] | None = None,
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
) -> Iterator[list[dict[str, Any]]]:
    """Yield the events matching `filter_tree` in lists of at most `batch_size`.

    Each event is a dict as ``read_events_batch`` returns it: "event_index"
    first, then the canonical names of `fields`. `filter_tree` is a module
    tree or rules, as `count_events` takes it. Events are filtered
    `window` indices at a time and read `batch_size` at a time, so memory
    stays bounded on any log size. `limit` stops after that many events.

    An event the module cannot read (a damaged offset) is skipped and
    reported to `on_unreadable`; `on_progress` receives the number of event
    indices examined so far. When "stacktrace" is read, a batch holds at
    most BATCH_FRAMES frames (or one event), so memory stays bounded
    whatever the stacks hold. Raises ReaderClosedError when the reader is
    closed before the events are all read (also between two batches).
    """
    if limit is not None and limit <= 0:
        return
    select = list(fields)
    filter_tree = as_filter_tree(filter_tree, tz=tz_offset_seconds, log=reader)
    frames = _selects_frames(select)
    emitted = 0
    for indices, window_end in _matching_windows(reader, filter_tree, tz_offset_seconds, window):
        start = 0
        while start < len(indices):
            chunk = list(indices[start:start + batch_size])
            if limit is not None:
                chunk = chunk[: limit - emitted]
            if frames:
                chunk = chunk[: _fitting_stacks(reader, chunk, tz_offset_seconds)]
            start += len(chunk)
            events = read_batch(reader, chunk, select, tz_offset_seconds, on_unreadable)
            _check_open(reader)
            emitted += len(events)
            if events:
                yield events
            if limit is not None and emitted >= limit:
                return
            if on_progress is not None and chunk:
                on_progress(chunk[-1] + 1)
        if on_progress is not None:
            on_progress(window_end)


def _selects_frames(fields: Sequence[str]) -> bool:
    """Whether `fields` name the stack trace (by any of its names)."""
    import _tavik_core

    names = {n for f in _tavik_core.fields() if f["kind"] == "frames" for n in (f["name"], *f["aliases"])}
    return any(str(name).strip().lower() in names for name in fields)


def _fitting_stacks(reader: VeskoReaderCore, indices: list[int], tz_offset_seconds: int) -> int:
    """How many of the first `indices` hold BATCH_FRAMES stack frames together (at least one).

    The module fills their stacks as a column of 8 bytes a frame, which
    stops at the event that reaches the bound: far less than the frames
    as Python ints.
    """
    if not indices:
        return 0
    _, _, stop = reader.read_columns(["stacktrace"], tz_offset_seconds, indices=array("q", indices),
                                     chunk_rows=len(indices), num_threads=1, max_bytes=8 * BATCH_FRAMES)
    return len(indices) if stop is None else stop


def iter_events(
    reader: VeskoReaderCore,
    fields: Sequence[str],
    filter_tree: Any = None,
    tz_offset_seconds: int = 0,
    **options: Any,
) -> Iterator[dict[str, Any]]:
    """Yield the events matching `filter_tree` one by one; see `iter_event_batches`."""
    for batch in iter_event_batches(reader, fields, filter_tree, tz_offset_seconds, **options):
        yield from batch
