"""The ``sql`` command: a DuckDB SQL query over logs or an exported dataset (the engine is `query`)."""

from __future__ import annotations

import sys

import click

from tavik.dataset import expand_logs, has_glob

from .common import CONTEXT_SETTINGS, format_option, module_errors, opened_log, output_option
from .output import EXIT_USAGE, choose_format, error_line, open_output
from .params import CliError, TimeZone, resolve_tz

__all__ = ["sql"]

SQL_FORMATS = ("table", "csv", "jsonl")


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("sources", metavar="LOG...", nargs=-1, required=True)
@click.argument("query")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC",
              help="Time zone of the times in detail texts and of the process start and end times.")
@format_option(SQL_FORMATS)
@output_option
def sql(sources: tuple[str, ...], query: str, tz: int | str, fmt: str | None, output: str | None) -> int:
    """Run a DuckDB SQL query over the tables events, processes, modules and captures.

    events has a column per field (timestamp as a UTC timestamp, duration
    as an interval, printed as events shows durations, detail as JSON text,
    stacktrace as a list); processes
    holds the process table and modules the modules of every process, with
    its process_index; captures has one row per log (system details, event
    count, first and last time). Results are streamed.

    Over several logs or a glob, every table gains a first column
    "capture" naming the log; a log that cannot be read is named on stderr
    and left out (exit status 1). A directory written by a multi-log
    'tavik export' is read from its Parquet files (events, processes and
    captures; only the captures it holds complete).

    \b
    Examples:
      tavik sql capture.pml "SELECT operation, count(*) AS n FROM events GROUP BY 1 ORDER BY n DESC"
      tavik sql capture.pml "SELECT process_name, json_extract_string(detail, '$.Desired Access') FROM events
                              WHERE operation = 'CreateFile' LIMIT 10" --format csv
      tavik sql 'captures/*.PML' "SELECT capture, count(*) FROM events GROUP BY 1"
      tavik sql dataset/ "SELECT computer_name, event_count FROM captures"
    """
    from .many import is_dataset
    from .query import run_query, run_query_dataset, run_query_many

    fmt = choose_format(fmt, output, SQL_FORMATS)
    datasets = [s for s in sources if is_dataset(s)]
    if datasets:
        if len(datasets) != len(sources):
            raise CliError("give either exported dataset directories or logs, not both", EXIT_USAGE)
        with open_output(output) as out:
            run_query_dataset(datasets, query, fmt, out.stream)
        return 0
    if len(sources) == 1 and not has_glob(sources[0]):
        with opened_log(sources[0]) as reader:
            offset = resolve_tz(reader, tz)
            with open_output(output) as out:
                with module_errors():
                    run_query(reader, query, offset, fmt, out.stream, name=sources[0])
        return 0
    paths, unmatched = expand_logs(sources)
    for pattern in unmatched:
        print(error_line(f"no log matches {pattern!r}"), file=sys.stderr)
    if not paths:
        raise CliError("no log to read")
    with open_output(output) as out:
        with module_errors():
            status = run_query_many(paths, query, tz, fmt, out.stream,
                                    lambda line: print(line, file=sys.stderr))
    return 1 if unmatched else status
