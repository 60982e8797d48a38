"""The ``hunt`` command: Sigma detection rules over one or more logs."""

from __future__ import annotations

import contextlib
import json
import sys
from collections import Counter
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import click
from rich import box
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn
from rich.table import Table
from rich.text import Text

import tavik

from .commands import (
    CONTEXT_SETTINGS,
    _check_filter,
    _console,
    _filter_options,
    _module_errors,
    _open,
    _output_option,
    cli,
)
from .output import cell_text, choose_format, open_output, warn_unreadable, write_records
from .params import CliError, build_filter, resolve_tz

if TYPE_CHECKING:
    from tavik.hunt import Hit, HuntRule, RuleStatus

__all__ = ["hunt_command"]

# Sigma's rule levels, lowest first (tavik.hunt.LEVELS; the hunt modules are imported only when a hunt runs).
LEVELS = ("informational", "low", "medium", "high", "critical")

HUNT_FORMATS = ("table", "csv", "jsonl", "timesketch")

HIT_KEYS = ["capture", "rule", "rule_id", "level", "tags", "event_index", "time", "process_name", "pid", "operation",
            "path", "key_detail"]


def _key_detail(hit: Hit) -> str:
    """The detail that says most about a hit: the command line, the value set, the endpoint, the new name."""
    f = hit.fields
    category = hit.rule.category
    if category == "process_creation":
        return str(f.get("CommandLine") or "")
    if category in ("registry_set", "registry_event") and f.get("Details") is not None:
        return str(f["Details"])
    if category == "network_connection":
        return f"{f.get('Protocol')} {f.get('DestinationIp')}:{f.get('DestinationPort')}"
    if category == "file_rename":
        return str(f.get("TargetFilename") or "")
    return ""


def _hit_row(capture: str, hit: Hit) -> dict[str, Any]:
    e = hit.event
    return {
        "capture": capture, "rule": hit.rule.title, "rule_id": hit.rule.id, "level": hit.rule.level,
        "tags": ",".join(hit.rule.tags), "event_index": hit.event_index, "time": e["timestamp"],
        "process_name": e["process_name"], "pid": e["pid"], "operation": e["operation"], "path": e["path"],
        "key_detail": _key_detail(hit),
    }


def _timeline_record(capture: str, hit: Hit) -> dict[str, Any]:
    from tavik.timeline import event_record

    row = _hit_row(capture, hit)
    message = f"[{hit.rule.level}] {hit.rule.title}: {row['process_name']} ({row['pid']}) {row['operation']} {row['path']}"
    event = {k: v for k, v in hit.event.items() if k != "detail"}
    return event_record(event, description="Event Time", message=message, capture=capture, rule=hit.rule.title,
                        rule_id=hit.rule.id, level=hit.rule.level, tags=hit.rule.tags, key_detail=row["key_detail"],
                        detail=json.dumps(hit.event.get("detail"), ensure_ascii=False),
                        **{f"sigma_{k}": v for k, v in hit.fields.items() if v is not None})


def _summary(rows: list[dict[str, Any]]) -> list[dict[str, Any]]:
    by_rule: dict[tuple[str, str], dict[str, Any]] = {}
    for r in rows:
        s = by_rule.setdefault((r["rule"], r["rule_id"]), {
            "rule": r["rule"], "rule_id": r["rule_id"], "level": r["level"], "hits": 0,
            "first_time": r["time"], "last_time": r["time"], "processes": Counter()})
        s["hits"] += 1
        s["first_time"] = min(s["first_time"], r["time"])
        s["last_time"] = max(s["last_time"], r["time"])
        s["processes"][r["process_name"]] += 1
    out = []
    for s in by_rule.values():
        names = [f"{name} ({n})" for name, n in s["processes"].most_common(3)]
        more = len(s["processes"]) - len(names)
        s["processes"] = ", ".join(names) + (f", +{more} more" if more > 0 else "")
        out.append(s)
    return sorted(out, key=lambda s: (-LEVELS.index(s["level"]) if s["level"] in LEVELS else 0, -s["hits"]))


def _print_report(report: list[RuleStatus], hits_by_rule: Counter[str], undecided: Counter[str]) -> None:
    loaded = sum(1 for r in report if r.status == "loaded")
    files = len({r.source for r in report})
    print(f"tavik: rules: {loaded} loaded, {len(report) - loaded} skipped, from {files} files", file=sys.stderr)
    reasons = Counter(r.kind or "other" for r in report if r.status != "loaded")
    if reasons:
        print("  skipped: " + ", ".join(f"{n} {kind}" for kind, n in reasons.most_common()), file=sys.stderr)
    for r in report:
        name = r.title or "(no rule)"
        key = r.id or r.title
        hits = f", {hits_by_rule.get(key, 0)} hits" if r.status == "loaded" else ""
        if r.status == "loaded" and undecided.get(key):
            hits += f", {undecided[key]} undecided"
        reason = f": {r.reason}" if r.reason else ""
        kind = f" ({r.kind})" if r.kind else ""
        print("  " + cell_text(f"{r.status}{kind} {name} [{r.id or '-'}] ({r.source}){hits}{reason}"), file=sys.stderr)


@contextlib.contextmanager
def _loading_progress() -> Iterator[Callable[[int, int], None] | None]:
    """A progress line on stderr while rules load, when stderr is a terminal."""
    if not sys.stderr.isatty():
        yield None
        return
    progress = Progress(TextColumn("loading rules"), BarColumn(), MofNCompleteColumn(), TextColumn("files"),
                        console=Console(stderr=True), transient=True)
    with progress:
        task = progress.add_task("rules", total=None)
        yield lambda done, total: progress.update(task, completed=done, total=total)


class _Undecided:
    """Rules and events the pattern engine's match limit left undecided, for warnings at the end."""

    def __init__(self) -> None:
        self.events: dict[str, list[int]] = {}
        self.native: dict[str, list[str]] = {}
        self.titles: dict[str, str] = {}

    def __call__(self, rule: HuntRule, event_index: int | None, message: str) -> None:
        key = rule.id or rule.title
        self.titles[key] = f"{rule.title} ({rule.source})"
        if event_index is None:
            self.native.setdefault(key, []).append(message)
        else:
            self.events.setdefault(key, []).append(event_index)

    def counts(self) -> Counter[str]:
        return Counter({k: len(v) for k, v in self.events.items()})

    def warn(self, capture: str) -> None:
        where = f"{capture}: " if capture else ""
        for key, indices in self.events.items():
            shown = ", ".join(map(str, indices[:10])) + (f" and {len(indices) - 10} more" if len(indices) > 10 else "")
            print(cell_text(f"tavik: warning: {where}rule {self.titles[key]}: a pattern reached the match limit on "
                            f"event(s) {shown}; they are not listed as hits"), file=sys.stderr)
        for key, messages in self.native.items():
            for m in messages:
                print(cell_text(f"tavik: warning: {where}rule {self.titles[key]}: {m}"), file=sys.stderr)
        self.events.clear()
        self.native.clear()


@cli.command("hunt", context_settings=CONTEXT_SETTINGS)
@click.argument("logs", nargs=-1, required=True, metavar="LOG...")
@click.option("--rules", "-r", "rule_paths", multiple=True, required=True, metavar="PATH",
              help="A Sigma rule file, or a folder searched for .yml/.yaml files (repeatable).")
@click.option("--level", type=click.Choice(LEVELS), help="Run only rules of this level or above.")
@click.option("--no-cache", "no_cache", is_flag=True,
              help="Compile every rule file afresh, and keep nothing in the cache directory.")
@click.option("--report", is_flag=True,
              help="List every rule file and rule, loaded or skipped (and why), on stderr, with counts per reason.")
@_filter_options
@click.option("--format", "fmt", type=click.Choice(HUNT_FORMATS), default=None,
              help="Output format. Default: from the suffix of --output, else table.")
@_output_option
def hunt_command(
    logs: Sequence[str],
    rule_paths: Sequence[str],
    level: str | None,
    no_cache: bool,
    report: bool,
    where: Sequence[Sequence[str]],
    exclude: Sequence[Sequence[str]],
    filter_text: str | None,
    tz: int | str,
    fmt: str | None,
    output: str | None,
) -> None:
    """Run Sigma detection rules (windows: process_creation, file_*, registry_*, image_load, network_connection) over
    the logs in one pass each, and list the hits and a summary by rule.

    --where, --exclude and --filter restrict the events hunted in.

    \b
    Examples:
      tavik hunt capture.pml --rules sigma/rules/windows --level medium
      tavik hunt a.pml b.pml -r my-rules/ --format timesketch -o hits.jsonl
    """
    from tavik.hunt import hunt, level_at_least, load_rules
    from tavik.hunt_convert import LEVEL, PATTERN

    fmt = choose_format(fmt, output, HUNT_FORMATS)
    for p in rule_paths:
        if not Path(p).exists():
            raise CliError(f"Cannot read rules: {p}: no such file or folder")
    with _loading_progress() as tick:
        rules, statuses = load_rules(rule_paths, cache=not no_cache, on_progress=tick)
    # The report's loaded lines come in the order of the rules.
    status_of = {id(rule): s for rule, s in zip(rules, [s for s in statuses if s.status == "loaded"])}
    if level:
        kept: list[HuntRule] = []
        for rule in rules:
            if level_at_least(rule, level):
                kept.append(rule)
            else:
                s = status_of[id(rule)]
                s.status, s.kind, s.reason = "skipped", LEVEL, f"level {rule.level or '(none)'} below {level}"
        rules = kept
    if not rules:
        if report:
            _print_report(statuses, Counter(), Counter())
        raise CliError("No applicable rule in " + ", ".join(rule_paths))

    def refused(rule: HuntRule, message: str) -> None:
        s = status_of[id(rule)]
        s.status, s.kind, s.reason = "skipped", PATTERN, f"pattern refused: {message}"

    rows: list[dict[str, Any]] = []
    records: list[dict[str, Any]] = []
    undecided = _Undecided()
    undecided_total: Counter[str] = Counter()
    for log in logs:
        capture = Path(log).name if len(logs) > 1 else log
        with _open(log) as reader:
            offset = 0 if fmt == "timesketch" else resolve_tz(reader, tz)
            restrict = build_filter(where, filter_text, exclude, tz=offset, log=reader)
            _check_filter(reader, restrict, offset)
            skipped = tavik.UnreadableEvents()
            with _module_errors():
                hits = hunt(reader, rules, offset, restrict, on_unreadable=skipped, on_limit=undecided,
                            on_refused=refused)
            warn_unreadable(skipped)
        undecided_total.update(undecided.counts())
        undecided.warn(capture if len(logs) > 1 else "")
        for hit in hits:
            rows.append(_hit_row(capture, hit))
            if fmt == "timesketch":
                records.append(_timeline_record(capture, hit))
    if report:
        _print_report(statuses, Counter(r["rule_id"] or r["rule"] for r in rows), undecided_total)
    keys = HIT_KEYS if len(logs) > 1 else HIT_KEYS[1:]
    with open_output(output) as out:
        if fmt == "timesketch":
            out.stream.write("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records))
            return
        if fmt in ("csv", "jsonl"):
            write_records(fmt, out.stream, rows, keys)
            return
        console = _console(out)
        table = Table(box=box.SIMPLE_HEAD, title=f"{len(rows)} hits", title_justify="left", pad_edge=False)
        shown = [k for k in keys if k not in ("rule_id", "tags")]
        for key in shown:
            table.add_column(key, overflow="fold", no_wrap=key in ("level", "event_index", "pid", "time"))
        for r in rows:
            table.add_row(*[Text("" if r[k] is None else str(r[k])) for k in shown])
        console.print(table)
        summary = Table(box=box.SIMPLE_HEAD, title="By rule", title_justify="left", pad_edge=False)
        for key in ("rule", "level", "hits", "first_time", "last_time", "processes"):
            summary.add_column(key, overflow="fold")
        for by_rule in _summary(rows):
            summary.add_row(*[Text(str(by_rule[k])) for k in ("rule", "level", "hits", "first_time", "last_time",
                                                        "processes")])
        console.print(summary)
