"""The viewer's timeline: the filtered events per time bucket and class.

The buckets span the filtered events' own times, read from the events
themselves, so the order the events were written in does not matter. A few
times far from all others (a damaged timestamp) would stretch the span until
every event falls in one bucket: the span is that of the events without the
extreme thousandth on each side, widened by its own width on each side, and
the events outside it are counted apart.
"""

from __future__ import annotations

from typing import Any, Sequence

import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

import tavik

from ..times import UNIX_EPOCH, filetime_text
from .data import EVENT_CLASSES


WINDOW = tavik.FILTER_WINDOW
"""Events read per columnar call."""

SAMPLE = 100_000
"""Times sorted to find the central span."""

def _times(reader: Any, indices: Sequence[int] | None, cancel: Any) -> tuple[pa.Array, pa.Array]:
    """FILETIMEs (int64) and class names of the events at `indices` (None: all); unreadable ones left out."""
    n = reader.event_count if indices is None else len(indices)
    times, classes = [], []
    for lo in range(0, n, WINDOW):
        hi = min(n, lo + WINDOW)
        options: dict[str, Any] = {"tz": 0, "on_unreadable": lambda _: None, "cancel": cancel}
        if indices is None:
            options["where"] = {"AND": [["event_index", ">=", lo], ["event_index", "<=", hi - 1]]}
        else:
            options["indices"] = indices[lo:hi]
        table = tavik.to_arrow(reader, ["timestamp", "event_class"], **options)
        for chunk in table.column("timestamp").chunks:
            # Nanoseconds since 1970 to 100-ns ticks since 1601.
            times.append(pc.add(pc.divide(chunk.cast(pa.int64()), 100), UNIX_EPOCH))
        for chunk in table.column("event_class").chunks:
            classes.append(chunk.cast(pa.string()))
    if not times:
        return pa.array([], pa.int64()), pa.array([], pa.string())
    return pa.concat_arrays(times), pa.concat_arrays(classes)


def central_span(times: pa.Array) -> tuple[int, int] | None:
    """The span the buckets cover (see the module's text); None without a time."""
    valid = times.drop_null()
    if len(valid) == 0:
        return None
    bounds = pc.min_max(valid)
    first, last = bounds["min"].as_py(), bounds["max"].as_py()
    step = max(1, len(valid) // SAMPLE)
    sample = sorted(valid[::step].to_pylist()) if step > 1 else sorted(valid.to_pylist())
    trim = len(sample) // 1000 if len(sample) >= 1000 else 0
    lo, hi = sample[trim], sample[-1 - trim]
    width = max(hi - lo, 1)
    return max(first, lo - width), min(last, hi + width)


def timeline(reader: Any, indices: Sequence[int] | None, buckets: int, tz: int, cancel: Any = None) -> dict[str, Any]:
    """{"edges": bucket edge times (texts in `tz`, buckets + 1), "buckets", "classes",
    "counts": per class, events per bucket, "outside": events outside the span}."""
    times, classes = _times(reader, indices, cancel)
    span = central_span(times)
    if span is None:
        return {"edges": [], "buckets": 0, "classes": list(EVENT_CLASSES), "counts": [], "outside": len(times)}
    start, end = span
    width = max(1, -(-(end - start + 1) // buckets))
    inside = pc.and_(pc.greater_equal(times, start), pc.less_equal(times, end))
    inside = pc.fill_null(inside, False)
    kept = pa.table({"bucket": pc.divide(pc.subtract(times.filter(inside), start), width),
                     "class": classes.filter(inside)})
    grouped = kept.group_by(["bucket", "class"]).aggregate([([], "count_all")]).to_pydict()
    counts = [[0] * buckets for _ in EVENT_CLASSES]
    row_of = {name: k for k, name in enumerate(EVENT_CLASSES)}
    for b, name, n in zip(grouped["bucket"], grouped["class"], grouped["count_all"]):
        if name in row_of:
            counts[row_of[name]][min(b, buckets - 1)] += n
    return {"edges": [filetime_text(start + b * width, tz) for b in range(buckets + 1)],
            "buckets": buckets, "classes": list(EVENT_CLASSES), "counts": counts,
            "outside": len(times) - len(kept)}
