"""The ``summary`` command: per file, registry key, network endpoint pair or process."""

from __future__ import annotations

from typing import Any, Sequence

import click
from rich import box
from rich.table import Table
from rich.text import Text

import tavik
from tavik.summary import SUMMARY_KINDS, summarize

from .commands import (
    CONTEXT_SETTINGS,
    _check_filter,
    _console,
    _filter_options,
    _format_option,
    _module_errors,
    _open,
    _output_option,
    cli,
)
from .output import choose_format, open_output, warn_unreadable, write_records
from .params import build_filter, resolve_tz

__all__ = ["SUMMARY_COLUMNS", "summary"]

SUMMARY_FORMATS = ("table", "csv", "jsonl", "json")

# Table columns per summary: (row key, title); the first is the row's subject.
SUMMARY_COLUMNS = {
    "files": [("path", "Path"), ("events", "Events"), ("opens", "Opens"), ("closes", "Closes"), ("reads", "Reads"),
              ("writes", "Writes"), ("other", "Other"), ("bytes_read", "Read Bytes"),
              ("bytes_written", "Write Bytes"), ("duration", "Duration"), ("first_time", "First"),
              ("last_time", "Last")],
    "registry": [("path", "Key"), ("events", "Events"), ("opens", "Opens"), ("closes", "Closes"), ("reads", "Reads"),
                 ("writes", "Writes"), ("other", "Other"), ("duration", "Duration"), ("first_time", "First"),
                 ("last_time", "Last")],
    "network": [("path", "Endpoints"), ("events", "Events"), ("sends", "Sends"), ("receives", "Receives"),
                ("other", "Other"), ("bytes_sent", "Sent Bytes"), ("bytes_received", "Received Bytes"),
                ("first_time", "First"), ("last_time", "Last")],
    "processes": [("process_name", "Process"), ("pid", "PID"), ("process_index", "Index"), ("events", "Events"),
                  ("process_events", "Process"), ("registry_events", "Registry"), ("file_events", "File System"),
                  ("profiling_events", "Profiling"), ("network_events", "Network"), ("files", "Files"),
                  ("keys", "Keys"), ("endpoints", "Endpoints"), ("start_time", "Started"), ("end_time", "Ended")],
}


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("kind", type=click.Choice(SUMMARY_KINDS))
@_filter_options
@click.option("--top", "-t", type=click.IntRange(min=1), default=10, show_default=True,
              help="How many rows to show (those with the most events).")
@_format_option(SUMMARY_FORMATS)
@_output_option
def summary(
    log: str,
    kind: str,
    where: Sequence[Sequence[str]],
    exclude: Sequence[Sequence[str]],
    filter_text: str | None,
    tz: int | str,
    top: int,
    fmt: str | None,
    output: str | None,
) -> None:
    """Sum up the events per file, registry key, network endpoint pair or process.

    \b
    files      per path: opens, closes, reads, writes, other operations,
               bytes read and written (by the reads and writes that
               succeeded), total duration, first and last time
    registry   per key: opens, closes, reads, writes, other operations
    network    per endpoint pair: sends, receives, bytes sent and received
               (by the sends and receives that succeeded)
    processes  per process: events by class, files, keys and endpoints
               touched, start and end time

    Takes the same --where, --exclude and --filter options as 'tavik events'.

    \b
    Examples:
      tavik summary capture.pml files --top 20
      tavik summary capture.pml network -w process_name is chrome.exe --format csv
    """
    fmt = choose_format(fmt, output, SUMMARY_FORMATS)
    with _open(log) as reader:
        offset = resolve_tz(reader, tz)
        tree = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        _check_filter(reader, tree, offset)
        skipped = tavik.UnreadableEvents()
        with _module_errors():
            rows = summarize(reader, kind, tree, tz=offset, top=top, on_unreadable=skipped)
    warn_unreadable(skipped)
    columns = SUMMARY_COLUMNS[kind]
    with open_output(output) as out:
        if fmt != "table":
            write_records(fmt, out.stream, rows, list(rows[0]) if rows else [key for key, _ in columns])
            return
        table = Table(box=box.SIMPLE_HEAD, title=f"{kind.capitalize()} summary ({len(rows)} rows)",
                      title_justify="left", pad_edge=False)
        for i, (key, title) in enumerate(columns):
            subject = i == 0
            timed = key.endswith("time")
            table.add_column(title, overflow="fold", ratio=1 if subject else None, min_width=12 if subject else None,
                             no_wrap=not subject, justify="left" if subject or timed else "right")
        for r in rows:
            table.add_row(*[Text(_shown(key, r[key])) for key, _ in columns])
        _console(out).print(table)


def _shown(key: str, value: Any) -> str:
    # The table shows the time of day, as the capture tool does; csv and json the full time.
    if key.endswith("time") and isinstance(value, str) and len(value) > 11 and value[10] == "T":
        return value[11:]
    return _cell(value)


def _cell(value: Any) -> str:
    return "" if value is None else str(value)
