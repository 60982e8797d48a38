"""Command-line values: time zones, filters and field lists."""

from __future__ import annotations

import json
import re
import sys
import time
from typing import Any, Sequence

import _tavik_core
import click

from tavik import vocabulary
from tavik.times import TICKS_PER_SECOND, UNIX_EPOCH, filetime_of_text

__all__ = [
    "EXIT_FAILURE",
    "EXIT_OK",
    "EXIT_USAGE",
    "FIELD_NAMES",
    "FILTER_FIELDS",
    "LOCAL",
    "OPERATORS",
    "CliError",
    "TimeZone",
    "build_filter",
    "load_filter",
    "parse_fields",
    "resolve_tz",
    "with_valid_names",
]

LOCAL = "local"
"""--tz value meaning: this machine's time zone (see `resolve_tz`)."""

FIELD_NAMES = vocabulary.field_names()
"""The module's canonical field names (each also takes aliases such as "Process Name")."""

FILTER_FIELDS = vocabulary.filter_fields()
"""The fields a filter condition may test."""

OPERATORS = vocabulary.relation_names()
"""The operators of filter conditions (the module also takes other spellings such as "==" and "equals")."""

_MAX_OFFSET = 24 * 3600 - 1
_HHMM = re.compile(r"([+-])(\d{1,2}):(\d{2})")


EXIT_OK = 0
EXIT_FAILURE = 1
"""The log, the filter or the output cannot be used."""
EXIT_USAGE = 2
"""The command line is malformed."""


class CliError(Exception):
    """A failure reported as one line on stderr with the given exit status.

    Status 1: the log, the filter or the output cannot be used; status 2:
    the command line is wrong.
    """

    def __init__(self, message: str, exit_code: int = EXIT_FAILURE):
        super().__init__(message)
        self.message = message
        self.exit_code = exit_code


class TimeZone(click.ParamType):  # type: ignore[type-arg,unused-ignore]
    """--tz: seconds east of UTC ("3600", "-18000"), "+HH:MM" / "-HH:MM", "utc" or "local"."""

    name = "tz"

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> int | str:
        if isinstance(value, int):
            return value
        if value == LOCAL:
            return LOCAL
        text = str(value).strip()
        lowered = text.lower()
        if lowered == LOCAL:
            return LOCAL
        if lowered in ("utc", "z"):
            return 0
        seconds: int | None = None
        if re.fullmatch(r"[+-]?\d+", text):
            seconds = int(text)
        else:
            m = _HHMM.fullmatch(text)
            if m and int(m.group(3)) < 60:
                seconds = (int(m.group(2)) * 3600 + int(m.group(3)) * 60) * (-1 if m.group(1) == "-" else 1)
        if seconds is None:
            self.fail(f"{text!r} is not a time zone: use seconds (3600), +HH:MM, utc or local", param, ctx)
        if abs(seconds) > _MAX_OFFSET:
            self.fail(f"{text!r} is more than a day away from UTC", param, ctx)
        return seconds


def resolve_tz(reader: Any, tz: int | str) -> int:
    """The offset in seconds for --tz; "local" becomes this machine's offset.

    A zone's offset changes with daylight saving time while the module takes
    one offset for the whole log, so "local" uses the offset in force at the
    log's first event (or now, when that event has no usable time).
    """
    if tz != LOCAL:
        return int(tz)
    when = time.time()
    if reader.event_count:
        try:
            [first] = reader.read_events_batch([0], ["timestamp"], 0)
            ft = filetime_of_text(first["timestamp"])
            if ft is not None and ft > UNIX_EPOCH:
                when = (ft - UNIX_EPOCH) / TICKS_PER_SECOND
        except _tavik_core.TavikError:  # an event the module cannot read
            pass
    return time.localtime(when).tm_gmtoff


def load_filter(text: str) -> Any:
    """The filter tree of --filter: JSON text, or @FILE to read it from a file (@- for stdin)."""
    source = "--filter"
    if text.startswith("@"):
        name = text[1:]
        source = "standard input" if name == "-" else name
        try:
            if name == "-":
                text = sys.stdin.read()
            else:
                with open(name, encoding="utf-8") as f:
                    text = f.read()
        except OSError as exc:
            raise CliError(f"Cannot read filter file {name}: {exc.strerror or exc}", EXIT_USAGE) from None
        except UnicodeDecodeError as exc:
            raise CliError(f"Invalid filter JSON in {source}: not UTF-8 text (byte {exc.start})") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise CliError(f"Invalid filter JSON in {source}: {exc}") from None
    except RecursionError:  # the decoder's own limit, below the module's 1000 levels
        raise CliError(f"Invalid filter JSON in {source}: nested too deeply") from None


def build_filter(
    where: Sequence[Sequence[str]],
    filter_text: str | None,
    exclude: Sequence[Sequence[str]] = (),
    *,
    tz: int = 0,
    log: Any = None,
) -> Any:
    """One filter tree from the --where (Include) and --exclude rules and the --filter tree, joined with AND.

    The rules combine as `tavik.rules_to_tree` combines them; times in them
    are read in `tz`, and a time of day alone falls on the first day of
    `log`. None when nothing is given (every event matches).
    """
    from tavik.rules import rules_to_tree

    rules = [(*condition, "include") for condition in where] + [(*condition, "exclude") for condition in exclude]
    parts: list[Any] = []
    try:
        tree = rules_to_tree(rules, tz=tz, log=log if _needs_day(rules) else None)
    except ValueError as exc:
        raise CliError(with_valid_names(str(exc))) from None
    if tree is not None:
        parts.append(tree)
    if filter_text is not None:
        from tavik.rules import with_module_times

        parts.append(with_module_times(load_filter(filter_text), tz))
    if not parts:
        return None
    if len(parts) == 1:
        return parts[0]
    if isinstance(parts[0], dict) and list(parts[0]) == ["AND"]:
        # Keep the rules' conjuncts at the root, where time bounds narrow the scan.
        return {"AND": [*parts[0]["AND"], *parts[1:]]}
    return {"AND": parts}


def _needs_day(rules: Sequence[Sequence[str]]) -> bool:
    """Whether a rule holds a time of day alone (reading the log's first day costs an event read)."""
    return any(re.match(r"\s*\d{1,2}:", str(rule[2])) for rule in rules)


def parse_fields(text: str) -> list[str]:
    """--fields: names separated by commas; names keep inner spaces ("thread id")."""
    fields = [name.strip() for name in text.split(",")]
    if not fields or any(not name for name in fields):
        raise CliError(f"Invalid field list: {text!r} (give names separated by commas)", EXIT_USAGE)
    return fields


def with_valid_names(message: str, fields: Sequence[str] = FILTER_FIELDS) -> str:
    """The module's "Unknown field"/"Unknown operator" message followed by the valid names."""
    if message.startswith("Unknown field:"):
        return f"{message} (fields: {', '.join(fields)})"
    if message.startswith("Unknown operator:"):
        return f"{message} (operators: {', '.join(OPERATORS)})"
    return message
