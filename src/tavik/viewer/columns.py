"""Counting the values of a few fields over many events, for summaries.

The viewer's summaries need one or two fields of every event of a
selection: they are read through the columnar path (`tavik.to_arrow`)
window by window and counted in Arrow, so no Python object is made per
event.
"""

from __future__ import annotations

from collections import Counter
from typing import Any, Callable, Sequence

import tavik

WINDOW = tavik.FILTER_WINDOW
"""Events per columnar call: bounds the table held at once."""


def count_values(
    reader: Any,
    indices: Sequence[int] | None,
    fields: Sequence[str],
    tz: int,
    *,
    should_stop: Callable[[], bool] = lambda: False,
    cancel: Any = None,
) -> Counter[tuple[Any, ...]]:
    """How often each tuple of `fields` values occurs among the events at `indices`.

    `indices` None means every event of the log. An event the
    module cannot read is left out. `should_stop` is asked between batches;
    when it says yes the count ends early. `cancel` (a CancelToken) stops a
    batch as it runs.
    """
    counts: Counter[tuple[Any, ...]] = Counter()
    names = list(fields)
    n = reader.event_count if indices is None else len(indices)
    for lo in range(0, n, WINDOW):
        if should_stop():
            break
        hi = min(n, lo + WINDOW)
        options: dict[str, Any] = {"tz": tz, "on_unreadable": lambda _: None, "cancel": cancel}
        if indices is None:  # every event: a window of indices as a filter the scan narrows to
            options["where"] = {"AND": [["event_index", ">=", lo], ["event_index", "<=", hi - 1]]}
        else:
            options["indices"] = indices[lo:hi] if isinstance(indices, memoryview) else list(indices[lo:hi])
        table = tavik.to_arrow(reader, names, **options)
        if table.num_rows == 0:
            continue
        # Texts come dictionary-encoded, one dictionary per chunk: unify them to group.
        grouped = table.unify_dictionaries().group_by(names).aggregate([([], "count_all")]).to_pydict()
        for i, n_rows in enumerate(grouped["count_all"]):
            counts[tuple(grouped[f][i] for f in names)] += n_rows
    return counts

