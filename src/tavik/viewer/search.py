"""Find in the viewer's table: the next or previous row whose texts hold a text."""

from __future__ import annotations

from bisect import bisect_left, bisect_right
from typing import Any, Sequence

import _tavik_core
import tavik

from .filters import FilterError

FIND_FIELDS = ("process_name", "operation", "path", "result", "detail", "category")
"""The texts a find looks at: those of the table's usual columns."""

FIRST_WINDOW = 1 << 16
"""Events searched first after (or before) the start; each next window is four times larger."""

MAX_FIND = 1000


def find_tree(reader: Any, text: str, tz: int) -> Any:
    """The filter tree of events with `text` in one of FIND_FIELDS (case-insensitive, literal)."""
    if not text:
        raise FilterError("nothing to find")
    if len(text) > MAX_FIND:
        raise FilterError(f"the text to find is longer than {MAX_FIND} characters")
    return {"OR": [tavik.rules_to_tree([(field, "contains", text)], tz=tz, log=reader) for field in FIND_FIELDS]}


def _both(filter_tree: Any, find: Any, *bounds: Any) -> Any:
    parts = [p for p in (find, filter_tree) if p is not None] + list(bounds)
    return parts[0] if len(parts) == 1 else {"AND": parts}


def next_in_windows(reader: Any, filter_tree: Any, indices: Sequence[int] | None, find: Any, start: int,
                    forward: bool, event_count: int, tz: int, threads: int, cancel: Any) -> int | None:
    """The position after (`forward`) or before `start` of the first row matching `find`, in a
    table of the events `indices` (None: every event) in event order; None when there is none.

    The events are searched outward from the start in growing windows of
    event indices, so a match near the start costs a small scan.
    """
    total = event_count if indices is None else len(indices)
    start = max(-1, min(start, total))
    if forward:
        if start + 1 >= total:
            return None
        edge = start + 1 if indices is None else indices[start + 1]
    else:
        if start <= 0:
            return None
        edge = start - 1 if indices is None else indices[start - 1]
    window = FIRST_WINDOW
    while 0 <= edge < event_count:
        lo, hi = (edge, min(event_count, edge + window) - 1) if forward else (max(0, edge - window + 1), edge)
        tree = _both(filter_tree, find, ["event_index", ">=", lo], ["event_index", "<=", hi])
        found = memoryview(reader.select_events(tree, tz, threads, cancel=cancel)[0])
        if len(found):
            event = found[0] if forward else found[-1]
            return event if indices is None else bisect_left(indices, event)
        edge = hi + 1 if forward else lo - 1
        window *= 4
    return None


def match_positions(reader: Any, filter_tree: Any, find: Any, order: Sequence[int], tz: int, threads: int,
                    cancel: Any) -> Sequence[int]:
    """The ascending positions of the rows of `order` (a sorted table) that match `find`."""
    found = reader.select_events(_both(filter_tree, find), tz, threads, cancel=cancel)[0]
    return memoryview(_tavik_core.positions_of(order, found))


def next_position(positions: Sequence[int], start: int, forward: bool) -> int | None:
    """The first of `positions` after `start` (or the last before it); None when there is none."""
    if forward:
        i = bisect_right(positions, start)
        return positions[i] if i < len(positions) else None
    i = bisect_left(positions, start) - 1
    return positions[i] if i >= 0 else None
