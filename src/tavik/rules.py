"""Filter rules in the capture tool's terms, compiled to the module's filter trees.

A rule is (field, relation, value) with an action, Include or Exclude::

    rules = [
        tavik.Rule("path", "begins with", "C:\\Users"),
        tavik.Rule("result", "is not", "SUCCESS"),
        tavik.Rule("process_name", "is", "svchost.exe", "exclude"),
    ]
    tree = tavik.rules_to_tree(rules, tz=3600)
    reader.filter_events(tree, 3600)

Relations are the module's operators (`tavik.vocabulary`): "is", "is not",
"less than", "more than", "<=", ">=", "begins with", "ends with",
"contains", "excludes" and "regex", also spelled "==", "!=", "<", ">". Texts
are compared case-insensitively, as Unicode folds case; numbers, times and
flags are compared as values. Each rule reaches the module as one leaf with
its relation, a time as its FILETIME.

Rules combine as the capture tool combines them: Include rules on the same
field are OR-ed, rules on different fields are AND-ed, and every Exclude rule
removes what it matches. Bounds on one field (less than, more than, <=, >=)
form one range: they are AND-ed with each other, so two time bounds select
the events between them.
"""

from __future__ import annotations

from dataclasses import dataclass
from datetime import date
from typing import Any, Iterable, Sequence, Union

from . import vocabulary
from .times import is_time_of_day, is_typed_time, parse_time
from .vocabulary import TEXT, TIME, canonical_field, field_kind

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

# Rules test what is shown: the detail as its display text ("Desired Access: All Access",
# in the reader's locale), not the JSON text a module tree's "detail" searches.
_SHOWN = {"detail": "detail_text"}

_BOUNDS = ("less than", "more than", "<=", ">=")


def __getattr__(name: str) -> Any:
    if name == "RELATIONS":
        # Every relation name a rule accepts: the module's canonical names, then its symbols.
        import _tavik_core

        symbols = [s for op in _tavik_core.operators() for s in op["spellings"][1:] if not s[0].isalpha()]
        return (*vocabulary.relation_names(), *symbols)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@dataclass(frozen=True)
class Rule:
    """One filter rule: `field` `relation` `value`, to "include" or "exclude"."""

    field: str
    relation: str
    value: Any
    action: str = "include"


RuleLike = Union[Rule, Sequence[Any]]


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
    """The module's leaf for one rule (`shown` is the relation as the caller wrote it).

    The relation reaches the module as it is; a time is read here, once, and
    handed over as its FILETIME.
    """
    valid = vocabulary.relations(field)
    if relation not in valid:
        raise ValueError(f"Relation '{shown}' does not apply to the {kind} field '{field}' (valid: {', '.join(valid)})")
    if kind == TEXT:
        return [field, relation, value if isinstance(value, str) else str(value)]
    if kind == TIME and isinstance(value, str):
        try:
            return [field, relation, parse_time(value, tz=tz, day=day)]
        except ValueError:
            if is_typed_time(value) or not any(c.isdigit() for c in value) or ":" not in value:
                raise
            # Another layout ("2024/07/10 10:45:30"): the module reads it by its own rule.
    return [field, relation, value]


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
        relation = vocabulary.relation(rule.relation)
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
    return is_time and isinstance(rule.value, str) and is_time_of_day(rule.value)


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
    """`tree` with every timestamp text this package reads (see `parse_time`) replaced by its FILETIME.

    A time is read once, here, in zone `tz` unless it carries a zone ("Z",
    "+02:00"), and reaches the module as a number. Other values, and texts
    this package cannot read, are left for the module. The tree is copied
    only where something changes (see `_map_leaves`).
    """
    return _map_leaves(tree, lambda node: _leaf_with_module_time(node, tz, lambda: None))


def _leaf_with_module_time(node: Any, tz: int, day: Any) -> Any:
    """A [field, operator, text] leaf on the time with its text read as a FILETIME; any other node as it is.

    `day()` gives the date a time of day alone falls on (None: such a text is left for the module).
    """
    if not (isinstance(node, (list, tuple)) and len(node) == 3 and isinstance(node[0], str)
            and isinstance(node[2], str)):
        return node
    try:
        if canonical_field(node[0]) != "timestamp":
            return node
    except ValueError:
        return node  # the module reports the unknown field
    try:
        return [node[0], node[1], parse_time(node[2], tz=tz, day=day() if is_time_of_day(node[2]) else None)]
    except ValueError:
        return node


# -- every filter form ---------------------------------------------------------


def _is_rule_list(node: Any) -> bool:
    """A non-empty list of rules: each a `Rule` or a (field, relation, value[, action]) sequence."""
    return isinstance(node, (list, tuple)) and bool(node) and all(
        isinstance(item, Rule) or (isinstance(item, (list, tuple)) and bool(item) and isinstance(item[0], str))
        for item in node)


def _branch_children(node: Any) -> list[Any] | None:
    """The children of an AND/OR list or of a NOT; None for a leaf (or anything else)."""
    if isinstance(node, dict) and len(node) == 1:
        [(key, value)] = node.items()
        if str(key).upper() != "NOT" and isinstance(value, list):
            return value
        return [value]
    return None


def _map_leaves(tree: Any, convert: Any) -> Any:
    """`tree` with `convert` applied to each leaf (whatever is not an AND/OR/NOT branch).

    Copied only where something changed. The walk keeps its own stack rather
    than recursing, so a tree nested as deeply as the module takes, or deeper
    (which the module then refuses with its FilterError), costs no
    RecursionError; a branch that contains itself is left as it is, for the
    module to refuse.
    """
    done: dict[int, Any] = {}  # id of a node -> the node converted
    entered: set[int] = set()
    stack = [tree]
    while stack:
        node = stack[-1]
        if id(node) in done:
            stack.pop()
            continue
        children = _branch_children(node)
        if children is None:
            done[id(node)] = convert(node)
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


def as_filter_tree(where: Any, *, tz: int = 0, log: Any = None) -> Any:
    """The module's filter tree for any filter the package takes; None when it selects every event.

    `where` is one of:

    - None, or an empty list: no filter;
    - a module tree: {"AND": [...]}, {"OR": [...]}, {"NOT": x} and
      [field, operator, value] leaves, as `filter_events` takes it;
    - a rule in the capture tool's terms: a `Rule`, or a tuple or list
      (field, relation, value[, action]) such as ("process_name", "is", "x");
    - a list of rules, combined as `rules_to_tree` combines them.

    A rule may also stand wherever a tree has a leaf. A three-item leaf is
    the module's own ("is", "begins with", "less than", "regex", ... as the
    module takes them for its field), with a time text read here as a
    FILETIME: in `tz` unless it carries a zone, a time of day alone on the
    first day of `log` (see `with_module_times`).

    Raises ValueError for a rule `rules_to_tree` refuses; errors in the
    module's own leaves are left for the module to report.
    """
    if where is None or (isinstance(where, (list, tuple)) and not where):
        return None
    days: list[date | None] = []

    def day() -> date | None:  # the log's first day, read once and only when needed
        if not days:
            days.append(first_day(log, tz) if log is not None else None)
        return days[0]

    def convert(node: Any) -> Any:
        if isinstance(node, Rule):
            return rules_to_tree([node], tz=tz, log=log)
        if isinstance(node, (list, tuple)) and node and isinstance(node[0], str):
            if len(node) == 4:
                return rules_to_tree([node], tz=tz, log=log)
            return _leaf_with_module_time(node, tz, day)
        if _is_rule_list(node):
            return rules_to_tree(node, tz=tz, log=log)
        return node

    return _map_leaves(where, convert)
