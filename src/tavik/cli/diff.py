"""The ``diff`` command: what one log did that the other did not."""

from __future__ import annotations

from typing import Any, Sequence

import click
from rich import box
from rich.console import Console
from rich.table import Table
from rich.text import Text

import tavik
from tavik.logdiff import CHANGES, COLUMNS, NORMALIZATIONS, LogDiff, diff

from .commands import (
    CONTEXT_SETTINGS,
    _check_filter,
    _console,
    _filter_options,
    _format_option,
    _module_errors,
    _open,
    _output_option,
    cli,
)
from .output import EXIT_USAGE, choose_format, open_output, warn_unreadable, write_records
from .params import CliError, build_filter, resolve_tz

__all__ = ["diff_command"]

DIFF_FORMATS = ("table", "csv", "jsonl", "json")

_TITLES = {"only_a": "Only in A", "only_b": "Only in B", "result": "Other result", "count": "Other count"}


def _normalizations(values: Sequence[str]) -> frozenset[str]:
    """What --no-normalize leaves on: names separated by commas, repeatable, or "all"."""
    off: set[str] = set()
    for value in values:
        for name in (n.strip().lower() for n in value.split(",")):
            if name == "all":
                off.update(NORMALIZATIONS)
            elif name in NORMALIZATIONS:
                off.add(name)
            else:
                raise CliError(f"Unknown normalisation: '{name}' (valid: {', '.join(NORMALIZATIONS)}, all)",
                               EXIT_USAGE)
    return frozenset(NORMALIZATIONS) - off


@cli.command("diff", context_settings=CONTEXT_SETTINGS)
@click.argument("log_a", metavar="A")
@click.argument("log_b", metavar="B")
@_filter_options
@click.option("--no-normalize", "-N", "no_normalize", multiple=True, metavar="NAME[,NAME]",
              help=f"Compare these texts as they are: {', '.join(NORMALIZATIONS)} or all (see the README).")
@click.option("--no-detail", is_flag=True, help="Leave the detail members (disposition, value type...) out of the "
              "keys; faster, as no detail is read.")
@click.option("--ignore-counts", is_flag=True, help="Hide the keys that differ only in how often they occur.")
@click.option("--top", "-t", type=click.IntRange(min=1), default=None,
              help="Show only the N heaviest keys of each change (only in A, only in B, other result, other count).")
@click.option("--by-process/--by-change", "by_process", default=None,
              help="Group the table per process or per change. Default: per process when the process trees differ.")
@_format_option(DIFF_FORMATS)
@_output_option
def diff_command(
    log_a: str,
    log_b: str,
    where: Sequence[Sequence[str]],
    exclude: Sequence[Sequence[str]],
    filter_text: str | None,
    tz: int | str,
    no_normalize: Sequence[str],
    no_detail: bool,
    ignore_counts: bool,
    top: int | None,
    by_process: bool | None,
    fmt: str | None,
    output: str | None,
) -> None:
    """Compare what two logs did: the actions only in A, only in B, and those with another result or count.

    Each event becomes a key of what it did: the process's image name, the
    operation, the normalised path, the detail members that matter for the
    operation and the result. PIDs, threads, times, durations, handles and
    addresses are never part of it; temporary names, GUIDs, hexadecimal
    runs, the user's profile folder and SID, volume numbers and ephemeral
    ports are normalised (--no-normalize keeps them). Keys are ordered by
    weight, the number of events that differ; FIRST A and FIRST B are
    event indices for 'tavik event'. --where, --exclude and --filter apply
    to both logs.

    \b
    Examples:
      tavik diff good.pml bad.pml
      tavik diff good.pml bad.pml -w process_name is app.exe --top 20
      tavik diff good.pml bad.pml --no-normalize case,hex --format csv -o diff.csv
    """
    fmt = choose_format(fmt, output, DIFF_FORMATS)
    normalize = _normalizations(no_normalize)
    trees = []
    skipped = tavik.UnreadableEvents()
    with _open(log_a) as reader_a, _open(log_b) as reader_b:
        for reader in (reader_a, reader_b):
            offset = resolve_tz(reader, tz)
            tree = build_filter(where, filter_text, exclude, tz=offset, log=reader)
            _check_filter(reader, tree, offset)
            trees.append((tree, offset))
        with _module_errors():
            result = diff(reader_a, reader_b, trees[0][0], where_b=trees[1][0], normalize=normalize,
                          details=not no_detail, tz=trees[0][1], on_unreadable=skipped)
    warn_unreadable(skipped)
    rows = _selected(result.rows, ignore_counts, top)
    with open_output(output) as out:
        if fmt != "table":
            write_records(fmt, out.stream, [{c: r[c] for c in COLUMNS} for r in (*result.processes, *rows)],
                          list(COLUMNS))
            return
        grouped = result.trees_differ if by_process is None else by_process
        _write_table(_console(out), log_a, log_b, result, rows, grouped, len(result.rows) - len(rows))


def _selected(rows: list[dict[str, Any]], ignore_counts: bool, top: int | None) -> list[dict[str, Any]]:
    """The rows to show: without count changes with --ignore-counts, the `top` heaviest of each change."""
    kept: list[dict[str, Any]] = []
    taken = dict.fromkeys(CHANGES, 0)
    for r in rows:  # already ordered by change, heaviest first
        if ignore_counts and r["change"] == "count":
            continue
        if top is not None and taken[r["change"]] >= top:
            continue
        taken[r["change"]] += 1
        kept.append(r)
    return kept


def _cell(value: Any) -> str:
    return "" if value is None else str(value)


def _table(title: str, columns: list[tuple[str, str]], rows: list[dict[str, Any]]) -> Table:
    """A table of `rows` with the (key, title) columns that hold something in some row."""
    shown = [(k, t) for k, t in columns if any(_cell(r.get(k)) for r in rows) or k in ("path", "operation")]
    table = Table(box=box.SIMPLE_HEAD, title=title, title_justify="left", pad_edge=False)
    for key, heading in shown:
        # Numbers and change names keep their width; the texts share the rest, the path most.
        number = key in ("count_a", "count_b", "first_a", "first_b")
        fixed = number or key == "change"
        table.add_column(heading, overflow="fold", ratio=None if fixed else 3 if key == "path" else 1,
                         min_width=8 if key in ("path", "detail") else None, no_wrap=fixed,
                         justify="right" if number else "left")
    for r in rows:
        table.add_row(*[Text(_cell(r.get(key))) for key, _ in shown])
    return table


_KEY_COLUMNS = [("operation", "Operation"), ("path", "Path"), ("detail", "Detail")]
_SIDE_COLUMNS = {
    "only_a": [("result_a", "Result"), ("count_a", "Events"), ("first_a", "First")],
    "only_b": [("result_b", "Result"), ("count_b", "Events"), ("first_b", "First")],
    "both": [("result_a", "Result A"), ("result_b", "Result B"), ("count_a", "A"), ("count_b", "B"),
             ("first_a", "First A"), ("first_b", "First B")],
}


def _summary(rows: list[dict[str, Any]]) -> str:
    keys = len(rows)
    events = sum(r["weight"] for r in rows)
    return f"{keys} key{'s' if keys != 1 else ''}, {events} event{'s' if events != 1 else ''}"


def _write_table(console: Console, log_a: str, log_b: str, result: LogDiff, rows: list[dict[str, Any]],
                 by_process: bool, hidden: int) -> None:
    for side, name, events, keys in (("A", log_a, result.events[0], result.keys[0]),
                                     ("B", log_b, result.events[1], result.keys[1])):
        console.print(Text(f"{side}  {name}  ({events} events, {keys} keys)"), soft_wrap=True)
    console.print()
    if not result.rows and not result.processes:
        console.print(Text("No differences: A and B did the same things."))
        return
    if result.processes:
        columns = [("change", "Change"), ("path", "Process (parent chain)"), ("count_a", "A"), ("count_b", "B"),
                   ("first_a", "First A"), ("first_b", "First B")]
        shown = [{**r, "change": _TITLES[r["change"]]} for r in result.processes]
        console.print(_table("Processes", columns, shown))
    if by_process:
        processes: dict[str, list[dict[str, Any]]] = {}
        for r in rows:
            processes.setdefault(r["process"], []).append(r)
        for process, group in sorted(processes.items(), key=lambda kv: (-sum(r["weight"] for r in kv[1]), kv[0])):
            shown = [{**r, "change": _TITLES[r["change"]]} for r in group]
            console.print(_table(f"{process}: {_summary(group)}", [("change", "Change"), *_KEY_COLUMNS,
                                                                   *_SIDE_COLUMNS["both"]], shown))
    else:
        for change in CHANGES:
            group = [r for r in rows if r["change"] == change]
            if not group:
                continue
            side = change if change in ("only_a", "only_b") else "both"
            console.print(_table(f"{_TITLES[change]}: {_summary(group)}",
                                 [("process", "Process"), *_KEY_COLUMNS, *_SIDE_COLUMNS[side]], group))
    if hidden:
        console.print(Text(f"({hidden} more key{'s' if hidden != 1 else ''} not shown: see --top and --ignore-counts)"))
