"""The ``info`` command: the machine a log was captured on and what the log holds."""

from __future__ import annotations

import os
from typing import Any

import click
from rich import box
from rich.table import Table
from rich.text import Text

import tavik
from tavik import vocabulary

from .common import CONTEXT_SETTINGS, format_option, module_errors, opened_log, output_option
from .output import choose_format, console_for, open_output, write_json
from .params import TimeZone, resolve_tz

__all__ = ["info"]

EVENT_CLASSES = vocabulary.event_classes()
"""The event classes a summary counts; events of any other class count as "Other"."""

SYSTEM_KEYS = (
    "Computer Name",
    "Operating System",
    "System Type",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
)


def _tz_label(offset: int) -> str:
    sign = "-" if offset < 0 else "+"
    minutes = abs(offset) // 60
    label = f"UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}"
    return label + (f":{abs(offset) % 60:02d}" if abs(offset) % 60 else "")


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
    with module_errors():
        for name in EVENT_CLASSES:
            counts[name] = tavik.count_events(reader, ["event_class", "==", name])
    other = reader.event_count - sum(counts.values())
    if other:
        counts["Other"] = other
    return counts


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the times shown.")
@format_option(["table", "json"])
@output_option
def info(log: str, tz: int | str, fmt: str | None, output: str | None) -> None:
    """Show the machine the log was captured on and what the log holds.

    Prints the system details, the numbers of events and processes, the times
    of the first and last events and the number of events of each class.

    \b
    Example:
      tavik info capture.pml --tz +01:00
    """
    fmt = choose_format(fmt, output, ["table", "json"])
    with opened_log(log) as reader:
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
            write_json(out, result)
            return
        console = console_for(out)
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
