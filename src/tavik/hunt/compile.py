"""A rule's condition compiled twice: to a module filter tree for the native pass, and to an exact matcher.

The tree holds, for its category, at least every event on which the rule can
hold (it tests exactly what the module can test on the event itself and
leaves out, or loosens to a literal part, what it cannot). The matcher checks
the Sigma fields projected from an event (`tavik.hunt.mapping.project`).
Both run their patterns in the module's pattern engine: the matcher through
`_tavik_core.Pattern`, under the engine's match limit, with the pattern text
the tree gives the module where a field maps onto a module field, so the two
agree on every text.

The matcher answers True, False, or None when a search reached the match
limit and the answer depends on it (three-valued: `x or None` is None unless
x is True, `x and None` is None unless x is False).
"""

from __future__ import annotations

import functools
import ipaddress
import json
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from .convert import KEYWORDS, LOGSOURCE, MAX_DEPTH, NO_MAPPING, PATTERN, ParsedRule, Skip, metadata
from .mapping import CATEGORIES, OPERATION_FIELDS

__all__ = ["HuntRule", "compile_parsed", "exact_condition", "matcher", "regex_pattern", "shortened", "string_pattern",
           "tree_patterns", "unsupported_logsource"]

# Module filter leaves that hold or fail for every event.
TRUE: list[Any] = ["event_index", ">=", 0]
FALSE: list[Any] = ["event_index", "<=", -1]

Matcher = Callable[[dict[str, Any]], "bool | None"]
ValueTest = Callable[[Any], "bool | None"]


@dataclass
class HuntRule:
    """One loaded rule: its metadata, category, native tree, the fields it names that logs cannot hold, and its
    condition (see `tavik.hunt.convert`), from which the exact matcher is built on first use."""

    title: str
    id: str
    level: str
    all_tags: list[str]
    category: str
    source: str
    tree: Any
    missing_fields: list[str]
    condition_text: str  # the condition as JSON text, as the cache keeps it
    # The tree tests the condition exactly: an event of the category that the tree selects is a hit (see
    # `exact_condition`).
    exact: bool = False
    _condition: Any = field(default=None, repr=False, compare=False)
    _matcher: Matcher | None = field(default=None, repr=False, compare=False)

    @property
    def tags(self) -> list[str]:
        """The ATT&CK tags."""
        return [t for t in self.all_tags if t.startswith("attack.")]

    @property
    def condition(self) -> Any:
        """The condition (see `tavik.hunt.convert`); ValueError when its text does not hold one."""
        if self._condition is None:
            try:
                condition = json.loads(self.condition_text)
            except (ValueError, RecursionError):
                condition = None
            if not valid_condition(condition, 0):
                raise ValueError(f"rule {self.title!r}: its compiled condition is damaged")
            self._condition = condition
        return self._condition

    @property
    def field_names(self) -> tuple[str, ...]:
        """The fields the condition reads, the only ones its matcher's answer depends on."""
        names = set()
        stack = [self.condition]
        while stack:
            node = stack.pop()
            if node[0] == "eq":
                names.add(node[1])
            elif node[0] == "not":
                stack.append(node[1])
            else:
                stack.extend(node[1])
        return tuple(sorted(names))

    @property
    def matcher(self) -> Matcher:
        """The exact matcher; ValueError for a damaged condition, PatternError when the engine refuses a
        pattern."""
        if self._matcher is None:
            self._matcher = matcher(self.condition)
        return self._matcher


def unsupported_logsource(product: str, category: str, service: str = "") -> Skip | None:
    """Why the hunt does not take rules of this log source, or None when it does."""
    if product != "windows":
        return Skip(LOGSOURCE, f"product {product or '(none)'} is not windows")
    if category not in CATEGORIES:
        return Skip(LOGSOURCE, f"unsupported category {category or '(none)'}" + (f", service {service}" if service
                                                                                  else ""))
    return None


def compile_parsed(parsed: ParsedRule, source: str = "") -> HuntRule:
    """The rule for its category; Skip when the hunt cannot run it (its log source, a keyword detection, only
    fields the logs lack, a regular expression the module's engine refuses, invalid metadata). The patterns
    of value lists and the matcher are compiled when the rule first meets a candidate event."""
    skip = unsupported_logsource(parsed.product, parsed.category, parsed.service)
    if skip is not None:
        raise skip
    category = CATEGORIES[parsed.category]
    missing: list[str] = []
    _check_supported(parsed.condition, category.fields, missing)
    if _truth(parsed.condition, category.fields) is False:
        raise Skip(NO_MAPPING, "not applicable: its condition can only hold through fields these logs do not have ("
                   + ", ".join(sorted(set(missing))) + ")")
    native = _native(parsed.condition, category.fields, positive=True)
    tree = category.tree if native is TRUE else {"AND": [category.tree, native]}
    metadata(parsed)
    return HuntRule(parsed.title, parsed.id, parsed.level, parsed.tags, parsed.category, source, tree,
                    sorted(set(missing)), json.dumps(parsed.condition, separators=(",", ":"), ensure_ascii=False),
                    exact_condition(parsed.condition, category.fields), parsed.condition)


def tree_patterns(tree: Any) -> list[str]:
    """The pattern of every regex leaf of a module filter tree."""
    out = []
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            for children in node.values():
                # A NOT holds its one child, which may be a leaf, itself a list.
                leaf = isinstance(children, list) and bool(children) and isinstance(children[0], str)
                stack.extend(children if isinstance(children, list) and not leaf else [children])
        elif isinstance(node, list) and len(node) == 3 and node[1] == "regex":
            out.append(node[2])
    return out


def shortened(message: str, limit: int = 300) -> str:
    """A message that quotes a long pattern, its middle elided."""
    return message if len(message) <= limit else message[: limit // 2] + " ... " + message[-limit // 2:]


_VALUE_SHAPES: dict[str, tuple[Any, ...]] = {
    "str": (list, bool), "re": (str, str), "num": ((int, float),), "bool": (bool,), "null": (),
    "exists": (bool,), "cidr": (str,), "cmp": (str, (int, float)),
}


def valid_condition(node: Any, depth: int) -> bool:
    """Whether a condition (read back from a cache) has the shape `tavik.hunt.convert` gives."""
    if not isinstance(node, list) or not node or depth > 8 * MAX_DEPTH:
        return False
    kind = node[0]
    if kind in ("and", "or"):
        return len(node) == 2 and isinstance(node[1], list) and all(valid_condition(c, depth + 1) for c in node[1])
    if kind == "not":
        return len(node) == 2 and valid_condition(node[1], depth + 1)
    if kind != "eq" or len(node) != 3 or not isinstance(node[1], str) or not isinstance(node[2], list):
        return False
    value = node[2]
    shape = _VALUE_SHAPES.get(value[0]) if value and isinstance(value[0], str) else None
    if shape is None or len(value) != 1 + len(shape) or not all(isinstance(v, t) for v, t in zip(value[1:], shape)):
        return False
    if value[0] == "str":
        return all(isinstance(p, str) or (type(p) is int and p in (0, 1)) for p in value[1])
    if value[0] == "cmp":
        return value[1] in ("lt", "lte", "gt", "gte")
    if value[0] == "cidr":
        try:
            ipaddress.ip_network(value[1], strict=False)
        except ValueError:
            return False
    return True


# -- what the logs can hold -----------------------------------------------------------------


def _check_supported(condition: Any, fields: dict[str, str | None], missing: list[str]) -> None:
    """Skip for a keyword detection or a regular expression the module's engine refuses (Sigma strings become
    patterns of escaped literals, which it always takes); the fields the logs lack go to `missing`."""
    from _tavik_core import Pattern, PatternError

    stack = [condition]
    while stack:
        node = stack.pop()
        kind = node[0]
        if kind == "eq":
            if node[1] not in fields:
                missing.append(node[1])
            if node[2][0] == "re":
                try:
                    Pattern(regex_pattern(node[2][1], node[2][2]))
                except PatternError as exc:
                    raise Skip(PATTERN, f"pattern refused: {shortened(str(exc))}") from None
        elif kind in ("and", "or"):
            stack.extend(node[1])
        elif kind == "not":
            stack.append(node[1])
        else:
            raise Skip(KEYWORDS, "unsupported detection: keywords without a field")


def _truth(node: Any, fields: dict[str, str | None]) -> bool | None:
    """False when the node cannot hold with fields the logs lack taken as never matching, True when it always holds
    that way, None otherwise."""
    kind = node[0]
    if kind == "eq":
        if node[1] in fields:
            return None
        value = node[2]
        if value[0] == "null":
            return True
        if value[0] == "exists":
            return not value[1]
        return False
    if kind == "not":
        t = _truth(node[1], fields)
        return None if t is None else not t
    parts = [_truth(c, fields) for c in node[1]]
    if kind == "and":
        return False if False in parts else (True if all(p is True for p in parts) else None)
    return True if True in parts else (False if all(p is False for p in parts) else None)


# -- patterns ---------------------------------------------------------------------------------

_PCRE_ESCAPES = str.maketrans({c: "\\" + c for c in "\\^$.|?*+()[]{}/"})
UCP = "(*UCP)"


def pcre_literal(text: str) -> str:
    return text.translate(_PCRE_ESCAPES)


def string_pattern(parts: list[Any], cased: bool = False) -> str:
    """The module pattern of a Sigma string: wildcards as patterns, the rest literal, anchored unless a wildcard
    leads or trails; case-sensitive when `cased`."""
    lead = bool(parts) and parts[0] == 0
    trail = bool(parts) and parts[-1] == 0
    if lead:
        parts = parts[1:]
    if trail and parts:
        parts = parts[:-1]
    out = []
    for p in parts:
        if isinstance(p, str):
            out.append(pcre_literal(p))
        elif p == 0:
            out.append(r"[\s\S]*")
        else:
            out.append(r"[\s\S]")
    return ("(?-i)" if cased else "") + ("" if lead else "^") + "".join(out) + ("" if trail else "$")


def regex_pattern(text: str, flags: str) -> str:
    """The module pattern of a Sigma regular expression: \\w, \\d, \\s and \\b by Unicode properties, case-sensitive
    unless flagged i, with the m and s flags."""
    return (UCP + ("" if "i" in flags else "(?-i)") + ("(?m)" if "m" in flags else "")
            + ("(?s)" if "s" in flags else "") + text)


def _one_regex(patterns: list[str]) -> str:
    """Several patterns as one alternation; a (*UCP) of any of them leads the whole."""
    ucp = any(p.startswith(UCP) for p in patterns)
    bodies = [p[len(UCP):] if p.startswith(UCP) else p for p in patterns]
    return (UCP if ucp else "") + "|".join(f"(?:{b})" for b in bodies)


# Pattern text per alternation at most: the module's pattern engine refuses
# patterns whose compiled form is too large, so long value lists become an OR
# of several alternations.
_MAX_ALTERNATION = 8192


def _chunks(patterns: list[str]) -> list[list[str]]:
    chunks: list[list[str]] = [[]]
    size = 0
    for p in patterns:
        if chunks[-1] and size + len(p) + 5 > _MAX_ALTERNATION:
            chunks.append([])
            size = 0
        chunks[-1].append(p)
        size += len(p) + 5
    return chunks


# -- the native tree ------------------------------------------------------------------------------


def _native(node: Any, fields: dict[str, str | None], positive: bool) -> Any:
    """Module tree that holds on at least every event where the node holds (when `positive`), or on at most those
    events (under an odd number of negations)."""
    kind = node[0]
    if kind == "not":
        inner = _native(node[1], fields, not positive)
        if inner is TRUE:
            return FALSE
        if inner is FALSE:
            return TRUE
        return {"NOT": inner}
    if kind in ("and", "or"):
        parts = [_native(c, fields, positive) for c in node[1]]
        if kind == "and":
            if any(p is FALSE for p in parts):
                return FALSE
            parts = [p for p in parts if p is not TRUE]
            return TRUE if not parts else parts[0] if len(parts) == 1 else {"AND": parts}
        if any(p is TRUE for p in parts):
            return TRUE
        parts = [p for p in parts if p is not FALSE]
        return FALSE if not parts else parts[0] if len(parts) == 1 else _one_pattern(parts)
    return _native_leaf(node[1], node[2], fields, positive)


# Sigma fields read from the detail, by the detail member that holds them (the projection takes each as the
# display text shows it).
_DETAIL_KEYS = {"CommandLine": "Command line", "Details": "Data"}


def _native_leaf(name: str, value: list[Any], fields: dict[str, str | None], positive: bool) -> Any:
    unknown = TRUE if positive else FALSE
    if name not in fields:
        return TRUE if value[0] == "null" or (value[0] == "exists" and not value[1]) else FALSE
    module_field = fields[name]
    if module_field is not None:
        leaf = _module_leaf(module_field, value, positive)
        if leaf is not TRUE and leaf is not FALSE and _empty_process_value(module_field, value):
            return {"OR": [leaf, ABSENT_PROCESS]}
        return leaf
    if name in OPERATION_FIELDS:
        operations = _operations_giving(name, value)
        if operations is None:
            return unknown
        if len(operations) == len(OPERATION_FIELDS[name]):
            return TRUE
        leaves = [["operation", "is", op] for op in operations]
        return FALSE if not leaves else leaves[0] if len(leaves) == 1 else {"OR": leaves}
    if not positive:
        return unknown
    kind = value[0]
    if kind == "num" and name in ("DestinationPort", "SourcePort"):
        return _port_leaf(name, str(value[1]))
    if kind != "str" or value[2]:
        return unknown
    parts = value[1]
    # A literal run of the value necessarily appears in a raw text the field is derived from.
    if name == "TargetObject":
        chunk = _literal_chunk(parts, after_backslash=True)
        return ["path", "contains", chunk] if chunk else unknown
    if name in ("DestinationPort", "SourcePort"):
        if len(parts) == 1 and isinstance(parts[0], str):
            return _port_leaf(name, parts[0])
        return unknown
    if name in ("DestinationIp", "SourceIp"):
        chunk = _literal_chunk(parts)
        return ["path", "contains", chunk] if chunk else unknown
    if name in _DETAIL_KEYS:  # a value inside the detail's display text
        # A literal run of the value, which the display text holds unchanged (the scan answers it from its
        # literal index), then after the member's key, so the members before it admit no candidates.
        chunk = _literal_chunk(parts, printable=True)
        if chunk:
            key = pcre_literal(f"{_DETAIL_KEYS[name]}: ")
            return {"AND": [["detail_text", "contains", chunk],
                            ["detail_text", "regex", key + r"[\s\S]*" + pcre_literal(chunk)]]}
    return unknown


# The events of processes the process table does not hold: no process condition of the module holds on them,
# while they show empty process fields (PID 0).
ABSENT_PROCESS: Any = {"NOT": ["pid", ">=", 0]}


def _module_leaf(module_field: str, value: list[Any], positive: bool) -> Any:
    """Module tree of a value on a module field that holds the Sigma field (see `_native`)."""
    unknown = TRUE if positive else FALSE
    kind = value[0]
    if module_field == "pid":
        if kind == "num" and isinstance(value[1], int):
            return ["pid", "==", value[1]]
        if kind == "str" and len(value[1]) == 1 and isinstance(value[1][0], str) and value[1][0].isdigit():
            return ["pid", "==", int(value[1][0])]
        return unknown
    if kind == "str":
        if value[2]:  # cased: the pattern says so
            return [module_field, "regex", string_pattern(value[1], value[2])]
        return _string_leaf(module_field, value[1], positive)
    if kind == "num":
        return [module_field, "is", str(value[1])]
    if kind == "null":  # an empty text, where the projection may have none
        return [module_field, "is", ""]
    if kind == "re":
        return [module_field, "regex", regex_pattern(value[1], value[2])]
    return unknown


def _operations_giving(name: str, value: list[Any]) -> list[str] | None:
    """The operations whose value of a field that follows from the operation (`OPERATION_FIELDS`) the matcher
    accepts, or None when it cannot say."""
    test = _value_test(value)
    operations = []
    for op, shown in OPERATION_FIELDS[name].items():
        answer = test(shown)
        if answer is None:
            return None
        if answer:
            operations.append(op)
    return operations


def _port_leaf(name: str, port: str) -> Any:
    """The path of a network event is "source:port -> destination:port": a port is the digits after a colon."""
    return ["path", "ends with", f":{port}"] if name == "DestinationPort" else ["path", "contains", f":{port} -> "]


# The module's relation of a Sigma string by whether a wildcard leads and trails it.
_RELATION_BY_ENDS = {(False, False): "is", (False, True): "begins with", (True, False): "ends with",
                     (True, True): "contains"}


def _string_leaf(field: str, parts: list[Any], positive: bool) -> Any:
    """Module tree of an uncased Sigma string on a text field: one literal relation when its only wildcards lead or
    trail; otherwise (outside negations) each literal run under the relation its place gives it, all AND-ed, which
    holds wherever the value matches, or (under a negation) the exact pattern."""
    lead = bool(parts) and parts[0] == 0
    trail = bool(parts) and parts[-1] == 0
    inner = parts[1:] if lead else parts
    if trail and inner:
        inner = inner[:-1]
    if all(isinstance(p, str) for p in inner):
        return [field, _RELATION_BY_ENDS[(lead, trail)], "".join(inner)]
    if not positive:
        return [field, "regex", string_pattern(parts)]
    runs: list[str] = [""]
    for p in inner:
        if isinstance(p, str):
            runs[-1] += p
        else:
            runs.append("")
    leaves = []
    for k, run in enumerate(runs):
        first, last = k == 0, k == len(runs) - 1
        if run:
            leaves.append([field, _RELATION_BY_ENDS[(lead or not first, trail or not last)], run])
    return TRUE if not leaves else leaves[0] if len(leaves) == 1 else {"AND": leaves}


def _literal_chunk(parts: list[Any], after_backslash: bool = False, printable: bool = False) -> str | None:
    """The longest literal run of a Sigma string (only what follows its first backslash when asked), or None.

    `printable` keeps to runs of printable ASCII, which the module and the exact matcher compare alike
    whatever their letter case."""
    runs: list[str] = []
    current = ""
    seen = not after_backslash
    for p in parts:
        if not isinstance(p, str):
            if seen:
                runs.append(current)
            current = ""
            continue
        if not seen:
            if "\\" not in p:
                continue
            p = p.split("\\", 1)[1]
            seen = True
        current += p
    if seen:
        runs.append(current)
    if printable:
        runs = [piece for run in runs for piece in re.split(r"[^\x20-\x7e]", run)]
    best = max(runs, key=len) if runs else ""
    return best or None


def _one_pattern(alternatives: list[Any]) -> Any:
    """Pattern leaves on one text field as one alternation (one search instead of one per value); other
    alternatives stay an OR."""
    by_field: dict[str, list[str]] = {}
    rest = []
    for a in alternatives:
        if isinstance(a, list) and a[1] == "regex":
            by_field.setdefault(a[0], []).append(a[2])
        else:
            rest.append(a)
    merged = [[f, "regex", chunk[0] if len(chunk) == 1 else _one_regex(chunk)]
              for f, patterns in by_field.items() for chunk in _chunks(patterns)]
    parts = merged + rest
    return parts[0] if len(parts) == 1 else {"OR": parts}


# -- when the tree is the condition ---------------------------------------------------------------------

_PLAIN_NUMBER = re.compile(r"-?[0-9.]+")


def exact_condition(condition: Any, fields: dict[str, str | None]) -> bool:
    """Whether the condition's native tree (`_native`) holds on exactly the events of the category where the
    matcher holds, so that its candidates need no exact check.

    Conservative: every leaf must name a field the logs lack (the tree answers as the matcher does for no
    value), or test a module field that holds the projected value itself, with the pattern the matcher runs or
    a literal relation (the engine folds both alike), never one that finds an empty text (the projection may
    have no value where the module sees ""). A field only the projection has, a value loosened to its literal
    runs, a number the module compares as text with letters in it, and the other kinds of value are not."""
    stack = [(condition, True)]
    while stack:
        node, positive = stack.pop()
        kind = node[0]
        if kind == "not":
            stack.append((node[1], not positive))
        elif kind in ("and", "or"):
            stack.extend((c, positive) for c in node[1])
        elif not _exact_leaf(node[1], node[2], fields, positive):
            return False
    return True


def _exact_leaf(name: str, value: list[Any], fields: dict[str, str | None], positive: bool) -> bool:
    """Whether `_native_leaf` gives the leaf's own test (see `exact_condition`)."""
    if name not in fields:
        return True
    module_field = fields[name]
    kind = value[0]
    if module_field is None:
        return name in OPERATION_FIELDS and _operations_giving(name, value) is not None
    if module_field == "pid":
        if kind == "num":
            return type(value[1]) is int
        if kind == "str" and len(value[1]) == 1 and isinstance(value[1][0], str):
            text = value[1][0]
            return text.isdigit() and str(int(text)) == text
        return False
    if kind == "num":
        return type(value[1]) in (int, float) and _PLAIN_NUMBER.fullmatch(str(value[1])) is not None
    if kind == "null":
        return True
    if kind == "str":
        parts = value[1]
        if not value[2] and positive:
            inner = parts[1:] if parts and parts[0] == 0 else parts
            if inner and inner[-1] == 0:
                inner = inner[:-1]
            if not all(isinstance(p, str) for p in inner):
                return False  # loosened to its literal runs
        # Only a value of nothing but "*" wildcards and empty texts matches an empty text.
        return not all(p == 0 or p == "" for p in parts)
    if kind == "re":
        return not _finds_empty(regex_pattern(value[1], value[2]))
    return False


@functools.cache
def _process_fields() -> frozenset[str]:
    """The module fields of the acting process, which it answers from the process table."""
    import _tavik_core

    return frozenset(f["name"] for f in _tavik_core.fields() if f["source"] == "process")


def _empty_process_value(module_field: str, value: list[Any]) -> bool:
    """Whether the value holds on what an event of a process the table does not hold shows for a field of the
    acting process (an empty text, PID 0), where no condition of the module on that field holds: the tree
    takes those events beside its leaf (ABSENT_PROCESS)."""
    if module_field not in _process_fields():
        return False
    kind = value[0]
    if module_field == "pid":
        parts = value[1] if kind == "str" else []
        return (kind == "num" and value[1] == 0) or (
            len(parts) == 1 and isinstance(parts[0], str) and parts[0].isdigit() and int(parts[0]) == 0)
    if kind == "null":
        return True
    if kind == "str":
        return all(p == 0 or p == "" for p in value[1])
    if kind == "re":
        return _finds_empty(regex_pattern(value[1], value[2]))
    return False


def _finds_empty(pattern: str) -> bool:
    """Whether the pattern finds an empty text (or cannot tell)."""
    from _tavik_core import Pattern

    return Pattern(pattern).search("") is not False


# -- the exact matcher ------------------------------------------------------------------------------


def _text(value: Any) -> str:
    return str(value).lower() if isinstance(value, bool) else str(value)


def _pattern_test(patterns: list[str]) -> ValueTest:
    """A test of a field value against the patterns (any of them), in the module's engine."""
    from _tavik_core import Pattern

    searches = [Pattern(chunk[0] if len(chunk) == 1 else _one_regex(chunk)).search for chunk in _chunks(patterns)]

    if len(searches) == 1:
        search = searches[0]

        def one(value: Any) -> bool | None:
            if value is None:
                return False
            return search(value if type(value) is str else _text(value))

        return one

    def any_of(value: Any) -> bool | None:
        if value is None:
            return False
        text = value if type(value) is str else _text(value)
        result: bool | None = False
        for s in searches:
            r = s(text)
            if r:
                return True
            if r is None:
                result = None
        return result

    return any_of


def _value_test(v: list[Any]) -> ValueTest:
    """A test of one field value (None: the event has no such value) against one Sigma value."""
    kind = v[0]
    if kind == "exists":
        exists = v[1]
        return lambda value: (value is not None) == exists
    if kind == "null":
        return lambda value: value is None or value == ""
    if kind == "str":
        return _pattern_test([string_pattern(v[1], v[2])])
    if kind == "re":
        return _pattern_test([regex_pattern(v[1], v[2])])
    if kind == "num":
        number = str(v[1])
        return lambda value: value is not None and _text(value) == number
    if kind == "bool":
        flag = str(v[1]).lower()
        return lambda value: value is not None and _text(value) == flag
    if kind == "cidr":
        network = ipaddress.ip_network(v[1], strict=False)

        def in_network(value: Any) -> bool:
            try:
                return value is not None and ipaddress.ip_address(_text(value).strip("[]")) in network
            except ValueError:
                return False

        return in_network
    if kind == "cmp":
        ref = float(v[2])
        compare = {"lt": ref.__gt__, "lte": ref.__ge__, "gt": ref.__lt__, "gte": ref.__le__}[v[1]]

        def compared(value: Any) -> bool:
            try:
                return value is not None and compare(float(_text(value)))
            except ValueError:
                return False

        return compared
    raise ValueError(f"unknown value kind {kind!r}")


def _uncased_string(node: Any) -> bool:
    return node[0] == "eq" and node[2][0] == "str" and not node[2][2]


def _field_test(name: str, test: ValueTest) -> Matcher:
    return lambda fields: test(fields.get(name))


def matcher(node: Any) -> Matcher:
    """The condition as a function of the projected fields: True, False, or None (undecided)."""
    kind = node[0]
    if kind == "eq":
        return _field_test(node[1], _value_test(node[2]))
    if kind == "not":
        inner = matcher(node[1])

        def negated(fields: dict[str, Any]) -> bool | None:
            r = inner(fields)
            return None if r is None else not r

        return negated
    if kind not in ("and", "or"):
        raise ValueError(f"unknown condition node {kind!r}")
    children = list(node[1])
    parts: list[Matcher] = []
    if kind == "or":
        # Case-insensitive strings tested on one field (a value list) become one alternation.
        by_field: dict[str, list[str]] = {}
        for c in children:
            if _uncased_string(c):
                by_field.setdefault(c[1], []).append(string_pattern(c[2][1]))
        for name, patterns in by_field.items():
            if len(patterns) > 1:
                parts.append(_field_test(name, _pattern_test(patterns)))
                children = [c for c in children if not (_uncased_string(c) and c[1] == name)]
    parts += [matcher(c) for c in children]
    if len(parts) == 1:
        return parts[0]
    if kind == "and":
        def all_parts(fields: dict[str, Any]) -> bool | None:
            result: bool | None = True
            for p in parts:
                r = p(fields)
                if r is False:
                    return False
                if r is None:
                    result = None
            return result

        return all_parts

    def any_part(fields: dict[str, Any]) -> bool | None:
        result: bool | None = False
        for p in parts:
            r = p(fields)
            if r:
                return True
            if r is None:
                result = None
        return result

    return any_part
