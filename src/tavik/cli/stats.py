"""The ``stats`` command: events counted by process, operation, result and path."""

from __future__ import annotations

from collections import Counter
from typing import Any, Sequence

import click
from rich import box
from rich.table import Table
from rich.text import Text

import tavik

from .common import (
    CONTEXT_SETTINGS,
    check_filter,
    filter_options,
    format_option,
    module_errors,
    opened_log,
    output_option,
    progress_bar,
)
from .output import choose_format, console_for, open_output, warn_unreadable, write_json
from .params import build_filter, resolve_tz

__all__ = ["stats"]


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@filter_options
@click.option("--top", "-t", type=click.IntRange(min=1), default=10, show_default=True,
              help="How many entries to show per table.")
@format_option(["table", "json"])
@output_option
def stats(
    log: str,
    where: Sequence[Sequence[str]],
    exclude: Sequence[Sequence[str]],
    filter_text: str | None,
    tz: int | str,
    top: int,
    fmt: str | None,
    output: str | None,
) -> None:
    """Count events by process, operation, result and path (the most frequent first).

    Takes the same --where and --filter options as 'tavik events'.

    \b
    Examples:
      tavik stats capture.pml --top 5
      tavik stats capture.pml -w event_class is Registry -w result 'is not' SUCCESS
    """
    fmt = choose_format(fmt, output, ["table", "json"])
    by_process: Counter[int] = Counter()
    by_operation: Counter[str] = Counter()
    by_result: Counter[str] = Counter()
    by_path: Counter[str] = Counter()
    matched = 0
    with opened_log(log) as reader:
        offset = resolve_tz(reader, tz)
        tree_ = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        check_filter(reader, tree_, offset)
        skipped = tavik.UnreadableEvents()
        names = {p["process_index"]: (p["process_name"], p["pid"]) for p in reader.processes(0)}
        with progress_bar(reader.event_count, False, "events") as tick:
            with module_errors():
                for batch in tavik.iter_event_batches(
                    reader, ["process_index", "operation", "result", "path"], tree_, offset,
                    on_progress=tick, on_unreadable=skipped,
                ):
                    matched += len(batch)
                    by_process.update(e["process_index"] for e in batch)
                    by_operation.update(e["operation"] for e in batch)
                    by_result.update(e["result"] for e in batch)
                    by_path.update(e["path"] for e in batch)
    processes_top = [
        {"process_index": index, "process_name": names.get(index, ("", 0))[0],
         "pid": names.get(index, ("", 0))[1], "count": count}
        for index, count in by_process.most_common(top)
    ]
    tops: dict[str, list[tuple[str, int]]] = {
        "operation": by_operation.most_common(top),
        "result": by_result.most_common(top),
        "path": by_path.most_common(top),
    }
    with open_output(output) as out:
        if fmt == "json":
            result: dict[str, Any] = {"events": matched, "processes": processes_top}
            for key, rows in tops.items():
                result[key + "s"] = [{key: value, "count": count} for value, count in rows]
            write_json(out, result)
        else:
            console = console_for(out)
            console.print(f"{matched} matching events")

            def show(title: str, header: Sequence[str], rows: Sequence[tuple[Sequence[Any], int]]) -> None:
                table = Table(box=box.SIMPLE_HEAD, title=title, title_justify="left")
                for h in header:
                    table.add_column(h, overflow="fold", ratio=3 if h == "Path" else None)
                table.add_column("Events", justify="right")
                table.add_column("Share", justify="right")
                for cells, count in rows:
                    share = f"{100 * count / matched:.1f}%" if matched else ""
                    table.add_row(*[Text(str(c)) for c in cells], str(count), share)
                console.print(table)

            show("Processes", ["Process Name", "PID", "Index"],
                 [((p["process_name"], p["pid"], p["process_index"]), p["count"]) for p in processes_top])
            show("Operations", ["Operation"], [((value,), count) for value, count in tops["operation"]])
            show("Results", ["Result"], [((value,), count) for value, count in tops["result"]])
            show("Paths", ["Path"], [((value or "(none)",), count) for value, count in tops["path"]])
    warn_unreadable(skipped)
