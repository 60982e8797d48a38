"""Events of many logs as a Dask DataFrame (needs the optional extra: ``pip install tavik[dask]``).

`read_pml` cuts every log into pieces of at most `events_per_partition`
event indices; each piece is one partition, read by a task on a worker with
the columnar path of `tavik.to_arrow`. A task receives only the log's path
and the piece's bounds and opens the log itself, so every worker needs the
package installed and the logs at the same path (a shared file system).

Columns keep their Arrow types through ``pandas.ArrowDtype`` (timestamps in
UTC with nanoseconds, nullable integers, lists of stack frames); the
dictionary-encoded texts become plain strings, since each partition has its
own dictionary. The first column, "capture", names the log.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Iterable, Sequence

import pyarrow as pa

from .logs import open_log
from .dataset import EVENTS_PER_PIECE, event_ranges, expand_logs, read_range, with_capture

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

__all__ = ["read_pml", "read_piece"]


def _plain_types(table: pa.Table) -> pa.Table:
    """Dictionary columns as strings: partitions must agree on the type, not on a dictionary."""
    for i, f in enumerate(table.schema):
        if pa.types.is_dictionary(f.type):
            table = table.set_column(i, f.name, table.column(i).cast(f.type.value_type))
    return table


def _frame(table: pa.Table) -> pandas.DataFrame:
    import pandas as pd

    return _plain_types(table).to_pandas(types_mapper=pd.ArrowDtype)


def read_piece(path: str, lo: int, hi: int, fields: Sequence[str] | None = None, where: Any = None, tz: int = 0,
               detail: str = "json") -> pandas.DataFrame:
    """The events [lo, hi) of the log at `path` matching `where`, as the partition `read_pml` makes of them."""
    try:
        with open_log(path) as reader:
            batches = [with_capture(b, path) for b in read_range(reader, fields, where, tz, lo, hi, num_threads=1,
                                                                  detail=detail, on_unreadable=lambda e: None)]
    except (RuntimeError, ValueError, OSError, TypeError, MemoryError, UnicodeDecodeError) as exc:
        raise RuntimeError(f"{path}: {exc}") from None
    return _frame(pa.Table.from_batches(batches))


def _survey(path: str, fields: Sequence[str] | None, where: Any, tz: int, detail: str) -> tuple[int, Any]:
    """The log's event count and an empty partition (the columns' types); checks fields and filter."""
    try:
        with open_log(path) as reader:
            count = reader.event_count
    except (RuntimeError, ValueError, OSError, MemoryError) as exc:
        raise RuntimeError(f"{path}: {exc}") from None
    return count, read_piece(path, 0, 0, fields, where, tz, detail)


def _piece(task: tuple[str, int, int, Sequence[str] | None, Any, int, str]) -> pandas.DataFrame:
    return read_piece(*task)


def read_pml(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    fields: Sequence[str] | None = None,
    where: Any = None,
    tz: int = 0,
    events_per_partition: int = EVENTS_PER_PIECE,
    *,
    detail: str = "json",
) -> dask.dataframe.DataFrame:
    """The events of the logs at `paths` (paths or globs) as a lazy `dask.dataframe.DataFrame`.

    `fields`, `where` (a filter tree or rules), `tz` and `detail` are those of `tavik.to_arrow`;
    the filter runs on the workers, as each partition is read. Each log is
    opened once on the cluster first (through the active Client, if any) to
    learn its event count and check `fields` and `where`; a log that cannot
    be opened raises RuntimeError naming it. Partitions are (log, event
    range) pieces in the order of `paths`; unreadable events are left out.
    """
    import dask
    import dask.dataframe as dd

    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]  # type: ignore[list-item]
    logs, unmatched = expand_logs(os.fsdecode(p) for p in paths)  # type: ignore[union-attr]
    if unmatched:
        raise FileNotFoundError(f"no log matches {unmatched[0]!r}")
    if not logs:
        raise ValueError("no log given")
    surveys = dask.compute(*[dask.delayed(_survey, pure=False)(p, fields, where, tz, detail) for p in logs])
    meta = surveys[0][1]
    pieces = [(path, lo, hi, fields, where, tz, detail)
              for path, (count, _) in zip(logs, surveys)
              for lo, hi in event_ranges(count, events_per_partition)]
    return dd.from_map(_piece, pieces, meta=meta, label="read-pml", enforce_metadata=False)
