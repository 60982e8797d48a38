"""The ``tavik`` command group: every command, each from its own module."""

from __future__ import annotations

import click

import tavik

from .common import CONTEXT_SETTINGS
from .demo import demo
from .diff import diff_command
from .event import event
from .events import events
from .export import export
from .hunt import hunt_command
from .info import info
from .modules import modules
from .processes import processes
from .sql import sql
from .stack import stack
from .stats import stats
from .summary import summary
from .tree import tree
from .view import view

__all__ = ["cli"]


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


for command in (info, processes, tree, modules, events, export, sql, summary, event, stack, stats, hunt_command, view,
                demo, diff_command):
    cli.add_command(command)
