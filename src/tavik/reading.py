"""Reading events in batches: one batch at a time, event by event where the module refuses a batch, and one
collector of the events that could not be read."""

from __future__ import annotations

from typing import Any, Callable, Iterable, Sequence

__all__ = ["UnreadableEvent", "UnreadableEvents", "read_batch"]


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
