"""The ``export`` command: events to Parquet, CSV, JSON lines or viewer-csv, or several logs to a dataset."""

from __future__ import annotations

import contextlib
import json
import os
import sys
from typing import Any, Iterator, Sequence

import click
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

import tavik
from tavik.dataset import EVENTS_PER_PIECE, expand_logs, has_glob
from tavik.export import EXPORT_FORMATS, export_events, export_format

from .common import (
    CONTEXT_SETTINGS,
    MODULE_ERRORS,
    canonical_columns,
    check_filter,
    filter_options,
    locale_option,
    module_errors,
    opened_log,
    progress_bar,
    set_locale,
)
from .output import DEFAULT_FIELDS, EXIT_USAGE, VIEWER_FIELDS, error_line, warn_unreadable
from .params import CliError, build_filter, load_filter, parse_fields, resolve_tz

__all__ = ["export"]


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("logs", metavar="LOG...", nargs=-1, required=True)
@click.argument("out")
@click.option("--format", "fmt", type=click.Choice(EXPORT_FORMATS),
              help="Output format; by default taken from OUT's suffix (.parquet, .csv, .jsonl).")
@click.option("--jobs", "-j", type=click.IntRange(min=1), default=None,
              help="Processes exporting several logs at once. Default: the number of cores.")
@click.option("--events-per-file", type=click.IntRange(min=1), default=EVENTS_PER_PIECE, show_default=True,
              help="Event indices of a log per Parquet file of a dataset.")
@click.option("--overwrite", is_flag=True, help="Export again the logs a dataset already holds complete.")
@click.option(
    "--fields",
    "-f",
    metavar="NAMES",
    help="Fields to export, separated by commas, or 'all'. "
    "Default: event_index, timestamp, process_name, pid, operation, path, result, detail.",
)
@filter_options
@locale_option
def export(
    logs: tuple[str, ...],
    out: str,
    fmt: str | None,
    jobs: int | None,
    events_per_file: int,
    overwrite: bool,
    fields: str | None,
    where: Sequence[Sequence[str]],
    exclude: Sequence[Sequence[str]],
    filter_text: str | None,
    tz: int | str,
    locale: str,
) -> int | None:
    """Write the events (optionally filtered) to OUT as Parquet, CSV, JSON lines or viewer-csv.

    Parquet keeps the column types (times as UTC timestamps with nanoseconds,
    durations, numbers, flags, stack traces as lists) and carries the log's
    system details and process table as file metadata ("tavik.system_details",
    "tavik.processes", JSON texts). CSV, JSON lines and viewer-csv hold the
    texts 'tavik events' shows. OUT is written under a temporary name and
    renamed when complete, so a failed or interrupted export leaves no
    partial file.

    Several logs, a glob (quoted, expanded here) or an OUT that is a
    directory (or ends with '/') make a Parquet dataset in OUT: events/
    (one file per log, or per --events-per-file events, with a "capture"
    column naming the log), processes/ and captures/ (one row per log: its
    system details, event count, first and last time). Logs are exported
    by --jobs processes at once; a log that cannot be read is named on
    stderr and skipped (exit status 1), the others are still written. A
    re-run skips the logs already complete in OUT (--overwrite redoes them).

    \b
    Examples:
      tavik export capture.pml capture.parquet --fields all
      tavik export capture.pml registry.csv -w event_class == Registry --tz local
      tavik export 'captures/*.PML' dataset/ --jobs 4
    """
    if len(logs) > 1 or any(has_glob(log) for log in logs) or out.endswith(("/", os.sep)) or os.path.isdir(out):
        return _export_many(logs, out, fmt, jobs, events_per_file, overwrite, fields, where, exclude, filter_text,
                            tz)
    log = logs[0]
    fmt = export_format(out, fmt)
    if fmt == "viewer-csv" and fields:
        raise CliError("--fields cannot be used with --format viewer-csv (its columns are fixed)", EXIT_USAGE)
    if fields and fields.strip().lower() == "all":
        from tavik.arrow import ALL_FIELDS

        select = list(ALL_FIELDS)
    else:
        select = parse_fields(fields) if fields else list(VIEWER_FIELDS if fmt == "viewer-csv" else DEFAULT_FIELDS)
    with opened_log(log) as reader:
        set_locale(reader, locale)
        offset = resolve_tz(reader, tz)
        tree_ = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        columns = canonical_columns(select)
        check_filter(reader, tree_, offset)
        skipped = tavik.UnreadableEvents()
        to_terminal = out == "-" and sys.stdout.isatty()
        with progress_bar(reader.event_count, to_terminal, "export") as tick:
            with module_errors():
                export_events(reader, fmt, out, select, columns, tree_, offset, on_progress=tick,
                              on_unreadable=skipped)
        warn_unreadable(skipped)
    return None


def _export_many(logs: Sequence[str], out: str, fmt: str | None, jobs: int | None, events_per_file: int,
                 overwrite: bool, fields: str | None, where: Sequence[Sequence[str]],
                 exclude: Sequence[Sequence[str]], filter_text: str | None, tz: int | str) -> int:
    """`export` of several logs into the Parquet dataset directory `out`."""
    from .many import ExportPlan, FilterRules, export_dataset

    if fmt not in (None, "parquet"):
        raise CliError(f"several logs are exported as a Parquet dataset, not {fmt}", EXIT_USAGE)
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"{out!r} is not a directory: several logs are exported into a directory", EXIT_USAGE)
    paths, unmatched = expand_logs(logs)
    for pattern in unmatched:
        print(error_line(f"no log matches {pattern!r}"), file=sys.stderr)
    if fields and fields.strip().lower() == "all":
        from tavik.arrow import ALL_FIELDS

        select = list(ALL_FIELDS)
    else:
        select = parse_fields(fields) if fields else list(DEFAULT_FIELDS)
    # Rules may hold times read in the log's zone or on its first day: each worker builds its log's tree.
    rules = FilterRules([list(w) for w in where], [list(x) for x in exclude],
                        None if filter_text is None else json.dumps(load_filter(filter_text)))
    # Field and filter errors are the command line's, not a log's: check them once, on the first log that opens.
    for path in paths:
        try:
            reader = tavik.open_log(path)
        except MODULE_ERRORS + (OSError,):
            continue
        with reader:
            select = canonical_columns(select)
            offset = resolve_tz(reader, tz)
            check_filter(reader, rules.tree(offset, reader), offset)
        break
    plan = ExportPlan(paths, out, select, rules, tz, jobs or _cores(), events_per_file, overwrite)
    with _progress_many(plan):
        counts = export_dataset(plan)
    print(f"tavik: exported {counts['written']} log(s) to {out}; {counts['kept']} already complete, "
          f"{counts['skipped'] + len(unmatched)} skipped", file=sys.stderr)
    return 1 if counts["skipped"] or unmatched else 0


def _cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


@contextlib.contextmanager
def _progress_many(plan: Any) -> Iterator[None]:
    """A bar over the events of all logs on stderr (when it is a terminal); the total grows as logs are opened."""
    if not sys.stderr.isatty():
        yield
        return
    progress = Progress(TextColumn("export"), BarColumn(), MofNCompleteColumn(), TimeRemainingColumn(),
                        console=Console(stderr=True), transient=True)
    with progress:
        task = progress.add_task("export", total=None)
        plan.on_total = lambda total: progress.update(task, total=total)
        plan.on_progress = lambda done: progress.update(task, completed=done)
        plan.report = lambda line: progress.console.print(line, markup=False, highlight=False)
        yield
