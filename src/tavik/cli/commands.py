"""The commands of ``tavik``: info, processes, tree, modules, events, export, sql, stats and demo (event, stack
and summary live in their own modules)."""

from __future__ import annotations

import contextlib
import json
import os
import sys
from collections import Counter
from datetime import datetime, timedelta, timezone
from typing import Any, Callable, Iterator, Sequence

import click
from rich import box
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table
from rich.text import Text
from rich.tree import Tree

import _tavik_core
import tavik
from tavik.dataset import EVENTS_PER_PIECE, expand_logs, has_glob

from .columnar import COLUMN_FORMATS, EXPORT_FORMATS, export_events, export_format, write_events
from .output import (
    DEFAULT_FIELDS,
    EVENT_FORMATS,
    EXIT_FAILURE,
    EXIT_USAGE,
    VIEWER_FIELDS,
    Output,
    PlainTable,
    cannot_write,
    cell_text,
    choose_format,
    error_line,
    fit_widths,
    make_console,
    make_writer,
    open_output,
    table_width,
    warn_unreadable,
    write_records,
)
from tavik.vocabulary import canonical_field

from .params import (
    FIELD_NAMES,
    CliError,
    TimeZone,
    build_filter,
    load_filter,
    parse_fields,
    resolve_tz,
    with_valid_names,
)

__all__ = ["cli"]

PROGRESS_MIN_EVENTS = 200_000
"""Smallest number of events for which a progress bar is shown."""

EVENT_CLASSES = tuple(name for number, name in _tavik_core.event_classes() if number)
"""The event classes a summary counts; events of any other class count as "Other"."""

SYSTEM_KEYS = (
    "Computer Name",
    "Operating System",
    "System Type",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
)

CONTEXT_SETTINGS = {"help_option_names": ["-h", "--help"], "max_content_width": 100}

# Errors that mean "this log, filter or value cannot be used": every error the
# module raises, and memory exhaustion (native or not).
_MODULE_ERRORS = (_tavik_core.TavikError, MemoryError)


# -- shared pieces -------------------------------------------------------------


def _console(out: Output) -> Console:
    return make_console(out.stream)


def _output_option(f: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--output", "-o", metavar="FILE",
        help="Write to FILE instead of standard output; without --format, its suffix (.csv, .json, .jsonl, "
        ".ndjson) chooses the format.",
    )(f)


def _format_option(choices: Sequence[str], help: str | None = None) -> Callable[..., Any]:
    return click.option("--format", "fmt", type=click.Choice(list(choices)), default=None,
                        help=(help + " " if help else "") + "Default: from the suffix of --output, else table.")


def _locale_option(f: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--locale", metavar="LANG", default="en-US", show_default=True,
        help="How the detail and the time of day are shown: en-US, en-GB, de-DE, fr-FR or it-IT (date order, "
        "12- or 24-hour clock, decimal and thousands separators). Detail rules match the detail as shown.",
    )(f)


def _set_locale(reader: Any, locale: str) -> None:
    """The reader shows details (and filters them) in `locale`; an unknown name is a usage error."""
    try:
        reader.locale = locale
    except ValueError as exc:
        raise CliError(str(exc), EXIT_USAGE) from None


@contextlib.contextmanager
def _module_errors(exit_code: int = EXIT_FAILURE) -> Iterator[None]:
    """Report the module's exceptions as one-line errors."""
    try:
        yield
    except CliError:
        raise
    except _MODULE_ERRORS as exc:
        raise CliError(str(exc) or type(exc).__name__, exit_code) from None


@contextlib.contextmanager
def _open(path: str) -> Iterator[Any]:
    """The log at `path`, closed on exit; a file that is no readable log is error status 1."""
    with _module_errors():
        reader = tavik.open_log(path)
    try:
        yield reader
    finally:
        reader.close()


def _tz_label(offset: int) -> str:
    sign = "-" if offset < 0 else "+"
    minutes = abs(offset) // 60
    label = f"UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}"
    return label + (f":{abs(offset) % 60:02d}" if abs(offset) % 60 else "")


def _check_filter(reader: Any, tree: Any, tz: int) -> None:
    """Compile the filter once without scanning, so that its errors come before any output."""
    if tree is None:
        return
    try:
        reader.check_filter(tree, tz)
    except ValueError as exc:  # "Unknown field: 'x'", "Unknown operator: '~'", bad values
        raise CliError(with_valid_names(str(exc))) from None
    except (TypeError, RuntimeError) as exc:  # a pattern the engine rejects (PatternError)
        raise CliError(f"Invalid filter: {exc}") from None


def _canonical_columns(fields: Sequence[str]) -> list[str]:
    """The canonical names of `fields` in order, without repeats; an unknown name is a usage error."""
    columns = []
    for name in fields:
        try:
            columns.append(canonical_field(name))
        except ValueError as exc:
            raise CliError(with_valid_names(str(exc), FIELD_NAMES), EXIT_USAGE) from None
    return list(dict.fromkeys(columns))


@contextlib.contextmanager
def _progress(total: int, to_terminal: bool, label: str) -> Iterator[Callable[[int], None] | None]:
    """A progress callback drawing a bar on stderr, or None when no bar is wanted.

    The bar appears only when stderr is a terminal, the results do not go to
    that same terminal, and the log is large enough for the wait to matter.
    """
    if total < PROGRESS_MIN_EVENTS or not sys.stderr.isatty() or to_terminal:
        yield None
        return
    progress = Progress(
        TextColumn(label),
        BarColumn(),
        MofNCompleteColumn(),
        TimeRemainingColumn(),
        console=Console(stderr=True),
        transient=True,
    )
    with progress:
        task = progress.add_task(label, total=total)
        yield lambda done: progress.update(task, completed=done)


def _filter_options(f: Callable[..., Any]) -> Callable[..., Any]:
    f = click.option(
        "--tz",
        type=TimeZone(),
        default="0",
        show_default="UTC",
        help="Time zone of the times shown and of times in filters: seconds east of UTC, +HH:MM, utc or local.",
    )(f)
    f = click.option(
        "--filter",
        "filter_text",
        metavar="JSON|@FILE",
        help='Filter tree as JSON, e.g. \'{"OR": [["pid", "==", 4], ["path", "regex", "\\\\.dll$"]]}\'; '
        "@FILE reads it from a file (@- from stdin).",
    )(f)
    f = click.option(
        "--exclude",
        "-x",
        nargs=3,
        multiple=True,
        metavar="FIELD RELATION VALUE",
        help="Drop events where FIELD RELATION VALUE holds (an Exclude rule), e.g. "
        "-x process_name is svchost.exe. Repeat to drop more.",
    )(f)
    f = click.option(
        "--where",
        "-w",
        nargs=3,
        multiple=True,
        metavar="FIELD RELATION VALUE",
        help="Keep events where FIELD RELATION VALUE holds (an Include rule). Relations: is, 'is not', "
        "'less than', 'more than', 'begins with', 'ends with', contains, excludes, regex, and ==, !=, <, >, "
        "<=, >=. Texts (path, process_name, operation, result, detail, ...) compare without regard to case; "
        "numbers, times and flags (pid, tid, timestamp, duration, ...) as values. Times: "
        "2024-07-10T10:45:30.5, 2024-07-10 10:45, 18:11:37 (on the log's first day), with an optional "
        "zone (Z, +02:00). Rules on the same field are OR-ed, different fields AND-ed; bounds on one "
        "field form a range.",
    )(f)
    return f


# -- the group -----------------------------------------------------------------


@click.group(context_settings=CONTEXT_SETTINGS, no_args_is_help=True)
@click.version_option(tavik.__version__, "--version", "-V", message="tavik %(version)s")
def cli() -> None:
    """Read PML event logs (format version 9): system details, processes, events and statistics.

    \b
    Start with:
      tavik demo                 a short tour on a small synthetic log
      tavik info capture.pml     what the log holds
      tavik events capture.pml --where process_name is notepad.exe --limit 20
      tavik event capture.pml 1234          one event in full, with its stack
      tavik summary capture.pml files       per file: opens, reads, writes, bytes

    Field names (for --fields and filters) include timestamp, process_name, pid,
    tid, operation, path, result, detail, category, duration, event_class,
    command_line, user, integrity and their aliases ("Process Name", "thread id").
    """


# -- info ----------------------------------------------------------------------


def _first_last_times(reader: Any, tz: int) -> tuple[str, str]:
    n = reader.event_count
    if n == 0:
        return "", ""
    times = []
    for index in (0, n - 1):
        try:
            times.append(reader.read_events_batch([index], ["timestamp"], tz)[0]["timestamp"])
        except RuntimeError:
            times.append("n/a")
    return times[0], times[1]


def _class_counts(reader: Any) -> dict[str, int]:
    counts = {}
    with _module_errors():
        for name in EVENT_CLASSES:
            counts[name] = tavik.count_events(reader, ["event_class", "==", name])
    other = reader.event_count - sum(counts.values())
    if other:
        counts["Other"] = other
    return counts


def _write_json(out: Output, value: Any) -> None:
    out.stream.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the times shown.")
@_format_option(["table", "json"])
@_output_option
def info(log: str, tz: int | str, fmt: str | None, output: str | None) -> None:
    """Show the machine the log was captured on and what the log holds.

    Prints the system details, the numbers of events and processes, the times
    of the first and last events and the number of events of each class.

    \b
    Example:
      tavik info capture.pml --tz +01:00
    """
    fmt = choose_format(fmt, output, ["table", "json"])
    with _open(log) as reader:
        offset = resolve_tz(reader, tz)
        details = reader.system_details()
        first, last = _first_last_times(reader, offset)
        classes = _class_counts(reader)
        result = {
            "log": log,
            "system": {key: details.get(key, "") for key in SYSTEM_KEYS},
            "events": reader.event_count,
            "processes": len(reader.processes(0)),
            "first_event": first,
            "last_event": last,
            "time_zone": _tz_label(offset),
            "events_per_class": classes,
        }
    with open_output(output) as out:
        if fmt == "json":
            _write_json(out, result)
            return
        console = _console(out)
        summary = Table(box=box.SIMPLE, show_header=False, title=Text(os.path.basename(log)), title_justify="left")
        summary.add_column(style="bold")
        summary.add_column()
        for key in SYSTEM_KEYS:
            summary.add_row(key, Text(result["system"][key]))
        summary.add_row("Events", str(result["events"]))
        summary.add_row("Processes", str(result["processes"]))
        summary.add_row("First event", f"{first} ({result['time_zone']})" if first else "")
        summary.add_row("Last event", f"{last} ({result['time_zone']})" if last else "")
        console.print(summary)
        per_class = Table(box=box.SIMPLE, title="Events per class", title_justify="left")
        per_class.add_column("Class")
        per_class.add_column("Events", justify="right")
        per_class.add_column("Share", justify="right")
        total = result["events"] or 1
        for name, count in classes.items():
            per_class.add_row(name, str(count), f"{100 * count / total:.1f}%")
        console.print(per_class)


# -- processes, tree, modules --------------------------------------------------

_RECORD_FORMATS = ["table", "csv", "json", "jsonl"]


def _auth_id_text(value: int) -> str:
    """A logon id as the events show it: "%08x:%08x" of its high and low 32 bits."""
    return f"{(value >> 32) & 0xFFFFFFFF:08x}:{value & 0xFFFFFFFF:08x}"


def _process_record(p: dict[str, Any]) -> dict[str, Any]:
    """A process as the command line lists it: the logon id in the events' form, no end time while running."""
    record = dict(p)
    record["authentication_id"] = _auth_id_text(p["authentication_id"])
    for key in ("start_time", "end_time"):
        if record[key] == "0":
            record[key] = ""
    return record


def _print_title(out: Output, title: str) -> None:
    out.stream.write(cell_text(title) + "\n\n")


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the start and end times.")
@_format_option(_RECORD_FORMATS)
@_output_option
def processes(log: str, tz: int | str, fmt: str | None, output: str | None) -> None:
    """List the processes of the log's process table, in process-index order.

    The table shows the main columns; csv, json and jsonl give every
    attribute (session, integrity, image path, company, version, ...), with
    the logon id (authentication_id) as events show it and an empty end time
    for a process still running at the end of the capture.

    \b
    Example:
      tavik processes capture.pml -o processes.csv
    """
    fmt = choose_format(fmt, output, _RECORD_FORMATS)
    with _open(log) as reader:
        with _module_errors():
            procs = [_process_record(p) for p in reader.processes(resolve_tz(reader, tz))]
    with open_output(output) as out:
        if fmt != "table":
            write_records(fmt, out.stream, procs, list(procs[0]) if procs else [])
            return
        rows = [
            [cell_text(str(v)) for v in (p["process_index"], p["pid"], p["parent_pid"], p["process_name"],
                                          p["user"], p["start_time"], p["command_line"])]
            for p in procs
        ]
        titles = ["Index", "PID", "Parent PID", "Process Name", "User", "Start Time", "Command Line"]
        # Every column as wide as its longest value, so that names and users
        # stay whole; the command line takes the rest of the line and folds,
        # and is the first to give up room on a narrow line.
        longest: list[int | None] = [
            max([len(title)] + [len(r[i]) for r in rows]) for i, title in enumerate(titles[:-1])
        ]
        widths = fit_widths([*longest, None], table_width(out.stream), min_shared=30)
        _print_title(out, f"{len(procs)} processes")
        table = PlainTable(out.stream, widths, right=(0, 1, 2))
        table.write_header(titles)
        table.write_rows(rows)


def _process_label(p: dict[str, Any]) -> Text:
    label = Text(p["process_name"] or "(no name)", style="bold")
    label.append(f"  PID {p['pid']}  index {p['process_index']}")
    if p["command_line"]:
        label.append(f"  {p['command_line']}", style="dim")
    return label


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@_output_option
def tree(log: str, output: str | None) -> None:
    """Show the processes as a parent/child tree.

    Parents are found by the process table's parent process index; processes
    whose parent is not in the table are roots.

    \b
    Example:
      tavik tree capture.pml
    """
    choose_format(None, output, ["table"])
    with _open(log) as reader:
        with _module_errors():
            procs = reader.processes(0)
    by_index = {p["process_index"]: p for p in procs}
    children: dict[int, list[dict[str, Any]]] = {}
    roots = []
    for p in procs:
        parent = p["parent_process_index"]
        if parent in by_index and parent != p["process_index"]:
            children.setdefault(parent, []).append(p)
        else:
            roots.append(p)
    root = Tree(Text(f"{len(procs)} processes"), guide_style="dim")
    placed: set[int] = set()

    def add(node: Tree, p: dict[str, Any]) -> None:
        placed.add(p["process_index"])
        branch = node.add(_process_label(p))
        for child in children.get(p["process_index"], []):
            if child["process_index"] not in placed:
                add(branch, child)

    for p in roots:
        add(root, p)
    for p in procs:  # processes on a parent cycle have no root above them
        if p["process_index"] not in placed:
            add(root, p)
    with open_output(output) as out:
        _console(out).print(root)


_MODULE_KEYS = ["process_index", "pid", "process_name", "base_address", "size", "path", "version", "company",
                "description", "timestamp"]


def _module_time(value: int, offset: int) -> str:
    """A module's link time (seconds since 1970, UTC) as text in the chosen zone; empty when unset."""
    if not value:
        return ""
    when = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=value + offset)
    return when.strftime("%Y-%m-%dT%H:%M:%S")


def _select_processes(
    procs: list[dict[str, Any]], process_index: int | None, pid: int | None, name: str | None
) -> list[dict[str, Any]]:
    """The processes chosen by exactly one of PROCESS_INDEX, --pid and --name; none found is an error."""
    given = [v is not None for v in (process_index, pid, name)]
    if sum(given) != 1:
        raise CliError("Give one of PROCESS_INDEX, --pid or --name", EXIT_USAGE)
    if process_index is not None:
        chosen = [p for p in procs if p["process_index"] == process_index]
        missing = f"process_index {process_index} not found"
    elif pid is not None:
        chosen = [p for p in procs if p["pid"] == pid]
        missing = f"No process with PID {pid}"
    else:
        assert name is not None
        wanted = name.casefold()
        chosen = [p for p in procs if p["process_name"].casefold() == wanted]
        missing = f"No process named {name!r}"
    if not chosen:
        raise CliError(missing)
    return chosen


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("process_index", type=click.IntRange(0, 0xFFFFFFFF), required=False)
@click.option("--pid", type=click.IntRange(0, 0xFFFFFFFF), help="The processes with this PID.")
@click.option("--name", metavar="NAME", help="The processes with this name (any letter case), e.g. explorer.exe.")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the module link times.")
@_format_option(_RECORD_FORMATS)
@_output_option
def modules(
    log: str, process_index: int | None, pid: int | None, name: str | None, tz: int | str, fmt: str | None,
    output: str | None,
) -> None:
    """List the modules (executable images) loaded in processes, by base address.

    Choose the processes by PROCESS_INDEX (the index shown by 'tavik
    processes'), by --pid or by --name; every matching process is listed.
    Base addresses are hexadecimal and link times are dates in every format.

    \b
    Examples:
      tavik modules capture.pml --name explorer.exe
      tavik modules capture.pml --pid 4 -o modules.csv
    """
    fmt = choose_format(fmt, output, _RECORD_FORMATS)
    with _open(log) as reader:
        offset = resolve_tz(reader, tz)
        with _module_errors():
            chosen = _select_processes(reader.processes(0), process_index, pid, name)
            listed = [(p, sorted(reader.process_modules(p["process_index"]), key=lambda m: m["base_address"]))
                      for p in chosen]
    records = [
        {"process_index": p["process_index"], "pid": p["pid"], "process_name": p["process_name"],
         **m, "base_address": f"0x{m['base_address']:x}", "timestamp": _module_time(m["timestamp"], offset)}
        for p, mods in listed
        for m in mods
    ]
    with open_output(output) as out:
        if fmt != "table":
            write_records(fmt, out.stream, records, _MODULE_KEYS)
            return
        total = table_width(out.stream)
        titles = ["Base", "Size", "Path", "Version", "Company", "Description", "Linked"]
        for k, (p, mods) in enumerate(listed):
            rows = [
                [f"0x{m['base_address']:x}", f"0x{m['size']:x}", cell_text(m["path"]), cell_text(m["version"]),
                 cell_text(m["company"]), cell_text(m["description"]), _module_time(m["timestamp"], offset)]
                for m in mods
            ]
            fixed = [max([len(titles[i])] + [len(r[i]) for r in rows]) for i in (0, 1, 6)]
            widths = fit_widths([fixed[0], fixed[1], None, None, None, None, fixed[2]], total, min_shared=8)
            if k:
                out.stream.write("\n")
            _print_title(out, f"{len(mods)} modules of {p['process_name']} "
                              f"(PID {p['pid']}, index {p['process_index']})")
            table = PlainTable(out.stream, widths, right=(1,))
            table.write_header(titles)
            table.write_rows(rows)


# -- events --------------------------------------------------------------------


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option(
    "--fields",
    "-f",
    metavar="NAMES",
    help="Fields to show, separated by commas (any field name or alias). "
    "Default: event_index, timestamp, process_name, pid, operation, path, result, detail.",
)
@_filter_options
@click.option("--limit", "-n", type=click.IntRange(min=0), help="Stop after this many events.")
@_format_option(EVENT_FORMATS, "viewer-csv is the layout of the capture tool's own CSV export (fixed columns, "
                "a byte order mark, CRLF line ends, the time of day and the detail as the tool shows them).")
@click.option("--wrap", is_flag=True,
              help="In the table, fold long values onto the following lines instead of cutting them at the "
              "column's width (marked with an ellipsis).")
@_locale_option
@_output_option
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
    with _open(log) as reader:
        _set_locale(reader, locale)
        offset = resolve_tz(reader, tz)
        tree_ = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        columns = _canonical_columns(select)
        if fmt == "table":  # the table shows the detail as the capture tool does
            columns = list(dict.fromkeys("detail_text" if c == "detail" else c for c in columns))
            select = list(columns)
        _check_filter(reader, tree_, offset)
        skipped = tavik.UnreadableEvents()
        with open_output(output) as out:
            with _progress(reader.event_count, out.isatty(), "events") as tick:
                with _module_errors():
                    if fmt in COLUMN_FORMATS and not wrap:  # from columns filled natively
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


# -- export --------------------------------------------------------------------


@cli.command(context_settings=CONTEXT_SETTINGS)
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
@_filter_options
@_locale_option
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
    with _open(log) as reader:
        _set_locale(reader, locale)
        offset = resolve_tz(reader, tz)
        tree_ = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        columns = _canonical_columns(select)
        _check_filter(reader, tree_, offset)
        skipped = tavik.UnreadableEvents()
        to_terminal = out == "-" and sys.stdout.isatty()
        with _progress(reader.event_count, to_terminal, "export") as tick:
            with _module_errors():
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
        except _MODULE_ERRORS + (OSError,):
            continue
        with reader:
            select = _canonical_columns(select)
            offset = resolve_tz(reader, tz)
            _check_filter(reader, rules.tree(offset, reader), offset)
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


# -- sql -----------------------------------------------------------------------

SQL_FORMATS = ("table", "csv", "jsonl")


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("sources", metavar="LOG...", nargs=-1, required=True)
@click.argument("query")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC",
              help="Time zone of the times in detail texts and of the process start and end times.")
@_format_option(SQL_FORMATS)
@_output_option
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
    from .sql import run_query, run_query_dataset, run_query_many

    fmt = choose_format(fmt, output, SQL_FORMATS)
    datasets = [s for s in sources if is_dataset(s)]
    if datasets:
        if len(datasets) != len(sources):
            raise CliError("give either exported dataset directories or logs, not both", EXIT_USAGE)
        with open_output(output) as out:
            run_query_dataset(datasets, query, fmt, out.stream)
        return 0
    if len(sources) == 1 and not has_glob(sources[0]):
        with _open(sources[0]) as reader:
            offset = resolve_tz(reader, tz)
            with open_output(output) as out:
                with _module_errors():
                    run_query(reader, query, offset, fmt, out.stream, name=sources[0])
        return 0
    paths, unmatched = expand_logs(sources)
    for pattern in unmatched:
        print(error_line(f"no log matches {pattern!r}"), file=sys.stderr)
    if not paths:
        raise CliError("no log to read")
    with open_output(output) as out:
        with _module_errors():
            status = run_query_many(paths, query, tz, fmt, out.stream,
                                    lambda line: print(line, file=sys.stderr))
    return 1 if unmatched else status


# -- stats ---------------------------------------------------------------------


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@_filter_options
@click.option("--top", "-t", type=click.IntRange(min=1), default=10, show_default=True,
              help="How many entries to show per table.")
@_format_option(["table", "json"])
@_output_option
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
    with _open(log) as reader:
        offset = resolve_tz(reader, tz)
        tree_ = build_filter(where, filter_text, exclude, tz=offset, log=reader)
        _check_filter(reader, tree_, offset)
        skipped = tavik.UnreadableEvents()
        names = {p["process_index"]: (p["process_name"], p["pid"]) for p in reader.processes(0)}
        with _progress(reader.event_count, False, "events") as tick:
            with _module_errors():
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
            _write_json(out, result)
        else:
            console = _console(out)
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


# -- demo ----------------------------------------------------------------------

DEMO_DIR = "tavik-demo"
"""Folder (in the current directory) that `tavik demo` keeps its log in by default."""


def _shell_word(text: str) -> str:
    """`text` as one word of a shell command line (quoted only when it must be)."""
    import shlex

    return shlex.quote(text)


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.option("--output", "-o", metavar="DIR", default=DEMO_DIR, show_default=True,
              help="Folder to keep the demo log (demo.pml) in; created when missing.")
@click.pass_context
def demo(ctx: click.Context, output: str) -> None:
    """Write a small synthetic log and show what the other commands print for it.

    The log describes a user opening a document in notepad.exe, a service
    using the registry and PowerShell fetching a web page: six processes
    with their modules and 31 file-system, registry, process and network
    events. The log is kept, so every command shown can be run again.

    \b
    Example:
      tavik demo && tavik events tavik-demo/demo.pml --where pid == 7344
    """
    from tavik.demo import write_demo_log

    path = os.path.join(output, "demo.pml")
    try:
        os.makedirs(output, exist_ok=True)
        write_demo_log(path)
    except OSError as exc:
        raise cannot_write(path, exc) from None
    shown = _shell_word(path)
    tour: list[tuple[str, click.Command, dict[str, Any]]] = [
        (f"tavik info {shown}", info, {"log": path}),
        (f"tavik tree {shown}", tree, {"log": path}),
        (f"tavik processes {shown}", processes, {"log": path}),
        (f"tavik modules {shown} --name notepad.exe", modules, {"log": path, "name": "notepad.exe"}),
        (
            f"tavik events {shown} --fields time,process_name,operation,path,result --limit 12",
            events,
            {"log": path, "fields": "time,process_name,operation,path,result", "limit": 12},
        ),
        (
            f"tavik events {shown} --where operation regex '^Reg' --format viewer-csv",
            events,
            {"log": path, "where": (("operation", "regex", "^Reg"),), "fmt": "viewer-csv"},
        ),
        (
            f"tavik events {shown} --where process_name regex '^powershell' "
            f"--where event_class == Network --fields operation,path,detail --format jsonl",
            events,
            {
                "log": path,
                "where": (("process_name", "regex", "^powershell"), ("event_class", "==", "Network")),
                "fields": "operation,path,detail",
                "fmt": "jsonl",
            },
        ),
        (f"tavik stats {shown} --top 3", stats, {"log": path, "top": 3}),
    ]
    with open_output(None) as out:
        console = _console(out)
        for title, command, args in tour:
            console.print(Text(f"$ {title}", style="bold cyan"), soft_wrap=True)
            out.stream.flush()
            ctx.invoke(command, **args)
            console.print()
        console.print(Text(f"The demo log is {shown}; run the commands above on it, or see 'tavik --help'."),
                      soft_wrap=True)


# Commands kept in their own modules register themselves on `cli`.
from . import event_view, hunt_view, summary_view  # noqa: E402,F401
