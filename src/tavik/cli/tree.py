"""The ``tree`` command: the processes as a parent/child tree."""

from __future__ import annotations

from typing import Any

import click
from rich.text import Text
from rich.tree import Tree

from .common import CONTEXT_SETTINGS, module_errors, opened_log, output_option
from .output import choose_format, console_for, open_output

__all__ = ["tree"]


def _process_label(p: dict[str, Any]) -> Text:
    label = Text(p["process_name"] or "(no name)", style="bold")
    label.append(f"  PID {p['pid']}  index {p['process_index']}")
    if p["command_line"]:
        label.append(f"  {p['command_line']}", style="dim")
    return label


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@output_option
def tree(log: str, output: str | None) -> None:
    """Show the processes as a parent/child tree.

    Parents are found by the process table's parent process index; processes
    whose parent is not in the table are roots.

    \b
    Example:
      tavik tree capture.pml
    """
    choose_format(None, output, ["table"])
    with opened_log(log) as reader:
        with module_errors():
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
        console_for(out).print(root)
