"""Counting the values of a few fields over many events, for summaries.

The viewer's summaries need one or two fields of every event of a
selection. With the package's columnar path (`tavik.to_arrow`) they are
counted window by window in Arrow; without it the events are read in
bounded batches with `read_events_batch`. Both live here so the rest of the
viewer does not care which one runs.
"""

from __future__ import annotations

from collections import Counter
from typing import Any, Callable, Sequence

import tavik

BATCH = 8192
"""Events per `read_events_batch` call."""

WINDOW = 1 << 20
"""Events per columnar call: bounds the table held at once."""


def count_values(
    reader: Any,
    tree: Any,
    indices: Sequence[int] | None,
    fields: Sequence[str],
    tz: int,
    *,
    should_stop: Callable[[], bool] = lambda: False,
) -> Counter[tuple[Any, ...]]:
    """How often each tuple of `fields` values occurs among the events matching `tree`.

    `indices` are those events (None: every event of the log). An event the
    module cannot read is left out. `should_stop` is asked between batches;
    when it says yes the count ends early.
    """
    to_arrow = getattr(tavik, "to_arrow", None)
    if to_arrow is not None:
        return _count_arrow(to_arrow, reader, tree, fields, tz, should_stop)
    counts: Counter[tuple[Any, ...]] = Counter()
    all_events = range(reader.event_count) if indices is None else indices
    for values in _iter_values(reader, all_events, fields, tz, should_stop):
        counts.update(values)
    return counts


def _count_arrow(to_arrow: Any, reader: Any, tree: Any, fields: Sequence[str], tz: int,
                 should_stop: Callable[[], bool]) -> Counter[tuple[Any, ...]]:
    counts: Counter[tuple[Any, ...]] = Counter()
    names = list(fields)
    n = reader.event_count
    for lo in range(0, n, WINDOW):
        if should_stop():
            break
        bounds = [["event_index", ">=", lo], ["event_index", "<=", min(n, lo + WINDOW) - 1]]
        where = {"AND": [tree, *bounds] if tree is not None else bounds}
        table = to_arrow(reader, names, where, tz=tz)
        if table.num_rows == 0:
            continue
        grouped = table.group_by(names).aggregate([([], "count_all")]).to_pydict()
        for i, n_rows in enumerate(grouped["count_all"]):
            counts[tuple(grouped[f][i] for f in names)] += n_rows
    return counts


def _iter_values(reader: Any, indices: Sequence[int], fields: Sequence[str], tz: int,
                 should_stop: Callable[[], bool]) -> Any:
    select = list(fields)
    for start in range(0, len(indices), BATCH):
        if should_stop():
            return
        chunk = list(indices[start:start + BATCH])
        try:
            events = reader.read_events_batch(chunk, select, tz)
        except (RuntimeError, UnicodeDecodeError):
            events = []
            for index in chunk:
                try:
                    events.extend(reader.read_events_batch([index], select, tz))
                except (RuntimeError, UnicodeDecodeError):
                    continue
        yield [tuple(e.get(f) for f in select) for e in events]
