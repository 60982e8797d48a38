"""Sigma detection rules over logs, all rules in one pass.

Rules are parsed by pySigma (rule model, modifiers, condition trees). Each
rule's condition is compiled twice:

* to a filter tree for the module, which all rules share in one native scan
  (`filter_events_multi`); a rule's tree selects the events of its category
  and tests every condition the module can evaluate on the event itself
  (paths, the acting process's fields). Conditions it cannot evaluate there
  (values only in the detail, case-sensitive or CIDR values, ...) are left
  out of the tree in a way that can only admit more events, never fewer;
* to an exact matcher in Python, run over the few candidate events the scan
  returns, on the Sigma fields projected from each event (`project`).

So a hit is exactly an event whose projection satisfies the rule.
"""

from __future__ import annotations

import ipaddress
import re
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from sigma.collection import SigmaCollection
from sigma.conditions import (ConditionAND, ConditionFieldEqualsValueExpression, ConditionNOT, ConditionOR,
                              ConditionValueExpression)
from sigma.exceptions import SigmaError
from sigma.types import (SigmaBool, SigmaCasedString, SigmaCIDRExpression, SigmaCompareExpression, SigmaExists,
                         SigmaExpansion, SigmaNull, SigmaNumber, SigmaRegularExpression, SigmaRegularExpressionFlag,
                         SigmaString, SpecialChars)

__all__ = [
    "CATEGORIES",
    "HuntRule",
    "RuleStatus",
    "Hit",
    "load_rules",
    "compile_rule",
    "hunt",
    "project",
    "matches",
]

LEVELS = ("informational", "low", "medium", "high", "critical")

# Module filter leaves that hold or fail for every event.
TRUE: list[Any] = ["event_index", ">=", 0]
FALSE: list[Any] = ["event_index", "<=", -1]

# The events of each category: a module filter tree (every one starts with
# an event class, which lets the scan group rules by class) and, where the
# tree cannot say it, an exact check on the projected event.
_SUCCESS = ["result", "is", "SUCCESS"]


def _of(event_class: str, operations: str, *more: Any) -> dict[str, Any]:
    """The events of a class whose operation is one of `operations` (names separated by "|")."""
    names = [["operation", "is", name] for name in operations.split("|")]
    return {"AND": [["event_class", "==", event_class], names[0] if len(names) == 1 else {"OR": names}, *more]}


CATEGORIES: dict[str, Any] = {
    "process_creation": _of("Process", "Process Create"),
    "image_load": _of("Process", "Load Image"),
    "file_event": _of("File System", "CreateFile", _SUCCESS),
    "file_delete": _of("File System", "CreateFile|SetDispositionInformationFile|SetDispositionInformationEx", _SUCCESS),
    "file_rename": _of("File System", "SetRenameInformationFile|SetRenameInformationEx"
                                      "|SetRenameInformationExBypassAccessCheck", _SUCCESS),
    "file_access": _of("File System", "CreateFile", _SUCCESS),
    "registry_add": _of("Registry", "RegCreateKey", _SUCCESS),
    "registry_set": _of("Registry", "RegSetValue", _SUCCESS),
    "registry_delete": _of("Registry", "RegDeleteKey|RegDeleteValue", _SUCCESS),
    "registry_event": _of("Registry", "RegCreateKey|RegSetValue|RegDeleteKey|RegDeleteValue", _SUCCESS),
    "network_connection": _of("Network", "TCP Connect|TCP Accept|UDP Send|UDP Receive"),
}

# Dispositions that create or replace a file.
_CREATING = {"supersede", "create", "openif", "overwrite", "overwriteif"}

# Where each Sigma field comes from, per category: the module field that holds
# it exactly on the event (process fields describe the acting process), or
# None when only the projection has it.
_ACTOR = {"Image": "image_path", "ProcessId": "pid", "User": "user", "IntegrityLevel": "integrity",
          "CommandLine": "command_line"}
_FILE = {**_ACTOR, "TargetFilename": "path"}
_REGISTRY = {**_ACTOR, "TargetObject": None, "EventType": None, "Details": None, "NewName": None}
FIELDS: dict[str, dict[str, str | None]] = {
    "process_creation": {
        "Image": "path", "CommandLine": None, "ProcessId": None, "ParentImage": "image_path",
        "ParentCommandLine": "command_line", "ParentProcessId": "pid", "ParentUser": "user", "User": None,
        "IntegrityLevel": None, "CurrentDirectory": None, "Company": None, "Description": None,
    },
    "image_load": {**_ACTOR, "ImageLoaded": "path"},
    "file_event": _FILE,
    "file_delete": _FILE,
    "file_rename": {**_FILE, "SourceFilename": "path", "TargetFilename": None},
    "file_access": _FILE,
    "registry_add": _REGISTRY,
    "registry_set": _REGISTRY,
    "registry_delete": _REGISTRY,
    "registry_event": _REGISTRY,
    "network_connection": {
        **_ACTOR, "DestinationIp": None, "DestinationPort": None, "DestinationHostname": None,
        "SourceIp": None, "SourcePort": None, "SourceHostname": None, "Initiated": None, "Protocol": None,
    },
}

# Fields the log reads for the projection.
EVENT_FIELDS = ["timestamp", "process_index", "process_name", "pid", "image_path", "command_line", "user",
                "integrity", "operation", "result", "path", "detail"]


class UnsupportedRule(Exception):
    """A rule this module cannot run (a modifier, value kind or condition it cannot express)."""


@dataclass
class HuntRule:
    """One loaded rule: its pySigma rule, category, native tree and the fields it names that logs cannot hold."""

    sigma: Any
    category: str
    source: str
    tree: Any
    missing_fields: list[str] = field(default_factory=list)
    matcher: Matcher = field(default=lambda fields: False, repr=False)

    @property
    def title(self) -> str:
        return str(self.sigma.title)

    @property
    def id(self) -> str:
        return str(self.sigma.id or "")

    @property
    def level(self) -> str:
        return str(self.sigma.level.name.lower()) if self.sigma.level is not None else ""

    @property
    def tags(self) -> list[str]:
        return [f"{t.namespace}.{t.name}" for t in self.sigma.tags if t.namespace == "attack"]


@dataclass
class RuleStatus:
    """A line of the rules report: a rule (or file) loaded or skipped, and why (one line)."""

    source: str
    title: str
    id: str
    status: str  # "loaded" or "skipped"
    reason: str = ""

    def __post_init__(self) -> None:
        self.reason = " ".join(self.reason.split())


@dataclass
class Hit:
    rule: HuntRule
    event_index: int
    event: dict[str, Any]
    fields: dict[str, Any]


# -- loading --------------------------------------------------------------------


def _rule_files(paths: Iterable[str | Path]) -> Iterator[Path]:
    for p in map(Path, paths):
        if p.is_dir():
            yield from sorted(f for f in p.rglob("*") if f.is_file() and f.suffix.lower() in (".yml", ".yaml"))
        else:
            yield p


def load_rules(paths: Iterable[str | Path], log: Any = None) -> tuple[list[HuntRule], list[RuleStatus]]:
    """Every rule under `paths` (files, or folders searched for .yml/.yaml), compiled, and the report.

    A file that cannot be read or parsed, and a rule for another product, an
    unsupported category, or a condition this module cannot express are
    skipped with the reason; a rule whose condition can only hold through
    fields these logs do not have is skipped as not applicable. With `log`,
    each tree is checked by the module and a pattern it refuses skips the rule.
    """

    rules: list[HuntRule] = []
    report: list[RuleStatus] = []
    for path in _rule_files(paths):
        source = str(path)
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as exc:
            report.append(RuleStatus(source, "", "", "skipped", f"cannot read: {exc}"))
            continue
        try:
            collection = SigmaCollection.from_yaml(text, collect_errors=True)
        except Exception as exc:  # YAML errors and anything pySigma raises on a malformed document
            report.append(RuleStatus(source, "", "", "skipped", f"invalid rule: {exc}"))
            continue
        for rule in collection.rules:
            title, rid = str(getattr(rule, "title", "") or ""), str(getattr(rule, "id", "") or "")
            errors = list(getattr(rule, "errors", []) or [])
            if errors:
                report.append(RuleStatus(source, title, rid, "skipped", f"invalid rule: {errors[0]}"))
                continue
            product = (rule.logsource.product or "").lower()
            category = (rule.logsource.category or "").lower()
            if product != "windows":
                report.append(RuleStatus(source, title, rid, "skipped", f"product {product or '(none)'} is not windows"))
                continue
            if category not in CATEGORIES:
                report.append(RuleStatus(source, title, rid, "skipped", f"unsupported category {category or '(none)'}"))
                continue
            try:
                hunt_rule = compile_rule(rule, category, source)
                if log is not None:
                    check_tree(log, hunt_rule.tree)
            except UnsupportedRule as exc:
                report.append(RuleStatus(source, title, rid, "skipped", str(exc)))
                continue
            except SigmaError as exc:
                report.append(RuleStatus(source, title, rid, "skipped", f"invalid rule: {exc}"))
                continue
            except RefusedRule as exc:
                report.append(RuleStatus(source, title, rid, "skipped", f"pattern refused: {exc}"))
                continue
            reason = ""
            if hunt_rule.missing_fields:
                reason = "fields not in these logs never match: " + ", ".join(hunt_rule.missing_fields)
            rules.append(hunt_rule)
            report.append(RuleStatus(source, title, rid, "loaded", reason))
    return rules, report


def _shortened(message: str, limit: int = 300) -> str:
    """A message that quotes a long pattern, its middle elided."""
    return message if len(message) <= limit else message[: limit // 2] + " ... " + message[-limit // 2:]


class RefusedRule(ValueError):
    """The module refused a rule's tree (a pattern it cannot compile); the message is shortened."""


def check_tree(log: Any, tree: Any) -> None:
    """Compile `tree` on the reader `log` without scanning; RefusedRule when the module refuses it."""
    from _tavik_core import TavikError

    try:
        log.check_filter(tree, 0)
    except (TavikError, ValueError) as exc:
        raise RefusedRule(_shortened(str(exc))) from None


# -- compiling --------------------------------------------------------------------


def _condition(rule: Any) -> Any:

    parsed = [c.parse() for c in rule.detection.parsed_condition]
    if len(parsed) == 1:
        return parsed[0]
    return ConditionOR(parsed)  # several condition lines: any of them


def compile_rule(rule: Any, category: str, source: str = "") -> HuntRule:
    """The rule's native tree for its category; raises UnsupportedRule or a SigmaError."""
    cond = _condition(rule)
    missing: list[str] = []
    _check_supported(cond, category, missing)
    if _truth(cond, category) is False:
        raise UnsupportedRule("not applicable: its condition can only hold through fields these logs do not have ("
                              + ", ".join(sorted(set(missing))) + ")")
    native = _native(cond, category, positive=True)
    tree = {"AND": [CATEGORIES[category], native]} if native is not TRUE else CATEGORIES[category]
    return HuntRule(rule, category, source, tree, sorted(set(missing)), _matcher(cond))


def _children(node: Any) -> list[Any]:
    return list(getattr(node, "args", []) or [])


def _check_supported(node: Any, category: str, missing: list[str]) -> None:

    if isinstance(node, ConditionValueExpression):
        raise UnsupportedRule("unsupported detection: keywords without a field")
    if isinstance(node, ConditionFieldEqualsValueExpression):
        if node.field not in FIELDS[category]:
            missing.append(node.field)
        values = node.value.values if isinstance(node.value, SigmaExpansion) else [node.value]
        for v in values:
            if not isinstance(v, (SigmaString, SigmaNumber, SigmaRegularExpression, SigmaCIDRExpression, SigmaNull,
                                  SigmaExists, SigmaBool, SigmaCompareExpression)):
                raise UnsupportedRule(f"unsupported modifier or value on {node.field}: {type(v).__name__}")
            if isinstance(v, SigmaString) and v.contains_placeholder():
                raise UnsupportedRule(f"unsupported placeholder in {node.field}")
        return
    for child in _children(node):
        _check_supported(child, category, missing)


def _truth(node: Any, category: str) -> bool | None:
    """False when the node cannot hold with fields the logs lack taken as never matching, True when it always holds
    that way, None otherwise."""

    if isinstance(node, ConditionFieldEqualsValueExpression):
        if node.field in FIELDS[category]:
            return None
        if isinstance(node.value, SigmaNull):
            return True
        if isinstance(node.value, SigmaExists):
            return not node.value.exists
        return False
    if isinstance(node, ConditionNOT):
        t = _truth(node.args[0], category)
        return None if t is None else not t
    parts = [_truth(c, category) for c in _children(node)]
    if isinstance(node, ConditionAND):
        return False if False in parts else (True if all(p is True for p in parts) else None)
    if isinstance(node, ConditionOR):
        return True if True in parts else (False if all(p is False for p in parts) else None)
    return None


_PCRE_SPECIAL = re.compile(r"([\\^$.|?*+()\[\]{}/])")


def _pcre_literal(text: str) -> str:
    return _PCRE_SPECIAL.sub(r"\\\1", text)


# The module's relation of a Sigma string by whether a wildcard leads and trails it.
_RELATION_BY_ENDS = {(False, False): "is", (False, True): "begins with", (True, False): "ends with",
                     (True, True): "contains"}


def _string_leaf(field: str, s: Any, positive: bool) -> Any:
    """Module tree of a Sigma string on a text field: one literal relation when its only wildcards lead or trail;
    otherwise (outside negations) each literal run under the relation its place gives it, all AND-ed, which holds
    wherever the value matches, or (under a negation) the exact pattern."""
    parts = list(s.s)
    lead = bool(parts) and parts[0] == SpecialChars.WILDCARD_MULTI
    trail = bool(parts) and parts[-1] == SpecialChars.WILDCARD_MULTI
    if lead:
        parts = parts[1:]
    if trail and parts:
        parts = parts[:-1]
    if any(not isinstance(p, str) and p not in (SpecialChars.WILDCARD_MULTI, SpecialChars.WILDCARD_SINGLE)
           for p in parts):
        raise UnsupportedRule("unsupported placeholder")
    if all(isinstance(p, str) for p in parts):
        return [field, _RELATION_BY_ENDS[(lead, trail)], "".join(parts)]
    if not positive:
        return [field, "regex", _string_pattern(parts, lead, trail)]
    runs: list[str] = [""]
    for p in parts:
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


def _string_pattern(parts: list[Any], lead: bool, trail: bool) -> str:
    """Module pattern of a Sigma string's parts: wildcards as patterns, the rest literal, anchored unless a wildcard
    leads or trails."""
    out = []
    for p in parts:
        if isinstance(p, str):
            out.append(_pcre_literal(p))
        elif p == SpecialChars.WILDCARD_MULTI:
            out.append(r"[\s\S]*")
        else:
            out.append(r"[\s\S]")
    return ("" if lead else "^") + "".join(out) + ("" if trail else "$")


def _literal_chunk(s: Any, after_backslash: bool = False, json_safe: bool = False) -> str | None:
    """The longest literal run of a Sigma string (only what follows its first backslash when asked), or None.

    `json_safe` keeps to runs of printable ASCII without backslashes or quotes,
    which appear unchanged in the JSON text of a detail."""
    runs: list[str] = []
    current = ""
    seen = not after_backslash
    for p in s.s:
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
    if json_safe:
        runs = [piece for run in runs for piece in re.split(r'[^\x20-\x7e]|[\\"]', run)]
    best = max(runs, key=len) if runs else ""
    return best or None


def _native(node: Any, category: str, positive: bool) -> Any:
    """Module tree that holds on at least every event where the node holds (when `positive`), or on at most those
    events (under an odd number of negations)."""

    if isinstance(node, ConditionNOT):
        inner = _native(node.args[0], category, not positive)
        if inner is TRUE:
            return FALSE
        if inner is FALSE:
            return TRUE
        return {"NOT": inner}
    if isinstance(node, (ConditionAND, ConditionOR)):
        parts = [_native(c, category, positive) for c in _children(node)]
        if isinstance(node, ConditionAND):
            if any(p is FALSE for p in parts):
                return FALSE
            parts = [p for p in parts if p is not TRUE]
            return TRUE if not parts else parts[0] if len(parts) == 1 else {"AND": parts}
        if any(p is TRUE for p in parts):
            return TRUE
        parts = [p for p in parts if p is not FALSE]
        return FALSE if not parts else parts[0] if len(parts) == 1 else _one_pattern(parts)
    if isinstance(node, ConditionFieldEqualsValueExpression):
        return _native_leaf(node, category, positive)
    return TRUE if positive else FALSE


# Sigma fields read from the detail, by the detail member that holds them.
_DETAIL_KEYS = {"CommandLine": "Command line", "Details": "Data"}


def _native_leaf(node: Any, category: str, positive: bool) -> Any:

    unknown = TRUE if positive else FALSE
    fields = FIELDS[category]
    if node.field not in fields:
        return _field_missing_value(node)
    values = node.value.values if isinstance(node.value, SigmaExpansion) else [node.value]
    module_field = fields[node.field]
    alternatives = []
    for v in values:
        leaf = unknown
        if module_field is not None:
            if module_field == "pid":
                if isinstance(v, SigmaNumber) or (isinstance(v, SigmaString) and str(v).isdigit()
                                                   and not v.contains_special()):
                    leaf = ["pid", "==", int(str(v.number if isinstance(v, SigmaNumber) else v))]
            elif isinstance(v, SigmaCasedString):
                # The module matches without regard to case: a superset, usable only outside negations.
                leaf = _string_leaf(module_field, v, positive) if positive else unknown
            elif isinstance(v, SigmaString):
                leaf = _string_leaf(module_field, v, positive)
            elif isinstance(v, SigmaNumber):
                leaf = [module_field, "is", str(v.number)]
            elif isinstance(v, SigmaRegularExpression):
                # The module matches without regard to case: exact only for an i-flagged pattern.
                caseless = SigmaRegularExpressionFlag.IGNORECASE in v.flags
                if positive or caseless:
                    leaf = [module_field, "regex", _regex_text(v)]
        elif positive and isinstance(v, SigmaNumber) and node.field in ("DestinationPort", "SourcePort"):
            leaf = _port_leaf(node.field, str(v.number))
        elif positive and isinstance(v, SigmaString) and not isinstance(v, SigmaCasedString):
            # A literal run of the value necessarily appears in a raw text the field is derived from.
            if node.field == "TargetObject":
                chunk = _literal_chunk(v, after_backslash=True)
                if chunk:
                    leaf = ["path", "contains", chunk]
            elif node.field in ("DestinationPort", "SourcePort") and not v.contains_special():
                leaf = _port_leaf(node.field, str(v))
            elif node.field in ("DestinationIp", "SourceIp"):
                chunk = _literal_chunk(v)
                if chunk:
                    leaf = ["path", "contains", chunk]
            elif node.field in _DETAIL_KEYS:  # a value inside the detail's JSON text
                # A literal run of the value that the JSON text holds unchanged (the scan answers it from its
                # literal index), then after the value's JSON key, so other members of the detail (its names
                # and types) admit no candidates.
                chunk = _literal_chunk(v, json_safe=True)
                if chunk:
                    key = _pcre_literal(f'"{_DETAIL_KEYS[node.field]}":')
                    leaf = {"AND": [["detail", "contains", chunk],
                                    ["detail", "regex", key + r"[\s\S]*" + _pcre_literal(chunk)]]}
        alternatives.append(leaf)
    if any(a is TRUE for a in alternatives):
        return TRUE
    alternatives = [a for a in alternatives if a is not FALSE]
    return FALSE if not alternatives else alternatives[0] if len(alternatives) == 1 else _one_pattern(alternatives)


def _port_leaf(field: str, port: str) -> Any:
    """The path of a network event is "source:port -> destination:port": a port is the digits after a colon."""
    return ["path", "ends with", f":{port}"] if field == "DestinationPort" else ["path", "contains", f":{port} -> "]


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
    merged = [[f, "regex", chunk[0] if len(chunk) == 1 else "|".join(f"(?:{x})" for x in chunk)]
              for f, patterns in by_field.items() for chunk in _chunks(patterns)]
    parts = merged + rest
    return parts[0] if len(parts) == 1 else {"OR": parts}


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


def _field_missing_value(node: Any) -> Any:

    if isinstance(node.value, SigmaNull) or (isinstance(node.value, SigmaExists) and not node.value.exists):
        return TRUE
    return FALSE


def _regex_text(v: Any) -> str:
    return str(v.regexp.original if hasattr(v.regexp, "original") else v.regexp)


# -- exact matching on projected events ------------------------------------------------


def _py_string_body(s: Any) -> str:
    out = []
    for p in s.s:
        if isinstance(p, str):
            out.append(re.escape(p))
        elif p == SpecialChars.WILDCARD_MULTI:
            out.append(".*")
        elif p == SpecialChars.WILDCARD_SINGLE:
            out.append(".")
    return "".join(out)


def _py_string_regex(s: Any, cased: bool) -> re.Pattern[str]:
    return re.compile(_py_string_body(s), re.DOTALL | (0 if cased else re.IGNORECASE))


def _strings_test(strings: list[Any]) -> ValueTest:
    """One test for several case-insensitive strings of one field: one alternation, one search per value."""
    fullmatch = re.compile("|".join(f"(?:{_py_string_body(s)})" for s in strings), re.DOTALL | re.IGNORECASE).fullmatch

    def test(value: Any) -> bool:
        return value is not None and fullmatch(value if type(value) is str else _text(value)) is not None

    return test


Matcher = Callable[[dict[str, Any]], bool]
ValueTest = Callable[[Any], bool]


def _value_test(v: Any) -> ValueTest:
    """A test of one field value (None: the event has no such value) against one Sigma value."""
    if isinstance(v, SigmaExists):
        return lambda value: (value is not None) == v.exists
    if isinstance(v, SigmaNull):
        return lambda value: value is None or value == ""
    if isinstance(v, SigmaString):
        fullmatch = _py_string_regex(v, isinstance(v, SigmaCasedString)).fullmatch
        return lambda value: value is not None and fullmatch(_text(value)) is not None
    if isinstance(v, SigmaNumber):
        number = str(v.number)
        return lambda value: value is not None and _text(value) == number
    if isinstance(v, SigmaBool):
        flag = str(v.boolean).lower()
        return lambda value: value is not None and _text(value) == flag
    if isinstance(v, SigmaRegularExpression):
        flags = 0
        if SigmaRegularExpressionFlag.IGNORECASE in v.flags:
            flags |= re.IGNORECASE
        if SigmaRegularExpressionFlag.MULTILINE in v.flags:
            flags |= re.MULTILINE
        if SigmaRegularExpressionFlag.DOTALL in v.flags:
            flags |= re.DOTALL
        try:
            search = re.compile(_regex_text(v), flags).search
        except re.error as exc:
            raise UnsupportedRule(f"unsupported regular expression {_regex_text(v)!r}: {exc}") from None
        return lambda value: value is not None and search(_text(value)) is not None
    if isinstance(v, SigmaCIDRExpression):
        network = v.network

        def in_network(value: Any) -> bool:
            try:
                return value is not None and ipaddress.ip_address(_text(value).strip("[]")) in network
            except ValueError:
                return False

        return in_network
    if isinstance(v, SigmaCompareExpression):
        ref = float(v.number.number)
        ops = v.CompareOperators
        compare = {ops.LT: ref.__gt__, ops.LTE: ref.__ge__, ops.GT: ref.__lt__, ops.GTE: ref.__le__}[v.op]

        def compared(value: Any) -> bool:
            try:
                return value is not None and compare(float(_text(value)))
            except ValueError:
                return False

        return compared
    raise UnsupportedRule(f"unsupported value {type(v).__name__}")


def _text(value: Any) -> str:
    return str(value).lower() if isinstance(value, bool) else str(value)


def _field_matcher(name: str, test: ValueTest) -> Matcher:
    return lambda fields: test(fields.get(name))


def _matcher(node: Any) -> Matcher:
    """The condition as a function of the projected fields."""
    if isinstance(node, ConditionFieldEqualsValueExpression):
        name = node.field
        values = node.value.values if isinstance(node.value, SigmaExpansion) else [node.value]
        strings = [v for v in values if type(v) is SigmaString]
        tests = [_value_test(v) for v in values if type(v) is not SigmaString]
        if len(strings) > 1:
            tests.append(_strings_test(strings))
        else:
            tests += [_value_test(v) for v in strings]
        if len(tests) == 1:
            test = tests[0]
            return lambda fields: test(fields.get(name))

        def any_value(fields: dict[str, Any]) -> bool:
            value = fields.get(name)
            for t in tests:
                if t(value):
                    return True
            return False

        return any_value
    if isinstance(node, ConditionNOT):
        inner = _matcher(node.args[0])
        return lambda fields: not inner(fields)
    if isinstance(node, (ConditionAND, ConditionOR)):
        children = list(node.args)
        parts: list[Matcher] = []
        if isinstance(node, ConditionOR):
            # Strings tested on one field (a value list) become one test.
            by_field: dict[str, list[Any]] = {}
            for c in children:
                if isinstance(c, ConditionFieldEqualsValueExpression) and type(c.value) is SigmaString:
                    by_field.setdefault(c.field, []).append(c.value)
            for name, strings in by_field.items():
                if len(strings) > 1:
                    parts.append(_field_matcher(name, _strings_test(strings)))
                    children = [c for c in children if not (isinstance(c, ConditionFieldEqualsValueExpression)
                                                            and c.field == name and type(c.value) is SigmaString)]
        parts += [_matcher(c) for c in children]
        if len(parts) == 1:
            return parts[0]
        if isinstance(node, ConditionAND):
            def all_parts(fields: dict[str, Any]) -> bool:
                for p in parts:
                    if not p(fields):
                        return False
                return True

            return all_parts

        def any_part(fields: dict[str, Any]) -> bool:
            for p in parts:
                if p(fields):
                    return True
            return False

        return any_part
    return lambda fields: False


def matches(rule: HuntRule, fields: dict[str, Any]) -> bool:
    """Whether the rule's condition holds on one projected event (Sigma field name to value)."""
    return rule.matcher(fields)


# -- projection ---------------------------------------------------------------------


def registry_key(path: str) -> str:
    """A registry path in the short root forms rules use (HKLM\\..., HKU\\...)."""
    for raw, short in (("\\REGISTRY\\MACHINE", "HKLM"), ("\\REGISTRY\\USER", "HKU")):
        if path[: len(raw)].upper() == raw and (len(path) == len(raw) or path[len(raw)] == "\\"):
            return short + path[len(raw):]
    return path


def _endpoint(text: str) -> tuple[str, str]:
    host, _, port = text.strip().rpartition(":")
    return host.strip("[]"), port


_NETWORK_OPERATIONS = ("TCP Connect", "TCP Accept", "UDP Send", "UDP Receive")

_EVENT_TYPES = {"RegCreateKey": "CreateKey", "RegSetValue": "SetValue", "RegDeleteKey": "DeleteKey",
                "RegDeleteValue": "DeleteValue"}


@dataclass
class ProcessInfo:
    """What the projection of process creations reads from the process table and the Process Start events."""

    by_pid: dict[int, list[dict[str, Any]]]
    start_detail: dict[int, dict[str, Any]]

    @classmethod
    def of(cls, log: Any, tz: int = 0) -> ProcessInfo:
        by_pid: dict[int, list[dict[str, Any]]] = {}
        for p in log.processes(tz):
            by_pid.setdefault(int(p["pid"]), []).append(p)
        starts = log.filter_events(_of("Process", "Process Start"), tz)
        start_detail: dict[int, dict[str, Any]] = {}
        from tavik import _read_batch

        for e in _read_batch(log, starts, ["process_index", "detail"], tz, None) if starts else []:
            if isinstance(e["detail"], dict):
                start_detail.setdefault(int(e["process_index"]), e["detail"])
        return cls(by_pid, start_detail)

    def child(self, pid: Any, parent_pid: int) -> dict[str, Any] | None:
        try:
            candidates = self.by_pid.get(int(pid), [])
        except (TypeError, ValueError):
            return None
        for p in candidates:
            if int(p["parent_pid"]) == parent_pid:
                return p
        return candidates[0] if len(candidates) == 1 else None


def project(category: str, event: dict[str, Any], processes: ProcessInfo | None = None) -> dict[str, Any] | None:
    """The Sigma fields of one event (read with EVENT_FIELDS) for a category, or None when the event is not of it.

    Network endpoints come from "endpoints" (the numeric path, `filter_paths`) when the event has it."""
    detail = event.get("detail") if isinstance(event.get("detail"), dict) else {}
    op = event.get("operation", "")
    actor = {"Image": event.get("image_path"), "ProcessId": event.get("pid"), "User": event.get("user"),
             "IntegrityLevel": event.get("integrity"), "CommandLine": event.get("command_line")}
    if category == "process_creation":
        if op != "Process Create":
            return None
        out: dict[str, Any] = {
            "Image": event.get("path"), "CommandLine": detail.get("Command line"), "ProcessId": detail.get("PID"),
            "ParentImage": event.get("image_path"), "ParentCommandLine": event.get("command_line"),
            "ParentProcessId": event.get("pid"), "ParentUser": event.get("user"),
        }
        child = processes.child(detail.get("PID"), int(event.get("pid") or 0)) if processes else None
        if child is not None:
            out.update(User=child.get("user"), IntegrityLevel=child.get("integrity"),
                       Company=child.get("company") or None, Description=child.get("description") or None)
            start = processes.start_detail.get(int(child["process_index"])) if processes else None
            if start:
                out["CurrentDirectory"] = start.get("Current directory")
        return out
    if category == "image_load":
        return {**actor, "ImageLoaded": event.get("path")} if op == "Load Image" else None
    if category.startswith("file_"):
        if event.get("result") != "SUCCESS":
            return None
        path = event.get("path")
        if category == "file_event":
            ok = op == "CreateFile" and str(detail.get("Disposition", "")).lower() in _CREATING
        elif category == "file_delete":
            if op == "CreateFile":
                ok = "delete on close" in str(detail.get("Options", "")).lower()
            else:
                ok = op.startswith("SetDispositionInformation") and (
                    str(detail.get("Delete", "")).lower() == "true" or "delete" in str(detail.get("Flags", "")).lower())
        elif category == "file_rename":
            if not op.startswith("SetRenameInformation"):
                return None
            return {**actor, "SourceFilename": path, "TargetFilename": detail.get("FileName")}
        else:
            ok = op == "CreateFile"
        return {**actor, "TargetFilename": path} if ok else None
    if category.startswith("registry_"):
        if event.get("result") != "SUCCESS":
            return None
        event_type = _EVENT_TYPES.get(op)
        wanted = {"registry_add": ("CreateKey",), "registry_set": ("SetValue",),
                  "registry_delete": ("DeleteKey", "DeleteValue")}.get(category, tuple(_EVENT_TYPES.values()))
        if event_type not in wanted:
            return None
        out = {**actor, "TargetObject": registry_key(str(event.get("path", ""))), "EventType": event_type}
        if event_type == "SetValue":
            data = detail.get("Data")
            out["Details"] = "" if data is None else str(data)
        return out
    if category == "network_connection":
        if op not in _NETWORK_OPERATIONS:
            return None
        src, _, dst = str(event.get("endpoints", event.get("path", ""))).partition(" -> ")
        src_ip, src_port = _endpoint(src)
        dst_ip, dst_port = _endpoint(dst)
        # Host names: what the read path shows in place of an address, where the log recorded one.
        named_src, _, named_dst = str(event.get("path", "")).partition(" -> ")
        src_name, dst_name = _endpoint(named_src)[0], _endpoint(named_dst)[0]
        return {**actor, "SourceIp": src_ip, "SourcePort": src_port, "DestinationIp": dst_ip,
                "DestinationPort": dst_port, "DestinationHostname": dst_name if dst_name != dst_ip else None,
                "SourceHostname": src_name if src_name != src_ip else None,
                "Initiated": "true" if op in ("TCP Connect", "UDP Send") else "false",
                "Protocol": "tcp" if op.startswith("TCP") else "udp"}
    return None


# -- running ------------------------------------------------------------------------------


def hunt(log: Any, rules: Sequence[HuntRule], tz: int = 0, restrict: Any = None,
         on_unreadable: Callable[[Any], None] | None = None, num_threads: int = 0) -> list[Hit]:
    """The hits of every rule on one log, in (event index, rule order) order.

    One native pass selects each rule's candidate events; each candidate is then
    projected and checked exactly. `restrict` is a module filter tree or filter
    rules (see `tavik.as_filter_tree`) AND-ed with every rule (the events to
    hunt in); `num_threads` is the native pass's (0: all cores)."""
    if not rules:
        return []
    from tavik.rules import as_filter_tree

    restrict = as_filter_tree(restrict, tz=tz, log=log)
    trees = [rule.tree if restrict is None else {"AND": [restrict, rule.tree]} for rule in rules]
    candidates = log.filter_events_multi(trees, tz, num_threads)
    wanted = sorted({i for hits in candidates for i in hits})
    if not wanted:
        return []
    from tavik import _read_batch

    events = {}
    for start in range(0, len(wanted), 4096):
        for e in _read_batch(log, wanted[start:start + 4096], EVENT_FIELDS, tz, on_unreadable):
            events[e["event_index"]] = e
    # Network rules compare numeric endpoints, which the read path shows as names where the log has them.
    network = [i for i in events if events[i].get("operation") in _NETWORK_OPERATIONS]
    for i, path in zip(network, log.filter_paths(network) if network else []):
        events[i]["endpoints"] = path
    processes = ProcessInfo.of(log, tz) if any(r.category == "process_creation" for r in rules) else None
    # Hits by event, each event's in rule order (rules are taken in order).
    by_event: dict[int, list[Hit]] = {}
    projected: dict[str, dict[int, dict[str, Any] | None]] = {}
    for rule, indices in zip(rules, candidates):
        of_category = projected.setdefault(rule.category, {})
        matcher, category = rule.matcher, rule.category
        for i in indices:
            if i in of_category:
                fields = of_category[i]
            else:
                event = events.get(i)
                fields = of_category[i] = None if event is None else project(category, event, processes)
            if fields is not None and matcher(fields):
                by_event.setdefault(i, []).append(Hit(rule, i, events[i], fields))
    return [hit for i in wanted if i in by_event for hit in by_event[i]]


def level_at_least(rule: HuntRule, minimum: str | None) -> bool:
    if not minimum:
        return True
    level = rule.level
    return level in LEVELS and LEVELS.index(level) >= LEVELS.index(minimum)
