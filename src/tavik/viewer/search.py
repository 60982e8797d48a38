"""Find in the viewer's table: the next or previous row whose texts hold a text.

The rows after (or before) the start are read in growing windows, their
texts as the table shows them (the detail as its display text), and
searched case-insensitively; a match near the start costs a small read,
whatever the table's order.
"""

from __future__ import annotations

from typing import Any, Sequence

import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

import tavik

from .filters import FilterError

FIND_FIELDS = ("process_name", "operation", "path", "result", "detail", "category")
"""The texts a find looks at: those of the table's usual columns."""

FIRST_WINDOW = 2048
"""Rows read first after (or before) the start; each next window is four times larger."""

MAX_WINDOW = tavik.FILTER_WINDOW

MAX_FIND = 1000


def check_text(text: str) -> None:
    if not text:
        raise FilterError("nothing to find")
    if len(text) > MAX_FIND:
        raise FilterError(f"the text to find is longer than {MAX_FIND} characters")


def _matches(table: pa.Table, text: str) -> list[int]:
    """The event indices of the rows of `table` with `text` in one of FIND_FIELDS."""
    hit = None
    for name in FIND_FIELDS:
        column = table.column(name)
        if pa.types.is_dictionary(column.type):
            column = column.cast(pa.string())
        found = pc.fill_null(pc.match_substring(column, text, ignore_case=True), False)
        hit = found if hit is None else pc.or_(hit, found)
    if hit is None:
        return []
    return table.column("event_index").filter(hit).to_pylist()  # type: ignore[no-any-return]


def next_match(reader: Any, order: Sequence[int] | None, total: int, text: str, start: int, forward: bool,
               tz: int, cancel: Any = None) -> int | None:
    """The row position after (`forward`) or before `start` of the first row showing `text`, in a
    table of `total` rows whose events are `order` (None: every event, in event order); None when
    no row does."""
    check_text(text)
    start = max(-1, min(start, total))
    window = FIRST_WINDOW
    pos = start + 1 if forward else start - 1
    while 0 <= pos < total:
        lo, hi = (pos, min(total, pos + window)) if forward else (max(0, pos - window + 1), pos + 1)
        options: dict[str, Any] = {"tz": tz, "detail": "text", "on_unreadable": lambda _: None, "cancel": cancel}
        if order is None:
            options["where"] = {"AND": [["event_index", ">=", lo], ["event_index", "<=", hi - 1]]}
        else:
            options["indices"] = order[lo:hi]
        events = _matches(tavik.to_arrow(reader, ["event_index", *FIND_FIELDS], **options), text)
        if events:
            if order is None:
                return events[0] if forward else events[-1]
            # The rows of the window, by event (an order holds each event once).
            row_of = {e: lo + k for k, e in enumerate(order[lo:hi])}
            rows = sorted(row_of[e] for e in events)
            return rows[0] if forward else rows[-1]
        pos = hi if forward else lo - 1
        window = min(window * 4, MAX_WINDOW)
    return None
