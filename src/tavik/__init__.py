"""tavik: a fast, robust reader of PML (format version 9) event logs.

The reading itself is done by the C++ extension module ``_tavik_core``; this
package does not import it at import time, so pure-Python helpers such as
``tavik.testing`` work without a built extension.

Typical use::

    import tavik

    with tavik.open_log("capture.pml") as log:
        print(log.system_details(), log.event_count)
        where = ["process_name", "regex", "^explorer\\.exe$"]
        for event in tavik.iter_events(log, ["timestamp", "operation", "path"], where):
            print(event["timestamp"], event["operation"], event["path"])

``tavik`` on the command line (``python -m tavik``) is built on the same two
functions.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .logs import BATCH_FRAMES, BATCH_SIZE, count_events, iter_event_batches, iter_events, open_log
from .reading import FILTER_WINDOW, UnreadableEvent, UnreadableEvents, read_batch
from .rules import Rule, as_filter_tree, parse_time, rules_to_tree, with_module_times
from .stacks import StackFrame, resolve_stack

if TYPE_CHECKING:
    from .logs import LogReader

__all__ = [
    "__version__",
    "RELATIONS",
    "Rule",
    "StackFrame",
    "UnreadableEvent",
    "UnreadableEvents",
    "as_filter_tree",
    "count_events",
    "diff",
    "iter_arrow",
    "iter_event_batches",
    "iter_events",
    "open_log",
    "parse_time",
    "read_batch",
    "resolve_stack",
    "rules_to_tree",
    "summarize",
    "to_arrow",
    "with_module_times",
]


def __getattr__(name: str) -> Any:
    # Resolved lazily so that importing the package reads no metadata and
    # loads neither pyarrow nor DuckDB.
    if name in ("summarize", "events_table", "SUMMARY_KINDS"):
        from . import summary

        return getattr(summary, name)
    if name == "RELATIONS":  # asks the module
        from . import rules

        return rules.RELATIONS
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version("tavik")
        except PackageNotFoundError:  # running from a source tree
            return "0+unknown"
    if name == "diff":
        from .logdiff import diff

        return diff
    if name in ("to_arrow", "iter_arrow"):  # imports pyarrow only when asked for
        from . import arrow

        return getattr(arrow, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
