"""The ``stack`` command: one event's stack, each frame as module+offset."""

from __future__ import annotations

import click

from .common import CONTEXT_SETTINGS, format_option, opened_log, output_option, read_event, stack_frames, stack_table
from .output import choose_format, console_for, open_output, write_json, write_records

__all__ = ["stack"]

STACK_FORMATS = ("table", "csv", "jsonl", "json")


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.argument("index", type=click.IntRange(min=0))
@format_option(STACK_FORMATS)
@output_option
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
    with opened_log(log) as reader:
        read_event(reader, index, 0)
        frames = stack_frames(reader, index)
    with open_output(output) as out:
        if fmt == "json":
            write_json(out, frames)
        elif fmt in ("csv", "jsonl"):
            rows = [{"frame": i, "text": f["text"], "address": f"0x{f['address']:x}", "module": f["module"] or "",
                     "offset": "" if f["offset"] is None else f"0x{f['offset']:x}", "path": f["path"] or ""}
                    for i, f in enumerate(frames)]
            write_records(fmt, out.stream, rows, ["frame", "text", "address", "module", "offset", "path"])
        else:
            console_for(out).print(stack_table(frames, f"Stack of event {index} ({len(frames)} frames)"))
