"""The ``modules`` command: the modules loaded in processes, by base address."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone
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
from .params import EXIT_USAGE, CliError, TimeZone, resolve_tz

__all__ = ["modules"]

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


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("process_index", type=click.IntRange(0, 0xFFFFFFFF), required=False)
@click.option("--pid", type=click.IntRange(0, 0xFFFFFFFF), help="The processes with this PID.")
@click.option("--name", metavar="NAME", help="The processes with this name (any letter case), e.g. explorer.exe.")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the module link times.")
@format_option(RECORD_FORMATS)
@output_option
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
    fmt = choose_format(fmt, output, RECORD_FORMATS)
    with opened_log(log) as reader:
        offset = resolve_tz(reader, tz)
        with module_errors():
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
            print_title(out, f"{len(mods)} modules of {p['process_name']} "
                              f"(PID {p['pid']}, index {p['process_index']})")
            table = PlainTable(out.stream, widths, right=(1,))
            table.write_header(titles)
            table.write_rows(rows)
