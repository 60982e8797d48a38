"""Reading many values of a few fields at once, for summaries.

The viewer's summaries need one or two fields of every event of a
selection. They are read here, in bounded batches, so that a columnar
reading path can replace this one place later without touching the rest.
"""

from __future__ import annotations

from typing import Any, Callable, Iterator, Sequence

BATCH = 8192
"""Events per `read_events_batch` call."""


def iter_values(
    reader: Any,
    indices: Sequence[int],
    fields: Sequence[str],
    tz: int,
    *,
    should_stop: Callable[[], bool] = lambda: False,
) -> Iterator[list[tuple[Any, ...]]]:
    """Yield, batch by batch, one tuple of the `fields` values per event of `indices`.

    An event the module cannot read is left out. `should_stop` is asked
    between batches; when it says yes the iteration ends early.
    """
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
