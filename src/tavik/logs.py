"""Opening a log and streaming its events: `open_log`, `count_events`, `iter_event_batches`, `iter_events`."""

from __future__ import annotations

import os
from array import array
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence

from .reading import FILTER_WINDOW, UnreadableEvent, check_open, matching_windows, read_batch
from .rules import as_filter_tree

if TYPE_CHECKING:
    from _tavik_core import VeskoReaderCore

    class LogReader(VeskoReaderCore):
        """What `open_log` returns: the module's reader, closed at the end of a ``with`` block."""

        def __enter__(self) -> LogReader: ...
        def __exit__(self, *exc_info: object) -> None: ...

__all__ = ["BATCH_FRAMES", "BATCH_SIZE", "count_events", "iter_event_batches", "iter_events", "open_log"]

BATCH_SIZE = 2048
"""Events per `read_events_batch` call when streaming."""

BATCH_FRAMES = 1 << 20
"""Stack frames per streamed batch at most (one event more at worst), when "stacktrace" is read.

A frame is a Python int in an event dict; an event may hold 65,535 of them,
so batches of events with deep stacks hold fewer events than BATCH_SIZE."""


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

        LogReader.__module__ = __package__ or __name__  # shown as tavik.LogReader, as the package hands it out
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
        check_open(reader)
        return reader.event_count
    return sum(len(indices) for indices, _ in matching_windows(reader, filter_tree, tz_offset_seconds, window))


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
    for indices, window_end in matching_windows(reader, filter_tree, tz_offset_seconds, window):
        start = 0
        while start < len(indices):
            chunk = list(indices[start:start + batch_size])
            if limit is not None:
                chunk = chunk[: limit - emitted]
            if frames:
                chunk = chunk[: _fitting_stacks(reader, chunk, tz_offset_seconds)]
            start += len(chunk)
            events = read_batch(reader, chunk, select, tz_offset_seconds, on_unreadable)
            check_open(reader)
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
