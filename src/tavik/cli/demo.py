"""The ``demo`` command: a small synthetic log and what the other commands print for it."""

from __future__ import annotations

import os
from typing import Any

import click
from rich.text import Text

from .common import CONTEXT_SETTINGS
from .output import cannot_write, console_for, open_output

__all__ = ["demo"]

DEMO_DIR = "tavik-demo"
"""Folder (in the current directory) that `tavik demo` keeps its log in by default."""


def _shell_word(text: str) -> str:
    """`text` as one word of a shell command line (quoted only when it must be)."""
    import shlex

    return shlex.quote(text)


@click.command(context_settings=CONTEXT_SETTINGS)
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
    tour: list[tuple[str, str, dict[str, Any]]] = [
        (f"tavik info {shown}", "info", {"log": path}),
        (f"tavik tree {shown}", "tree", {"log": path}),
        (f"tavik processes {shown}", "processes", {"log": path}),
        (f"tavik modules {shown} --name notepad.exe", "modules", {"log": path, "name": "notepad.exe"}),
        (
            f"tavik events {shown} --fields time,process_name,operation,path,result --limit 12",
            "events",
            {"log": path, "fields": "time,process_name,operation,path,result", "limit": 12},
        ),
        (
            f"tavik events {shown} --where operation regex '^Reg' --format viewer-csv",
            "events",
            {"log": path, "where": (("operation", "regex", "^Reg"),), "fmt": "viewer-csv"},
        ),
        (
            f"tavik events {shown} --where process_name regex '^powershell' "
            f"--where event_class == Network --fields operation,path,detail --format jsonl",
            "events",
            {
                "log": path,
                "where": (("process_name", "regex", "^powershell"), ("event_class", "==", "Network")),
                "fields": "operation,path,detail",
                "fmt": "jsonl",
            },
        ),
        (f"tavik stats {shown} --top 3", "stats", {"log": path, "top": 3}),
    ]
    with open_output(None) as out:
        console = console_for(out)
        group = ctx.find_root().command
        assert isinstance(group, click.Group)
        for title, name, args in tour:
            command = group.get_command(ctx, name)
            assert command is not None
            console.print(Text(f"$ {title}", style="bold cyan"), soft_wrap=True)
            out.stream.flush()
            ctx.invoke(command, **args)
            console.print()
        console.print(Text(f"The demo log is {shown}; run the commands above on it, or see 'tavik --help'."),
                      soft_wrap=True)
