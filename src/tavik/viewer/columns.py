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


def _columnar() -> Any:
    """The package's columnar reader, or None where it is missing."""
    return getattr(tavik, "to_arrow", None)


def count_values(
    reader: Any,
    indices: Sequence[int] | None,
    fields: Sequence[str],
    tz: int,
    *,
    should_stop: Callable[[], bool] = lambda: False,
) -> Counter[tuple[Any, ...]]:
    """How often each tuple of `fields` values occurs among the events at `indices`.

    `indices` None means every event of the log. An event the
    module cannot read is left out. `should_stop` is asked between batches;
    when it says yes the count ends early.
    """
    to_arrow = _columnar()
    if to_arrow is not None:
        return _count_arrow(to_arrow, reader, indices, fields, tz, should_stop)
    counts: Counter[tuple[Any, ...]] = Counter()
    all_events = range(reader.event_count) if indices is None else indices
    for values in _iter_values(reader, all_events, fields, tz, should_stop):
        counts.update(values)
    return counts


def _count_arrow(to_arrow: Any, reader: Any, indices: Sequence[int] | None, fields: Sequence[str],
                 tz: int, should_stop: Callable[[], bool]) -> Counter[tuple[Any, ...]]:
    counts: Counter[tuple[Any, ...]] = Counter()
    names = list(fields)
    n = reader.event_count if indices is None else len(indices)
    for lo in range(0, n, WINDOW):
        if should_stop():
            break
        hi = min(n, lo + WINDOW)
        options: dict[str, Any] = {"tz": tz, "on_unreadable": lambda _: None}
        if indices is None:  # every event: a window of indices as a filter the scan narrows to
            options["where"] = {"AND": [["event_index", ">=", lo], ["event_index", "<=", hi - 1]]}
        else:
            options["indices"] = list(indices[lo:hi])
        table = to_arrow(reader, names, **options)
        if table.num_rows == 0:
            continue
        # Texts come dictionary-encoded, one dictionary per chunk: unify them to group.
        grouped = table.unify_dictionaries().group_by(names).aggregate([([], "count_all")]).to_pydict()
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
