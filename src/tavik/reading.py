"""Reading events in batches: the windows of event indices a filtered read scans, one batch at a time, event by
event where the module refuses a batch, and one collector of the events that could not be read."""

from __future__ import annotations

from array import array
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Sequence

if TYPE_CHECKING:
    from _tavik_core import VeskoReaderCore

__all__ = [
    "FILTER_WINDOW",
    "UnreadableEvent",
    "UnreadableEvents",
    "check_open",
    "matching_windows",
    "read_batch",
    "windowed",
]

FILTER_WINDOW = 1 << 19
"""Events per `filter_events` (or column) call when streaming a filtered log, here and in the viewer.

The module returns the matching indices of one call as a list, so filtering
a large log in windows keeps that list (and memory) bounded. A window of
this size still lets the module scan with two threads.
"""


class UnreadableEvent:
    """An event that a reading skipped because the module could not read it.

    `index` is the event's index, `message` the module's explanation
    (for example "event 5 has invalid offset").
    """

    __slots__ = ("index", "message")

    def __init__(self, index: int, message: str):
        self.index = index
        self.message = message

    def __repr__(self) -> str:
        return f"UnreadableEvent({self.index}, {self.message!r})"


class UnreadableEvents:
    """Collects the events a reading skipped: counts them, keeps the first, and hands each to `callback`.

    Call it with an `UnreadableEvent` (it is an `on_unreadable` callback
    itself), or `add` the (index, message) pairs the module's column reader lists.
    """

    def __init__(self, callback: Callable[[UnreadableEvent], None] | None = None):
        self.callback = callback
        self.count = 0
        self.first: UnreadableEvent | None = None

    def __call__(self, event: UnreadableEvent) -> None:
        self.count += 1
        if self.first is None:
            self.first = event
        if self.callback is not None:
            self.callback(event)

    def add(self, skipped: Iterable[tuple[int, str]]) -> None:
        for index, message in skipped:
            self(UnreadableEvent(index, message))

    def summary(self) -> str | None:
        """"skipped N unreadable event(s) (first: message)", or None when none was skipped."""
        if not self.count or self.first is None:
            return None
        return f"skipped {self.count} unreadable event(s) (first: {self.first.message})"


def read_batch(
    reader: Any,
    indices: Sequence[int],
    fields: Sequence[str],
    tz_offset_seconds: int,
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
    *,
    unreadable: tuple[type[BaseException], ...] | None = None,
) -> list[dict[str, Any]]:
    """The events at `indices` as `read_events_batch` gives them, leaving out those the module cannot read.

    The module refuses a whole batch for one event it cannot read (a damaged
    offset, a text that does not decode): UnreadableEventError. Then the
    events are read one by one, and each one refused is handed to
    `on_unreadable`. `unreadable` names the errors taken that way (default:
    UnreadableEventError alone); every other error is the whole call's and
    passes.
    """
    if unreadable is None:
        from _tavik_core import UnreadableEventError

        unreadable = (UnreadableEventError,)
    try:
        return list(reader.read_events_batch(list(indices), list(fields), tz_offset_seconds))
    except unreadable:
        pass
    events = []
    for index in indices:
        try:
            events.extend(reader.read_events_batch([index], list(fields), tz_offset_seconds))
        except unreadable as exc:
            if on_unreadable is not None:
                on_unreadable(UnreadableEvent(index, str(exc)))
    return events


def check_open(reader: VeskoReaderCore) -> None:
    """Raise the module's ReaderClosedError once `reader` is closed.

    A closed reader answers `filter_events` and `read_events_batch` as an
    empty log would; a function that reads a log in several calls checks
    after each one, so a close meanwhile (from another thread, or between
    the batches it yields) is an error rather than a short answer.
    """
    if reader.closed:
        from _tavik_core import ReaderClosedError

        raise ReaderClosedError("reader is closed")


def windowed(filter_tree: Any, lo: int, hi: int, n: int | None = None) -> Any:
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


def matching_windows(
    reader: VeskoReaderCore, filter_tree: Any, tz_offset_seconds: int, window: int
) -> Iterator[tuple[Sequence[int], int]]:
    """(indices of the matching events, end of the window), window by window.

    Raises ReaderClosedError when the reader is (or gets) closed.
    """
    check_open(reader)
    n = reader.event_count
    for lo in range(0, n, window):
        hi = min(n, lo + window)
        if filter_tree is None:
            yield range(lo, hi), hi
        else:
            # Packed at once: the module's list holds one int object per match,
            # and freeing them before the events of the window are read keeps
            # the heap from fragmenting window after window.
            matches = array("q", reader.filter_events(windowed(filter_tree, lo, hi, n), tz_offset_seconds))
            check_open(reader)
            yield matches, hi
