"""The ``events`` command: events, optionally filtered, as a table, CSV, JSON or JSON lines."""

from __future__ import annotations

from typing import Sequence

import click

import tavik
from tavik.export import COLUMN_FORMATS, write_events

from .common import (
    CONTEXT_SETTINGS,
    canonical_columns,
    check_filter,
    filter_options,
    format_option,
    locale_option,
    module_errors,
    opened_log,
    output_option,
    progress_bar,
    set_locale,
)
from .output import (
    DEFAULT_FIELDS,
    EVENT_FORMATS,
    EXIT_USAGE,
    VIEWER_FIELDS,
    choose_format,
    make_writer,
    open_output,
    warn_unreadable,
)
from .params import CliError, build_filter, parse_fields, resolve_tz
from .table_columns import write_table

__all__ = ["events"]


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option(
    "--fields",
    "-f",
    metavar="NAMES",
    help="Fields to show, separated by commas (any field name or alias). "
    "Default: event_index, timestamp, process_name, pid, operation, path, result, detail.",
)
@filter_options
@click.option("--limit", "-n", type=click.IntRange(min=0), help="Stop after this many events.")
@format_option(EVENT_FORMATS, "viewer-csv is the layout of the capture tool's own CSV export (fixed columns, "
               "a byte order mark, CRLF line ends, the time of day and the detail as the tool shows them).")
@click.option("--wrap", is_flag=True,
              help="In the table, fold long values onto the following lines instead of cutting them at the "
              "column's width (marked with an ellipsis).")
@locale_option
@output_option
def events(
    log: str,
    fields: str | None,
    where: Sequence[Sequence[str]],
    exclude: Sequence[Sequence[str]],
    filter_text: str | None,
    tz: int | str,
    limit: int | None,
    fmt: str | None,
    wrap: bool,
    locale: str,
    output: str | None,
) -> None:
    """List events, optionally filtered, as a table, CSV, JSON or JSON lines.

    Events are read and written in batches, so any log size works with flat
    memory; a progress bar is drawn on stderr for large logs when it is a
    terminal. With --output the file appears only once it is complete. The
    table shows one event per line, as wide as the terminal; --wrap shows
    long values whole.

    \b
    Examples:
      tavik events capture.pml --limit 20
      tavik events capture.pml -f time,process_name,operation,path -w operation regex '^Reg' -w pid == 1288
      tavik events capture.pml -w path 'begins with' 'C:\\Users' -w result 'is not' SUCCESS -x process_name is svchost.exe
      tavik events capture.pml -w time '>=' 18:11:37 -w time '<' 18:12 --tz local
      tavik events capture.pml --filter '{"NOT": ["process_name", "regex", "^svchost"]}' --format jsonl
      tavik events capture.pml --format viewer-csv --tz local --locale it-IT -o capture.csv
    """
    fmt = choose_format(fmt, output, EVENT_FORMATS)
    if fmt == "viewer-csv" and fields is not None:
        raise CliError("--fields cannot be used with --format viewer-csv (its columns are fixed)", EXIT_USAGE)
    select = parse_fields(fields) if fields is not None else list(
        VIEWER_FIELDS if fmt == "viewer-csv" else DEFAULT_FIELDS)
    with opened_log(log) as reader:
        set_locale(reader, locale)
        offset = resolve_tz(reader, tz)
        tree_ = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        columns = canonical_columns(select)
        if fmt == "table":  # the table shows the detail as the capture tool does
            columns = list(dict.fromkeys("detail_text" if c == "detail" else c for c in columns))
            select = list(columns)
        check_filter(reader, tree_, offset)
        skipped = tavik.UnreadableEvents()
        with open_output(output) as out:
            with progress_bar(reader.event_count, out.isatty(), "events") as tick:
                with module_errors():
                    if fmt == "table" and not wrap:  # from columns filled natively
                        write_table(reader, out.stream, columns, select, tree_, offset, limit=limit,
                                    on_progress=tick, on_unreadable=skipped)
                    elif fmt in COLUMN_FORMATS:
                        write_events(reader, fmt, out.stream, columns, select, tree_, offset, limit=limit,
                                     on_progress=tick, on_unreadable=skipped)
                    else:
                        writer = make_writer(fmt, out.stream, columns, event_count=reader.event_count, wrap=wrap,
                                             locale=reader.locale)
                        for batch in tavik.iter_event_batches(
                            reader, select, tree_, offset, limit=limit, on_progress=tick, on_unreadable=skipped
                        ):
                            writer.write(batch)
                        writer.close()
        warn_unreadable(skipped)
