"""The ``processes`` command: the log's process table."""

from __future__ import annotations

from typing import Any

import click

from .common import CONTEXT_SETTINGS, RECORD_FORMATS, format_option, module_errors, opened_log, output_option
from .output import (
    PlainTable,
    cell_text,
    choose_format,
    fit_widths,
    open_output,
    print_title,
    table_width,
    write_records,
)
from .params import TimeZone, resolve_tz

__all__ = ["processes"]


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


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the start and end times.")
@format_option(RECORD_FORMATS)
@output_option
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
    fmt = choose_format(fmt, output, RECORD_FORMATS)
    with opened_log(log) as reader:
        with module_errors():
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
        print_title(out, f"{len(procs)} processes")
        table = PlainTable(out.stream, widths, right=(0, 1, 2))
        table.write_header(titles)
        table.write_rows(rows)
