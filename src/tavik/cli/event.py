"""The ``event`` command: one event in full, with its process and its resolved stack."""

from __future__ import annotations

from typing import Any

import click
from rich import box
from rich.table import Table
from rich.text import Text

from .common import (
    CONTEXT_SETTINGS,
    format_option,
    locale_option,
    module_errors,
    opened_log,
    output_option,
    read_event,
    set_locale,
    stack_frames,
    stack_table,
)
from .output import choose_format, console_for, open_output, plain_value, write_json
from .params import TimeZone, resolve_tz

__all__ = ["event"]


PROCESS_KEYS = ["process_index", "pid", "process_name", "image_path", "command_line", "user", "integrity",
                "session", "start_time", "end_time", "is_64_bit", "company", "version", "description"]


def _process(reader: Any, process_index: int, tz: int) -> dict[str, Any] | None:
    by_index = {p["process_index"]: p for p in reader.processes(tz)}
    proc = by_index.get(process_index)
    if proc is None:
        return None
    shown = {key: proc[key] for key in PROCESS_KEYS}
    parent = by_index.get(proc["parent_process_index"])
    shown["parent"] = {
        "process_index": proc["parent_process_index"],
        "pid": proc["parent_pid"],
        "process_name": parent["process_name"] if parent is not None and parent is not proc else "",
    }
    return shown


def _shown_detail(reader: Any, index: int, tz: int) -> list[tuple[str, str]]:
    """The members of the detail as the capture tool's properties show them: each on its own line, its value as
    the Detail column shows it (in the reader's locale), the environment one variable per line."""
    from tavik.arrow import to_arrow

    with module_errors():
        table = to_arrow(reader, ["detail"], tz=tz, detail="text_map", indices=[index], on_unreadable=lambda e: None)
    if not table.num_rows:
        return []
    return [(key, value.replace("\r;\t", "\n").lstrip("\n")) for key, value in table.column("detail")[0].as_py()]


def _key_values(title: str, rows: list[tuple[str, str]]) -> Table:
    table = Table(box=box.SIMPLE_HEAD, title=title, title_justify="left", show_header=False, pad_edge=False)
    table.add_column("Key", style="bold", no_wrap=True)
    table.add_column("Value", overflow="fold")
    for key, value in rows:
        table.add_row(Text(key), Text(value))
    return table


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("index", type=click.IntRange(min=0))
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC",
              help="Time zone of the times shown: seconds east of UTC, +HH:MM, utc or local.")
@format_option(["table", "json"])
@locale_option
@output_option
def event(log: str, index: int, tz: int | str, fmt: str | None, locale: str, output: str | None) -> None:
    """Show one event in full: every field, the detail, its process and its resolved stack.

    INDEX is the event's index, as 'tavik events' shows it in its first column.

    \b
    Examples:
      tavik event capture.pml 1234
      tavik event capture.pml 1234 --format json | jq .detail
    """
    fmt = choose_format(fmt, output, ["table", "json"])
    with opened_log(log) as reader:
        set_locale(reader, locale)
        offset = resolve_tz(reader, tz)
        ev = read_event(reader, index, offset)
        with module_errors():
            proc = _process(reader, ev["process_index"], offset)
        frames = stack_frames(reader, index)
        shown = _shown_detail(reader, index, offset) if fmt != "json" else []
    detail = ev.pop("detail")
    if fmt == "json":
        doc = {"event": ev, "detail": detail, "process": proc, "stack": frames}
        with open_output(output) as out:
            write_json(out, doc)
        return
    with open_output(output) as out:
        console = console_for(out)
        console.print(_key_values(f"Event {index}", [(k, plain_value(k, v)) for k, v in ev.items() if k != "event_index"]))
        console.print(_key_values("Detail", shown) if shown else Text("Detail: (none)"))
        if proc is None:
            console.print(Text(f"Process: index {ev['process_index']} is not in the process table"))
        else:
            parent = proc["parent"]
            parent_text = f"{parent['process_name'] or '(not in the log)'} (PID {parent['pid']}, index {parent['process_index']})"
            rows = [(k, plain_value(k, proc[k])) for k in PROCESS_KEYS] + [("parent", parent_text)]
            console.print(_key_values("Process", rows))
        console.print(stack_table(frames, f"Stack ({len(frames)} frames)") if frames else Text("Stack: (empty)"))


