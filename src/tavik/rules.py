"""Filter rules in the capture tool's terms, compiled to the module's filter trees.

A rule is (field, relation, value) with an action, Include or Exclude::

    rules = [
        tavik.Rule("path", "begins with", "C:\\Users"),
        tavik.Rule("result", "is not", "SUCCESS"),
        tavik.Rule("process_name", "is", "svchost.exe", "exclude"),
    ]
    tree = tavik.rules_to_tree(rules, tz=3600)
    reader.filter_events(tree, 3600)

Relations: "is", "is not", "less than", "more than", "begins with",
"ends with", "contains", "excludes" and "regex", plus the operators "==",
"!=", "<", ">", "<=" and ">=". Texts are compared case-insensitively (the
module matches every pattern that way); numbers, times and flags are
compared as values.

Rules combine as the capture tool combines them: Include rules on the same
field are OR-ed, rules on different fields are AND-ed, and every Exclude rule
removes what it matches. Bounds on one field (less than, more than, <=, >=)
form one range: they are AND-ed with each other, so two time bounds select
the events between them.
"""

from __future__ import annotations

import calendar
import re
from dataclasses import dataclass
from datetime import date
from typing import Any, Iterable, Sequence, Union

__all__ = [
    "RELATIONS",
    "Rule",
    "as_filter_tree",
    "canonical_field",
    "duration_text",
    "field_kind",
    "parse_time",
    "rules_to_tree",
    "with_module_times",
]

RELATIONS = (
    "is",
    "is not",
    "less than",
    "more than",
    "begins with",
    "ends with",
    "contains",
    "excludes",
    "regex",
    "==",
    "!=",
    "<",
    ">",
    "<=",
    ">=",
)
"""Every relation a rule accepts (names in any letter case; "_" may replace the blank)."""

# Other spellings of the relations above; the module's own operator names are here
# so that filters written for it keep working.
_RELATION_ALIASES = {
    "is": "is",
    "==": "is",
    "=": "is",
    "equals": "is",
    "is not": "is not",
    "!=": "is not",
    "not equals": "is not",
    "less than": "less than",
    "<": "less than",
    "more than": "more than",
    "greater than": "more than",
    ">": "more than",
    "<=": "<=",
    "le": "<=",
    "less equal": "<=",
    ">=": ">=",
    "ge": ">=",
    "more equal": ">=",
    "begins with": "begins with",
    "ends with": "ends with",
    "contains": "contains",
    "excludes": "excludes",
    "regex": "regex",
}

TEXT, NUMBER, TIME, FLAG = "text", "number", "time", "flag"

# Kind of every filterable field, by canonical name.
_KINDS = {
    "event_index": NUMBER,
    "event_class": NUMBER,
    "operation": TEXT,
    "duration": NUMBER,
    "timestamp": TIME,
    "result": TEXT,
    "tid": NUMBER,
    "process_index": NUMBER,
    "process_name": TEXT,
    "pid": NUMBER,
    "parent_pid": NUMBER,
    "image_path": TEXT,
    "command_line": TEXT,
    "user": TEXT,
    "company": TEXT,
    "version": TEXT,
    "description": TEXT,
    "integrity": TEXT,
    "session": NUMBER,
    "authentication_id": NUMBER,
    "virtualized": FLAG,
    "is_64_bit": FLAG,
    "path": TEXT,
    "category": TEXT,
    "detail": TEXT,
    "detail_text": TEXT,
}

# The module's field names and aliases (matched after trimming and lower-casing).
_ALIASES = {
    "event class": "event_class",
    "eventclass": "event_class",
    "date_filetime": "timestamp",
    "date": "timestamp",
    "time": "timestamp",
    "datetime": "timestamp",
    "date and time": "timestamp",
    "date_and_time": "timestamp",
    "thread_id": "tid",
    "thread id": "tid",
    "processname": "process_name",
    "process name": "process_name",
    "process_id": "pid",
    "parent pid": "parent_pid",
    "parentpid": "parent_pid",
    "imagepath": "image_path",
    "image path": "image_path",
    "commandline": "command_line",
    "command line": "command_line",
    "authenticationid": "authentication_id",
    "authentication id": "authentication_id",
    "is_process_64bit": "is_64_bit",
    "architecture": "is_64_bit",
    "details": "detail",
    "detail text": "detail_text",
    "process_index": "process_index",
    "stacktrace": "stacktrace",
    "stack trace": "stacktrace",
}

# Rules test what is shown: the detail as its display text ("Desired Access: All Access",
# in the reader's locale), not the JSON text a module tree's "detail" searches.
_SHOWN = {"detail": "detail_text"}

_TEXT_RELATIONS = ("is", "is not", "begins with", "ends with", "contains", "excludes", "regex")
_VALUE_RELATIONS = ("is", "is not", "less than", "more than", "<=", ">=")
_BOUNDS = ("less than", "more than", "<=", ">=")

# The characters that have a meaning in the module's patterns (ECMAScript grammar).
_SPECIAL = frozenset("$()*+.?[\\]^{|}")

_TICKS_PER_SECOND = 10_000_000
_UNIX_EPOCH_TICKS = 116444736000000000


@dataclass(frozen=True)
class Rule:
    """One filter rule: `field` `relation` `value`, to "include" or "exclude"."""

    field: str
    relation: str
    value: Any
    action: str = "include"


RuleLike = Union[Rule, Sequence[Any]]


def canonical_field(name: str) -> str:
    """The module's canonical name of a field name or alias ("Process Name" -> "process_name").

    Raises ValueError "Unknown field: 'name'" for a name the module does not know.
    """
    key = str(name).strip(" \t\r\n").lower()
    if key in _KINDS:
        return key
    if key in _ALIASES:
        return _ALIASES[key]
    raise ValueError(f"Unknown field: '{name}'")


def field_kind(name: str) -> str:
    """"text", "number", "time" or "flag" for a filterable field; ValueError otherwise."""
    canonical = canonical_field(name)
    if canonical not in _KINDS:
        raise ValueError(f"Field '{name}' is not filterable")
    return _KINDS[canonical]


def _relation(text: str) -> str:
    key = " ".join(str(text).replace("_", " ").split()).lower()
    if key not in _RELATION_ALIASES:
        raise ValueError(f"Unknown relation: '{text}' (valid: {', '.join(RELATIONS)})")
    return _RELATION_ALIASES[key]


def _escape(text: str) -> str:
    return "".join("\\" + c if c in _SPECIAL else c for c in text)


# -- times ---------------------------------------------------------------------

_DATE = r"(?P<y>\d{4})-(?P<mo>\d{1,2})-(?P<d>\d{1,2})"
_CLOCK = r"(?P<h>\d{1,2}):(?P<mi>\d{2})(?::(?P<s>\d{2})(?:[.,](?P<f>\d+))?)?(?:\s*(?P<ampm>[AaPp][Mm]))?"
_ZONE = r"(?:\s*(?P<z>[Zz]|(?P<zs>[+-])(?P<zh>\d{2}):?(?P<zm>\d{2})))?"
_FULL = re.compile(rf"{_DATE}(?:[T ]\s*{_CLOCK})?{_ZONE}")
_TIME_OF_DAY = re.compile(rf"{_CLOCK}{_ZONE}")


def parse_time(text: str, *, tz: int = 0, day: date | None = None) -> int:
    """The FILETIME of a time as a person types it.

    Accepted: "2024-07-10T10:45:30.1234567", "2024-07-10 10:45", "2024-07-10"
    (midnight), "18:11:37.48" or "6:11:37 PM" (on `day`), each optionally
    followed by "Z" or an offset "+02:00" / "-0500". Without a zone the time
    is read in `tz` (seconds east of UTC). Raises ValueError for anything else.
    """
    value = str(text).strip()
    m = _FULL.fullmatch(value)
    if m:
        year, month, mday = int(m["y"]), int(m["mo"]), int(m["d"])
    else:
        m = _TIME_OF_DAY.fullmatch(value)
        if not m:
            raise ValueError(f"Invalid timestamp: '{text}'")
        if day is None:
            raise ValueError(f"Invalid timestamp: '{text}' (a time of day alone needs the log's first day)")
        year, month, mday = day.year, day.month, day.day
    hour = int(m["h"] or 0)
    minute = int(m["mi"] or 0)
    second = int(m["s"] or 0)
    if m["ampm"]:
        if not 1 <= hour <= 12:
            raise ValueError(f"Invalid timestamp: '{text}'")
        hour = hour % 12 + (12 if m["ampm"].lower() == "pm" else 0)
    try:
        date(year, month, mday)
    except ValueError:
        raise ValueError(f"Invalid timestamp: '{text}'") from None
    if hour > 23 or minute > 59 or second > 59:
        raise ValueError(f"Invalid timestamp: '{text}'")
    fraction = int(((m["f"] or "") + "0000000")[:7])
    if m["z"] is None:
        offset = tz
    elif m["z"] in "Zz":
        offset = 0
    else:
        zh, zm = int(m["zh"]), int(m["zm"])
        if zh > 23 or zm > 59:
            raise ValueError(f"Invalid timestamp: '{text}'")
        offset = (zh * 3600 + zm * 60) * (-1 if m["zs"] == "-" else 1)
    seconds = calendar.timegm((year, month, mday, hour, minute, second)) - offset
    ticks = seconds * _TICKS_PER_SECOND + fraction + _UNIX_EPOCH_TICKS
    if ticks <= 0:
        raise ValueError(f"Invalid timestamp: '{text}' (before 1601)")
    return ticks


def _time_text(filetime: int, tz: int) -> str:
    """`filetime` written as the module reads it in zone `tz` (no zone suffix)."""
    seconds, ticks = divmod(filetime - _UNIX_EPOCH_TICKS + tz * _TICKS_PER_SECOND, _TICKS_PER_SECOND)
    days, rest = divmod(seconds, 86400)
    d = date.fromordinal(date(1970, 1, 1).toordinal() + days)
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}T{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}.{ticks:07d}"


def duration_text(ns: int) -> str:
    """A duration of `ns` nanoseconds as events show durations: seconds with seven decimals ("0.0000120").

    The digits are those of the log's 100 ns ticks (finer parts are dropped);
    a negative duration (a difference computed in SQL) has a leading "-".
    """
    sign = "-" if ns < 0 else ""
    seconds, rest = divmod(abs(int(ns)), 1_000_000_000)
    return f"{sign}{seconds}.{rest // 100:07d}"


# -- rules to trees ------------------------------------------------------------


def _as_rule(rule: RuleLike) -> Rule:
    if isinstance(rule, Rule):
        return rule
    items = list(rule)
    if len(items) not in (3, 4):
        raise ValueError(f"A rule is (field, relation, value[, action]), got {len(items)} items")
    return Rule(*items)


def _leaf(field: str, kind: str, relation: str, value: Any, *, tz: int, day: date | None, shown: str) -> Any:
    """The module's tree for one rule (`shown` is the relation as the caller wrote it)."""
    if kind == TEXT:
        if relation not in _TEXT_RELATIONS:
            raise ValueError(
                f"Relation '{shown}' does not apply to the text field '{field}' "
                f"(valid: {', '.join(_TEXT_RELATIONS)})"
            )
        text = value if isinstance(value, str) else str(value)
        if relation == "regex":
            return [field, "regex", text]
        escaped = _escape(text)
        pattern = {
            "is": f"^{escaped}$",
            "is not": f"^{escaped}$",
            "begins with": f"^{escaped}",
            "ends with": f"{escaped}$",
            "contains": escaped,
            "excludes": escaped,
        }[relation]
        leaf = [field, "regex", pattern]
        return {"NOT": leaf} if relation in ("is not", "excludes") else leaf
    if relation not in _VALUE_RELATIONS:
        raise ValueError(
            f"Relation '{shown}' does not apply to the {kind} field '{field}' (valid: {', '.join(_VALUE_RELATIONS)})"
        )
    if kind == TIME and isinstance(value, str):
        try:
            filetime = parse_time(value, tz=tz, day=day)
        except ValueError:
            stripped = value.strip()
            ours = _FULL.fullmatch(stripped) or _TIME_OF_DAY.fullmatch(stripped)
            if ours or not any(c.isdigit() for c in value) or ":" not in value:
                raise
            filetime = None  # another layout: the module reads it by its own rule
        if filetime is not None:
            # Strict bounds move by one tick (times are whole 100 ns ticks).
            operator, bound = {
                "is": ("==", filetime),
                "is not": ("!=", filetime),
                "<=": ("<=", filetime),
                ">=": (">=", filetime),
                "less than": ("<=", filetime - 1),
                "more than": (">=", filetime + 1),
            }[relation]
            return [field, operator, _time_text(bound, tz)]
    operator = {"is": "==", "is not": "!=", "<=": "<=", ">=": ">=", "less than": ">=", "more than": "<="}[relation]
    if relation in ("less than", "more than"):
        # The module has no strict comparison; "less than v" is "not at least v".
        return {"NOT": [field, operator, value]}
    return [field, operator, value]


def _any(trees: list[Any]) -> Any:
    return trees[0] if len(trees) == 1 else {"OR": trees}


def rules_to_tree(rules: Iterable[RuleLike], *, tz: int = 0, log: Any = None, day: date | None = None) -> Any:
    """The module's filter tree for a list of rules; None when there are none.

    Each rule is a `Rule` or a tuple (field, relation, value[, action]) with
    action "include" (the default) or "exclude". `tz` is the offset (seconds
    east of UTC) the tree will be used with: times without a zone are read in
    it, times with "Z" or "+HH:MM" are converted to it. A time of day alone
    ("18:11:37.48") falls on `day`, or on the first day of `log` in `tz`.

    Raises ValueError for an unknown field, relation or action, a relation
    that does not apply to the field's kind, or a time that cannot be read.
    """
    parsed = [_as_rule(r) for r in rules]
    if day is None and log is not None and any(_time_of_day_alone(rule) for rule in parsed):
        day = first_day(log, tz)
    includes: dict[str, tuple[list[Any], list[Any]]] = {}
    excludes: list[Any] = []
    for rule in parsed:
        field = canonical_field(rule.field)
        kind = field_kind(rule.field)
        field = _SHOWN.get(field, field)
        relation = _relation(rule.relation)
        action = str(rule.action).strip().lower()
        if action not in ("include", "exclude"):
            raise ValueError(f"Unknown action: '{rule.action}' (valid: include, exclude)")
        leaf = _leaf(field, kind, relation, rule.value, tz=tz, day=day, shown=str(rule.relation))
        if action == "exclude":
            excludes.append(leaf)
        else:
            alternatives, bounds = includes.setdefault(field, ([], []))
            (bounds if relation in _BOUNDS else alternatives).append(leaf)
    conjuncts: list[Any] = []
    for alternatives, bounds in includes.values():
        if not alternatives:
            conjuncts.extend(bounds)  # at the root, where the module narrows its scan by time bounds
            continue
        if bounds:
            alternatives = [*alternatives, bounds[0] if len(bounds) == 1 else {"AND": bounds}]
        conjuncts.append(_any(alternatives))
    if excludes:
        conjuncts.append({"NOT": _any(excludes)})
    if not conjuncts:
        return None
    return conjuncts[0] if len(conjuncts) == 1 else {"AND": conjuncts}


def _time_of_day_alone(rule: Rule) -> bool:
    """Whether a rule on the time holds a time of day without a date (reading the log's first day costs a read)."""
    try:
        is_time = canonical_field(rule.field) == "timestamp"
    except ValueError:
        return False
    return is_time and isinstance(rule.value, str) and _TIME_OF_DAY.fullmatch(rule.value.strip()) is not None


def first_day(log: Any, tz: int = 0) -> date | None:
    """The date of the log's first readable event in zone `tz`; None for an empty log."""
    from _tavik_core import TavikError

    for index in range(min(log.event_count, 64)):
        try:
            [event] = log.read_events_batch([index], ["timestamp"], tz)
            text = event["timestamp"]
            return date(int(text[0:4]), int(text[5:7]), int(text[8:10]))
        except (TavikError, ValueError):  # an event the module cannot read, a time that is no date
            continue
    return None


def with_module_times(tree: Any, tz: int) -> Any:
    """`tree` with every timestamp value that carries a zone ("Z", "+02:00") or
    lacks seconds rewritten as the module reads it in zone `tz`.

    The module reads a timestamp text in the offset it is called with and
    ignores a zone written after it; this makes the zone count. Other
    values, and texts this package cannot read, are left for the module.
    The tree is copied only where something changes.

    The walk keeps its own stack rather than recursing, so a tree nested as
    deeply as the module takes, or deeper (which the module then refuses
    with its FilterError), costs no RecursionError; a branch that contains
    itself is left as it is.
    """
    done: dict[int, Any] = {}  # id of a node -> the node with module times
    entered: set[int] = set()
    stack = [tree]
    while stack:
        node = stack[-1]
        if id(node) in done:
            stack.pop()
            continue
        children = _branch_children(node)
        if children is None:
            done[id(node)] = _leaf_with_module_time(node, tz)
            stack.pop()
        elif id(node) not in entered:
            entered.add(id(node))
            stack.extend(child for child in children if id(child) not in entered)
        else:
            stack.pop()
            new = [done.get(id(child), child) for child in children]
            if all(n is old for n, old in zip(new, children)):
                done[id(node)] = node
            else:
                [(key, value)] = node.items()
                done[id(node)] = {key: new if value is children else new[0]}
    return done[id(tree)]


def _branch_children(node: Any) -> list[Any] | None:
    """The children of an AND/OR list or of a NOT; None for a leaf (or anything else)."""
    if isinstance(node, dict) and len(node) == 1:
        [(key, value)] = node.items()
        if str(key).upper() != "NOT" and isinstance(value, list):
            return value
        return [value]
    return None


def _leaf_with_module_time(tree: Any, tz: int) -> Any:
    if isinstance(tree, (list, tuple)) and len(tree) == 3 and isinstance(tree[0], str) and isinstance(tree[2], str):
        try:
            is_time = canonical_field(tree[0]) == "timestamp"
        except ValueError:
            return tree  # the module reports the unknown field
        text = tree[2].strip()
        m = _FULL.fullmatch(text)
        if is_time and m and (m["z"] is not None or m["s"] is None):
            try:
                return [tree[0], tree[1], _time_text(parse_time(text, tz=tz), tz)]
            except ValueError:
                return tree
    return tree


# -- every filter form ---------------------------------------------------------

# The module's comparison operators and their other names (matched after trimming and lower-casing).
_MODULE_COMPARISONS = frozenset(
    {"==", "is", "equals", "!=", "is_not", "not_equals", "<=", "le", "less_equal", ">=", "ge", "more_equal"})


def _module_takes(field: str, operator: Any) -> bool:
    """Whether the module compares `field` with `operator` itself (a regex on a text, a comparison otherwise).

    An unknown or unfilterable field counts as taken, so the module's own
    message reports it.
    """
    try:
        kind = field_kind(field)
    except ValueError:
        return True
    name = str(operator).strip(" \t\r\n").lower()
    return name == "regex" if kind == TEXT else name in _MODULE_COMPARISONS


def _is_relation(text: Any) -> bool:
    try:
        _relation(text)
    except ValueError:
        return False
    return True


def _is_rule_list(node: Any) -> bool:
    """A non-empty list of rules: each a `Rule` or a (field, relation, value[, action]) sequence."""
    return isinstance(node, (list, tuple)) and bool(node) and all(
        isinstance(item, Rule) or (isinstance(item, (list, tuple)) and bool(item) and isinstance(item[0], str))
        for item in node)


def _map_leaves(tree: Any, convert: Any) -> Any:
    """`tree` with `convert` applied to each leaf (whatever is not an AND/OR/NOT branch).

    Copied only where something changed. The walk keeps its own stack, so a
    tree of any depth reaches the module, which refuses one that is too deep
    with its own message.
    """

    def branch(node: Any) -> tuple[Any, list[Any], bool] | None:
        if isinstance(node, dict) and len(node) == 1:
            [(key, value)] = node.items()
            if str(key).upper() == "NOT":
                return key, [value], False
            if isinstance(value, list):
                return key, value, True
        return None

    done: list[Any] = []
    pending: list[tuple[Any, bool]] = [(tree, False)]
    while pending:
        node, expanded = pending.pop()
        parts = branch(node)
        if parts is None:
            done.append(convert(node))
            continue
        key, children, is_list = parts
        if not expanded:
            pending.append((node, True))
            pending.extend((child, False) for child in reversed(children))
            continue
        new = done[len(done) - len(children):]
        del done[len(done) - len(children):]
        if all(a is b for a, b in zip(new, children)):
            done.append(node)
        else:
            done.append({key: new if is_list else new[0]})
    return done[0]


def as_filter_tree(where: Any, *, tz: int = 0, log: Any = None) -> Any:
    """The module's filter tree for any filter the package takes; None when it selects every event.

    `where` is one of:

    - None, or an empty list: no filter;
    - a module tree: {"AND": [...]}, {"OR": [...]}, {"NOT": x} and
      [field, operator, value] leaves, as `filter_events` takes it;
    - a rule in the capture tool's terms: a `Rule`, or a tuple or list
      (field, relation, value[, action]) such as ("process_name", "is", "x");
    - a list of rules, combined as `rules_to_tree` combines them.

    A rule may also stand wherever a tree has a leaf. A three-item leaf whose
    operator the module takes for its field (a regex on a text, "==",
    "<=", ... otherwise) stays as the module reads it; one with another
    relation ("is" on a text, "begins with", "less than", ...) is read as an
    Include rule. Times are read in `tz`; one with a zone is converted to it
    (see `with_module_times`); a time of day alone falls on the first day of
    `log`.

    Raises ValueError for a rule `rules_to_tree` refuses; errors in the
    module's own leaves are left for the module to report.
    """
    if where is None or (isinstance(where, (list, tuple)) and not where):
        return None

    def convert(node: Any) -> Any:
        if isinstance(node, Rule):
            return rules_to_tree([node], tz=tz, log=log)
        if isinstance(node, (list, tuple)) and node and isinstance(node[0], str):
            if len(node) == 4 or (len(node) == 3 and not _module_takes(node[0], node[1]) and _is_relation(node[1])):
                return rules_to_tree([node], tz=tz, log=log)
            return with_module_times(node, tz)
        if _is_rule_list(node):
            return rules_to_tree(node, tz=tz, log=log)
        return node

    return _map_leaves(where, convert)
