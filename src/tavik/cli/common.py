"""What the commands share: their option decorators, opening a log, the module's errors as one line, the
filter check, progress bars, and reading one event and its stack."""

from __future__ import annotations

import contextlib
import sys
from typing import Any, Callable, Iterator, Sequence

import click
from rich import box
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table
from rich.text import Text

import _tavik_core
import tavik
from tavik.stacks import resolve_stack
from tavik.vocabulary import canonical_field

from .output import EXIT_FAILURE, EXIT_USAGE
from .params import FIELD_NAMES, CliError, TimeZone, with_valid_names

__all__ = [
    "CONTEXT_SETTINGS",
    "EVENT_FIELDS",
    "MODULE_ERRORS",
    "PROGRESS_MIN_EVENTS",
    "RECORD_FORMATS",
    "canonical_columns",
    "check_filter",
    "filter_options",
    "format_option",
    "locale_option",
    "module_errors",
    "opened_log",
    "output_option",
    "progress_bar",
    "read_event",
    "set_locale",
    "stack_frames",
    "stack_table",
]

PROGRESS_MIN_EVENTS = 200_000
"""Smallest number of events for which a progress bar is shown."""


CONTEXT_SETTINGS = {"help_option_names": ["-h", "--help"], "max_content_width": 100}

RECORD_FORMATS = ["table", "csv", "json", "jsonl"]
"""The formats of the commands that list records (processes, modules)."""

# Errors that mean "this log, filter or value cannot be used": every error the
# module raises, and memory exhaustion (native or not).
MODULE_ERRORS = (_tavik_core.TavikError, MemoryError)


def output_option(f: Callable[..., Any]) -> Callable[..., Any]:
    """--output/-o FILE."""
    return click.option(
        "--output", "-o", metavar="FILE",
        help="Write to FILE instead of standard output; without --format, its suffix (.csv, .json, .jsonl, "
        ".ndjson) chooses the format.",
    )(f)


def format_option(choices: Sequence[str], help: str | None = None) -> Callable[..., Any]:
    """--format, one of `choices`, as the parameter "fmt"."""
    return click.option("--format", "fmt", type=click.Choice(list(choices)), default=None,
                        help=(help + " " if help else "") + "Default: from the suffix of --output, else table.")


def filter_options(f: Callable[..., Any]) -> Callable[..., Any]:
    """--where/-w and --exclude/-x rules, --filter JSON|@FILE and --tz."""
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


def locale_option(f: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--locale", metavar="LANG", default="en-US", show_default=True,
        help="How the detail and the time of day are shown: en-US, en-GB, de-DE, fr-FR or it-IT (date order, "
        "12- or 24-hour clock, decimal and thousands separators). Detail rules match the detail as shown.",
    )(f)


def set_locale(reader: Any, locale: str) -> None:
    """The reader shows details (and filters them) in `locale`; an unknown name is a usage error."""
    try:
        reader.locale = locale
    except ValueError as exc:
        raise CliError(str(exc), EXIT_USAGE) from None


@contextlib.contextmanager
def module_errors(exit_code: int = EXIT_FAILURE) -> Iterator[None]:
    """Report the module's exceptions as one-line errors."""
    try:
        yield
    except CliError:
        raise
    except MODULE_ERRORS as exc:
        raise CliError(str(exc) or type(exc).__name__, exit_code) from None


@contextlib.contextmanager
def opened_log(path: str) -> Iterator[Any]:
    """The log at `path`, closed on exit; a file that is no readable log is error status 1."""
    with module_errors():
        reader = tavik.open_log(path)
    try:
        yield reader
    finally:
        reader.close()


def check_filter(reader: Any, tree: Any, tz: int) -> None:
    """Compile the filter once without scanning, so that its errors come before any output."""
    if tree is None:
        return
    try:
        reader.check_filter(tree, tz)
    except ValueError as exc:  # "Unknown field: 'x'", "Unknown operator: '~'", bad values
        raise CliError(with_valid_names(str(exc))) from None
    except (TypeError, RuntimeError) as exc:  # a pattern the engine rejects (PatternError)
        raise CliError(f"Invalid filter: {exc}") from None


def canonical_columns(fields: Sequence[str]) -> list[str]:
    """The canonical names of `fields` in order, without repeats; an unknown name is a usage error."""
    columns = []
    for name in fields:
        try:
            columns.append(canonical_field(name))
        except ValueError as exc:
            raise CliError(with_valid_names(str(exc), FIELD_NAMES), EXIT_USAGE) from None
    return list(dict.fromkeys(columns))


@contextlib.contextmanager
def progress_bar(total: int, to_terminal: bool, label: str) -> Iterator[Callable[[int], None] | None]:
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


# -- one event and its stack ---------------------------------------------------

EVENT_FIELDS = [
    "timestamp", "event_class", "operation", "path", "result", "duration", "category",
    "process_index", "process_name", "pid", "tid", "parent_pid", "session", "authentication_id",
    "integrity", "user", "virtualized", "is_64_bit", "image_path", "command_line",
    "company", "version", "description",
]
"""Fields shown by ``tavik event``, in order (the detail and the stack come apart)."""


def read_event(reader: Any, index: int, tz: int) -> dict[str, Any]:
    """Event `index` with EVENT_FIELDS and its detail; an index out of range or an unreadable event is an error."""
    with module_errors():
        if not 0 <= index < reader.event_count:
            raise CliError(f"event index {index} out of range [0, {reader.event_count})")
        [event] = reader.read_events_batch([index], [*EVENT_FIELDS, "detail"], tz)
    return event


def stack_frames(reader: Any, index: int) -> list[dict[str, Any]]:
    """The resolved stack frames of event `index`, as dicts."""
    with module_errors():
        return [frame.as_dict() for frame in resolve_stack(reader, index)]


def stack_table(frames: list[dict[str, Any]], title: str) -> Table:
    """The frames as a table: number, module+offset, address, module path."""
    table = Table(box=box.SIMPLE_HEAD, title=title, title_justify="left", pad_edge=False)
    table.add_column("#", justify="right")
    table.add_column("Frame", no_wrap=True)
    table.add_column("Address", no_wrap=True)
    table.add_column("Path", overflow="fold")
    for i, f in enumerate(frames):
        table.add_row(str(i), Text(f["text"]), f"0x{f['address']:x}", Text(f["path"] or ""))
    return table
