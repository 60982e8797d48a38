"""The commands that show one event: ``event`` (everything about it) and ``stack``."""

from __future__ import annotations

from typing import Any

import click
from rich import box
from rich.table import Table
from rich.text import Text

from tavik.stacks import resolve_stack

from .commands import (
    CONTEXT_SETTINGS, _console, _format_option, _locale_option, _module_errors, _open, _output_option, _set_locale,
    _write_json, cli,
)
from .output import choose_format, open_output, plain_value, write_records
from .params import CliError, TimeZone, resolve_tz

__all__ = ["event", "stack"]

STACK_FORMATS = ("table", "csv", "jsonl", "json")

EVENT_FIELDS = [
    "timestamp", "event_class", "operation", "path", "result", "duration", "category",
    "process_index", "process_name", "pid", "tid", "parent_pid", "session", "authentication_id",
    "integrity", "user", "virtualized", "is_64_bit", "image_path", "command_line",
    "company", "version", "description",
]
"""Fields shown by ``tavik event``, in order (the detail and the stack come apart)."""

PROCESS_KEYS = ["process_index", "pid", "process_name", "image_path", "command_line", "user", "integrity",
                "session", "start_time", "end_time", "is_64_bit", "company", "version", "description"]


def _read_event(reader: Any, index: int, tz: int) -> dict[str, Any]:
    with _module_errors():
        if not 0 <= index < reader.event_count:
            raise CliError(f"event index {index} out of range [0, {reader.event_count})")
        [event] = reader.read_events_batch([index], [*EVENT_FIELDS, "detail"], tz)
    return event


def _shown_detail(reader: Any, index: int, tz: int) -> list[tuple[str, str]]:
    """The members of the detail as the capture tool's properties show them: each on its own line, its value as
    the Detail column shows it (in the reader's locale), the environment one variable per line."""
    from tavik.arrow import to_arrow

    with _module_errors():
        table = to_arrow(reader, ["detail"], tz=tz, detail="text_map", indices=[index], on_unreadable=lambda e: None)
    if not table.num_rows:
        return []
    return [(key, value.replace("\r;\t", "\n").lstrip("\n")) for key, value in table.column("detail")[0].as_py()]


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


def _stack(reader: Any, index: int) -> list[dict[str, Any]]:
    with _module_errors():
        return [frame.as_dict() for frame in resolve_stack(reader, index)]


def _key_values(title: str, rows: list[tuple[str, str]]) -> Table:
    table = Table(box=box.SIMPLE_HEAD, title=title, title_justify="left", show_header=False, pad_edge=False)
    table.add_column("Key", style="bold", no_wrap=True)
    table.add_column("Value", overflow="fold")
    for key, value in rows:
        table.add_row(Text(key), Text(value))
    return table


def _stack_table(frames: list[dict[str, Any]], title: str) -> Table:
    table = Table(box=box.SIMPLE_HEAD, title=title, title_justify="left", pad_edge=False)
    table.add_column("#", justify="right")
    table.add_column("Frame", no_wrap=True)
    table.add_column("Address", no_wrap=True)
    table.add_column("Path", overflow="fold")
    for i, f in enumerate(frames):
        table.add_row(str(i), Text(f["text"]), f"0x{f['address']:x}", Text(f["path"] or ""))
    return table


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("index", type=click.IntRange(min=0))
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC",
              help="Time zone of the times shown: seconds east of UTC, +HH:MM, utc or local.")
@_format_option(["table", "json"])
@_locale_option
@_output_option
def event(log: str, index: int, tz: int | str, fmt: str | None, locale: str, output: str | None) -> None:
    """Show one event in full: every field, the detail, its process and its resolved stack.

    INDEX is the event's index, as 'tavik events' shows it in its first column.

    \b
    Examples:
      tavik event capture.pml 1234
      tavik event capture.pml 1234 --format json | jq .detail
    """
    fmt = choose_format(fmt, output, ["table", "json"])
    with _open(log) as reader:
        _set_locale(reader, locale)
        offset = resolve_tz(reader, tz)
        ev = _read_event(reader, index, offset)
        with _module_errors():
            proc = _process(reader, ev["process_index"], offset)
        frames = _stack(reader, index)
        shown = _shown_detail(reader, index, offset) if fmt != "json" else []
    detail = ev.pop("detail")
    if fmt == "json":
        doc = {"event": ev, "detail": detail, "process": proc, "stack": frames}
        with open_output(output) as out:
            _write_json(out, doc)
        return
    with open_output(output) as out:
        console = _console(out)
        console.print(_key_values(f"Event {index}", [(k, plain_value(k, v)) for k, v in ev.items() if k != "event_index"]))
        console.print(_key_values("Detail", shown) if shown else Text("Detail: (none)"))
        if proc is None:
            console.print(Text(f"Process: index {ev['process_index']} is not in the process table"))
        else:
            parent = proc["parent"]
            parent_text = f"{parent['process_name'] or '(not in the log)'} (PID {parent['pid']}, index {parent['process_index']})"
            rows = [(k, plain_value(k, proc[k])) for k in PROCESS_KEYS] + [("parent", parent_text)]
            console.print(_key_values("Process", rows))
        console.print(_stack_table(frames, f"Stack ({len(frames)} frames)") if frames else Text("Stack: (empty)"))


@cli.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("index", type=click.IntRange(min=0))
@_format_option(STACK_FORMATS)
@_output_option
def stack(log: str, index: int, fmt: str | None, output: str | None) -> None:
    """Show one event's stack, each frame as module+offset ("ntdll.dll+0x9f0a4").

    Addresses are looked up in the modules of the event's process, kernel
    addresses in those of the System process; an address no module contains
    is shown bare.

    \b
    Example:
      tavik stack capture.pml 1234
    """
    fmt = choose_format(fmt, output, STACK_FORMATS)
    with _open(log) as reader:
        _read_event(reader, index, 0)
        frames = _stack(reader, index)
    with open_output(output) as out:
        if fmt == "json":
            _write_json(out, frames)
        elif fmt in ("csv", "jsonl"):
            rows = [{"frame": i, "text": f["text"], "address": f"0x{f['address']:x}", "module": f["module"] or "",
                     "offset": "" if f["offset"] is None else f"0x{f['offset']:x}", "path": f["path"] or ""}
                    for i, f in enumerate(frames)]
            write_records(fmt, out.stream, rows, ["frame", "text", "address", "module", "offset", "path"])
        else:
            _console(out).print(_stack_table(frames, f"Stack of event {index} ({len(frames)} frames)"))
