"""Sigma rule files to plain parsed rules: metadata, log source and the condition as lists.

A condition becomes a tree of lists, so a compiled rule can be kept in a
cache as JSON:

    ["and", [node, ...]]    ["or", [node, ...]]    ["not", node]
    ["eq", field, value]    the field equals one value
    ["kw"]                  a keyword (field-less) detection

and a value is one of

    ["str", parts, cased]   a Sigma string; parts are texts and wildcards (0: any text, 1: one character)
    ["re", pattern, flags]  a regular expression; flags a subset of "ims"
    ["num", n]  ["bool", b]  ["null"]  ["exists", b]  ["cidr", network]  ["cmp", op, n]

Files are parsed with PyYAML's C loader. Detections of the usual shapes
(maps, lists of maps; texts, numbers, booleans and null; the modifiers
contains, startswith, endswith, all, cased, windash, wide, base64,
base64offset, cidr, exists, and re with i, m, s) are read here as pySigma
reads them; a rule with any other modifier or value, and a file with
collection actions or filters, is read by pySigma and its detections are
converted. Conditions are parsed here for both, with a bound on their
nesting. Of the metadata only what the hunt reads is read and checked.
"""

from __future__ import annotations

import base64
import ipaddress
import re
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

__all__ = ["MAX_DEPTH", "ParsedRule", "Skip", "parsed_rules", "read_documents"]

# How deep a condition (parentheses, `not`s) or a detection (lists in lists) may nest.
MAX_DEPTH = 32

# Values a YAML document may expand to through aliases, at most.
MAX_EXPANSION = 100_000

# Reasons a rule or file is skipped, as the report counts them.
UNREADABLE = "unreadable file"
EMPTY = "empty file"
PARSE = "parse error"
ALIAS_BOMB = "alias bomb"
NOT_A_RULE = "not a rule"
INVALID = "invalid rule"
LOGSOURCE = "unsupported log source"
MODIFIER = "unsupported modifier"
KEYWORDS = "keyword detection"
NO_MAPPING = "field with no mapping"
TOO_DEEP = "nested too deeply"
PATTERN = "pattern refused"
LEVEL = "below level"

class Skip(Exception):
    """A rule or file that is not loaded: the kind of reason (one of the constants above) and the reason."""

    def __init__(self, kind: str, reason: str) -> None:
        super().__init__(reason)
        self.kind = kind
        self.reason = " ".join(reason.split())


@dataclass
class ParsedRule:
    """A rule as the hunt compiles it. `doc` is the rule's document while its metadata is still to be checked
    (`metadata`): until then title and id are as written and level and tags empty."""

    title: str
    id: str
    level: str
    tags: list[str]
    product: str
    category: str
    service: str
    condition: Any
    doc: dict[str, Any] | None = None


LogSourceCheck = Callable[[str, str, str], "Skip | None"]


# -- documents -----------------------------------------------------------------------------


# What the hunt reads of a rule document; the rest (description, references, dates, ...) is not constructed.
_WANTED = frozenset({"title", "id", "level", "status", "tags", "logsource", "detection"})
# Keys whose presence alone matters.
_MARKERS = frozenset({"correlation", "action", "filter"})


def read_documents(data: bytes) -> list[Any]:
    """The YAML documents of a file (empty ones left out), parsed with PyYAML's C loader; of a mapping only the
    keys the hunt reads are constructed, unless the file holds collection actions or filters (which pySigma
    reads whole). Skip for an empty file, a parse error or aliases that expand without bound."""
    import yaml  # only when a file is compiled, not when every rule comes from the cache

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)(data)
    try:
        nodes = []
        while loader.check_node():
            nodes.append(loader.get_node())
        whole = (b"action" in data or b"filter" in data) and any(
            _marked(n, yaml.MappingNode, loader, ("action", "filter")) for n in nodes)
        docs = []
        for node in nodes:
            if isinstance(node, yaml.MappingNode) and not whole:
                doc: Any = _wanted_keys(loader, node)
            else:
                doc = loader.construct_document(node)
            if doc is not None:
                docs.append(doc)
    except yaml.YAMLError as exc:
        raise Skip(PARSE, f"not valid YAML: {exc}") from None
    except RecursionError:
        raise Skip(TOO_DEEP, "YAML nested too deeply") from None
    finally:
        loader.dispose()
    if not docs:
        raise Skip(EMPTY, "no YAML document" if data.strip() else "empty file")
    if b"&" in data:  # anchors, so aliases may repeat a structure
        _check_expansion(docs)
    return docs


_STR_TAG = "tag:yaml.org,2002:str"


def _key(loader: Any, node: Any) -> str | None:
    """A mapping key that is a text (what the loader would construct for it), else None."""
    if node.tag == _STR_TAG and isinstance(node.value, str):
        return node.value  # a text scalar constructs to its value
    key = loader.construct_object(node, deep=True)
    return key if isinstance(key, str) else None


def _marked(node: Any, mapping: Any, loader: Any, keys: tuple[str, ...]) -> bool:
    """Whether the document node is a mapping with one of the keys."""
    if not isinstance(node, mapping):
        return False
    loader.flatten_mapping(node)
    return any(_key(loader, k) in keys for k, _ in node.value)


def _wanted_keys(loader: Any, node: Any) -> dict[str, Any]:
    """A document mapping with the wanted keys constructed as the loader constructs them (later keys win)."""
    loader.flatten_mapping(node)
    out: dict[str, Any] = {}
    for key_node, value_node in node.value:
        key = _key(loader, key_node)
        if key in _WANTED:
            out[key] = loader.construct_object(value_node, deep=True)
        elif key in _MARKERS:
            out[key] = True
    loader.constructed_objects = {}
    loader.recursive_objects = {}
    return out


def _check_expansion(docs: list[Any]) -> None:
    """Skip when the documents, with every alias expanded, hold more than MAX_EXPANSION values (or refer to
    themselves, which expands without end)."""
    seen = 0
    stack: list[Any] = [docs]
    while stack:
        node = stack.pop()
        seen += 1
        if seen > MAX_EXPANSION:
            raise Skip(ALIAS_BOMB, f"YAML aliases expand to more than {MAX_EXPANSION:,} values")
        if isinstance(node, dict):
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)


def parsed_rules(docs: list[Any], logsource: LogSourceCheck | None = None,
                 by_pysigma: bool = False) -> list[tuple[str, str, ParsedRule | Skip]]:
    """(title, id, parsed rule or reason to skip) of each rule document. `logsource(product, category, service)`
    says why a log source is not wanted (None: wanted), before the rest of the rule is read. `by_pysigma` has
    pySigma read every detection (what the detections read here are held to)."""
    if any(isinstance(d, dict) and ("action" in d or "filter" in d) for d in docs):
        return _collection_rules(docs)
    out: list[tuple[str, str, ParsedRule | Skip]] = []
    for doc in docs:
        title, rid = _title_id(doc)
        try:
            out.append((title, rid, _parsed(doc, logsource, by_pysigma)))
        except Skip as skip:
            out.append((title, rid, skip))
        except RecursionError:
            out.append((title, rid, Skip(TOO_DEEP, "rule nested too deeply")))
    return out


def _title_id(doc: Any) -> tuple[str, str]:
    if not isinstance(doc, dict):
        return "", ""
    title, rid = doc.get("title"), doc.get("id")
    return (title if isinstance(title, str) else ""), (str(rid) if isinstance(rid, (str, int)) else "")


def _not_a_rule(doc: Any) -> Skip | None:
    if not isinstance(doc, dict):
        return Skip(NOT_A_RULE, f"a YAML {type(doc).__name__}, not a rule")
    if "correlation" in doc:
        return Skip(NOT_A_RULE, "a correlation rule, not a detection rule")
    if "detection" not in doc and "logsource" not in doc:
        return Skip(NOT_A_RULE, "no logsource and no detection")
    return None


_LEVELS = ("informational", "low", "medium", "high", "critical")
_STATUSES = ("stable", "test", "experimental", "deprecated", "unsupported")


def metadata(parsed: ParsedRule) -> None:
    """Checks what the hunt reads of the rule's metadata (title, id, level, status, tags: their types and values as
    a Sigma rule must have them) and sets title, id, level and tags; Skip when it is invalid. Done last, for the
    rules that are otherwise loaded: the others are skipped whatever their metadata."""
    doc = parsed.doc
    if doc is None:
        return
    title, rid, level, status, tags = (doc.get(k) for k in ("title", "id", "level", "status", "tags"))
    if not isinstance(title, str) or not title or len(title) > 256:
        raise Skip(INVALID, "invalid rule: a rule needs a title (a text of at most 256 characters)")
    if rid is not None:
        try:
            rid = str(uuid.UUID(rid)) if isinstance(rid, str) else None
        except ValueError:
            rid = None
        if rid is None:
            raise Skip(INVALID, "invalid rule: the rule identifier must be a UUID")
    if level is not None and (not isinstance(level, str) or level.lower() not in _LEVELS):
        raise Skip(INVALID, f"invalid rule: {level!r} is not a level ({', '.join(_LEVELS)})")
    if status is not None and (not isinstance(status, str) or status.lower() not in _STATUSES):
        raise Skip(INVALID, f"invalid rule: {status!r} is not a status ({', '.join(_STATUSES)})")
    tags = [] if tags is None else tags
    if not isinstance(tags, list) or not all(isinstance(t, str) and "." in t for t in tags):
        raise Skip(INVALID, "invalid rule: tags must be a list of texts namespace.name")
    parsed.title, parsed.id, parsed.level, parsed.tags = title, rid or "", (level or "").lower(), tags
    parsed.doc = None


def _logsource(doc: dict[str, Any]) -> tuple[str, str, str]:
    source = doc.get("logsource")
    if not isinstance(source, dict):
        raise Skip(INVALID, "invalid rule: the logsource must be a map" if source is not None
                   else "invalid rule: Sigma rule must have a log source")
    values = []
    for key in ("product", "category", "service"):
        v = source.get(key)
        if v is not None and not isinstance(v, str):
            raise Skip(INVALID, f"invalid rule: logsource {key} must be a text")
        values.append((v or "").lower())
    return values[0], values[1], values[2]


def _parsed(doc: Any, logsource: LogSourceCheck | None, by_pysigma: bool = False) -> ParsedRule:
    skip = _not_a_rule(doc)
    if skip is not None:
        raise skip
    product, category, service = _logsource(doc)
    skip = logsource(product, category, service) if logsource is not None else None
    if skip is not None:
        raise skip
    try:
        if by_pysigma:
            raise _NeedsPySigma()
        named, conditions = _detections(doc.get("detection"))
    except _NeedsPySigma:
        named, conditions = _detections_by_pysigma(doc)
    title, rid = _title_id(doc)
    return ParsedRule(title, rid, "", [], product, category, service, _condition(conditions, named), doc)


def _collection_rules(docs: list[Any]) -> list[tuple[str, str, ParsedRule | Skip]]:
    """A file with collection actions (global, repeat, reset) or filters, read by pySigma as a whole."""
    from sigma.collection import SigmaCollection
    from sigma.exceptions import SigmaError
    from sigma.rule import SigmaRule

    try:
        collection = SigmaCollection.from_dicts(docs, collect_errors=True)
    except (SigmaError, TypeError, ValueError, AttributeError, KeyError) as exc:
        return [("", "", Skip(INVALID, f"invalid rule collection: {exc}"))]
    out: list[tuple[str, str, ParsedRule | Skip]] = [("", "", Skip(INVALID, f"invalid rule collection: {e}"))
                                                   for e in collection.errors]
    for rule in collection.rules:
        title, rid = str(rule.title or ""), str(rule.id or "")
        if not isinstance(rule, SigmaRule):
            out.append((title, rid, Skip(NOT_A_RULE, "a correlation rule, not a detection rule")))
            continue
        if rule.errors:
            out.append((title, rid, Skip(INVALID, f"invalid rule: {rule.errors[0]}")))
            continue
        try:
            named = {name: _from_pysigma(d, 1) for name, d in rule.detection.detections.items()}
            condition = _condition(list(rule.detection.condition), named)
        except Skip as skip:
            out.append((title, rid, skip))
            continue
        ls = rule.logsource
        tags = [f"{t.namespace}.{t.name}" for t in rule.tags]
        out.append((title, rid, ParsedRule(title, rid, rule.level.name.lower() if rule.level else "", tags,
                                         (ls.product or "").lower(), (ls.category or "").lower(),
                                         (ls.service or "").lower(), condition)))
    return out


# -- detections read here ---------------------------------------------------------------------


class _NeedsPySigma(Exception):
    """A detection beyond the shapes read here."""


_SIMPLE = frozenset({"contains", "startswith", "endswith", "all"})
_FLAGS = {"i": "i", "ignorecase": "i", "m": "m", "multiline": "m", "s": "s", "dotall": "s"}
_STRING_MODIFIERS = {"contains", "startswith", "endswith", "cased", "all", "windash", "wide", "base64", "base64offset"}


def _detections(detection: Any) -> tuple[dict[str, Any], list[str]]:
    if not isinstance(detection, dict):
        raise Skip(INVALID, "invalid rule: Sigma detection must be a valid YAML map" if detection is not None
                   else "invalid rule: Sigma rule must have a detection definitions")
    condition = detection.get("condition")
    conditions: list[str] = [c for c in (condition if isinstance(condition, list) else [condition])
                             if isinstance(c, str)]
    if not conditions or (isinstance(condition, list) and len(conditions) != len(condition)):
        raise Skip(INVALID, "invalid rule: Sigma rule must contain at least one condition")
    named = {}
    for name, definition in detection.items():
        if name == "condition":
            continue
        named[str(name)] = _definition(definition, 1)
    if not named:
        raise Skip(INVALID, "invalid rule: No detections defined in Sigma rule")
    return named, conditions


def _definition(definition: Any, depth: int) -> Any:
    if depth > MAX_DEPTH:
        raise Skip(TOO_DEEP, f"detection nested more than {MAX_DEPTH} deep")
    if isinstance(definition, dict):
        if not definition:
            raise Skip(INVALID, "invalid rule: Detection is empty")
        items = [_item(key, value) for key, value in definition.items()]
        return items[0] if len(items) == 1 else ["and", items]
    if isinstance(definition, (str, int, float, bool)) or definition is None:
        return ["kw"]
    if isinstance(definition, list):
        if not definition:
            raise Skip(INVALID, "invalid rule: Detection is empty")
        if all(isinstance(v, (str, int, float, bool)) or v is None for v in definition):
            return ["kw"]
        items = [_definition(d, depth + 1) for d in definition]
        return items[0] if len(items) == 1 else ["or", items]
    raise _NeedsPySigma()


def _item(key: Any, value: Any) -> Any:
    if not isinstance(key, str):
        raise _NeedsPySigma()
    field, *modifiers = key.split("|")
    if not field:
        return ["kw"]
    unsupported = [m for m in modifiers if m in ("fieldref", "expand")]
    if unsupported:
        raise Skip(MODIFIER, f"unsupported modifier {unsupported[0]} on {field}")
    values = value if isinstance(value, list) else [value]
    if not values:
        return ["eq", field, ["null"]]
    linking = "and" if "all" in modifiers else "or"
    if _SIMPLE.issuperset(modifiers) and all(type(v) is str for v in values):
        # The usual case: texts with contains, startswith or endswith.
        lead = "contains" in modifiers or "endswith" in modifiers
        trail = "contains" in modifiers or "startswith" in modifiers
        nodes = []
        for v in values:
            parts = sigma_string_parts(v)
            if lead and not (parts and parts[0] == 0):
                parts.insert(0, 0)
            if trail and not (parts and parts[-1] == 0):
                parts.append(0)
            nodes.append(["eq", field, ["str", parts, False]])
        return nodes[0] if len(nodes) == 1 else [linking, nodes]
    if modifiers and modifiers[0] == "re":
        flags = "".join(sorted({_FLAGS[m] for m in modifiers[1:] if m in _FLAGS}))
        if any(m not in _FLAGS for m in modifiers[1:]) or not all(isinstance(v, str) for v in values):
            raise _NeedsPySigma()
        forms = [[["re", v, flags]] for v in values]
    elif modifiers == ["exists"]:
        if len(values) != 1 or not isinstance(values[0], bool):
            raise _NeedsPySigma()
        forms = [[["exists", values[0]]]]
    elif modifiers and modifiers[0] == "cidr" and set(modifiers[1:]) <= {"all"}:
        forms = [[_cidr(v)] for v in values]
    elif set(modifiers) <= _STRING_MODIFIERS and not ("windash" in modifiers and "cased" in modifiers):
        forms = [_plain_value(v, modifiers) for v in values]
    else:
        raise _NeedsPySigma()
    # A value, or any of the forms windash gives it.
    leaves = [[["eq", field, f] for f in fs] for fs in forms]
    nodes = [ls[0] if len(ls) == 1 else ["or", ls] for ls in leaves]
    return nodes[0] if len(nodes) == 1 else [linking, nodes]


def _cidr(v: Any) -> list[Any]:
    if not isinstance(v, str) or any(c in v for c in "*?\\"):
        raise _NeedsPySigma()
    try:
        ipaddress.ip_network(v)
    except ValueError:
        raise _NeedsPySigma() from None  # pySigma says why it is invalid
    return ["cidr", v]


# A dash or slash that starts a word (a command-line switch), which windash writes in its other forms.
_WINDASH = re.compile(r"\B[-/]\b")
_DASHES = ("-", "/", "\u2013", "\u2014", "\u2015")


def _windash(parts: list[Any]) -> list[list[Any]]:
    """The forms of a Sigma string with each switch dash (at most three) written as -, /, en dash, em dash and
    horizontal bar, in pySigma's order."""
    pieces: list[Any] = []  # texts, wildcards and None for a dash
    for p in parts:
        if not isinstance(p, str):
            pieces.append(p)
            continue
        i = 0
        for m in _WINDASH.finditer(p):
            if m.start() > i:
                pieces.append(p[i:m.start()])
            pieces.append(None)
            i = m.end()
        if p[i:]:
            pieces.append(p[i:])
    dashes = sum(1 for p in pieces if p is None)
    if dashes > 3:
        raise _NeedsPySigma()  # pySigma refuses it
    forms: list[list[Any]] = [[]]
    for p in pieces:
        options = _DASHES if p is None else (p,)
        forms = [_joined(f, o) for f in forms for o in options]
    return forms


def _joined(parts: list[Any], part: Any) -> list[Any]:
    if isinstance(part, str) and parts and isinstance(parts[-1], str):
        return [*parts[:-1], parts[-1] + part]
    return [*parts, part]


def _wide(parts: list[Any]) -> list[Any]:
    """wide: each character of the texts followed by a NUL (UTF-16LE read as UTF-8, which only ASCII allows)."""
    try:
        return [p.encode("utf-16le").decode("utf-8") if isinstance(p, str) else p for p in parts]
    except UnicodeDecodeError:
        raise _NeedsPySigma() from None


def _base64(parts: list[Any], offsets: bool) -> list[list[Any]]:
    """base64 (one form) or base64offset (the three forms of the text at each offset in an encoded stream)."""
    if any(not isinstance(p, str) for p in parts):
        raise _NeedsPySigma()  # pySigma refuses wildcards here
    data = "".join(parts).encode("utf-8")
    if not offsets:
        return [sigma_string_parts(base64.b64encode(data).decode())]
    starts, ends = (0, 2, 3), (None, -3, -2)
    return [sigma_string_parts(base64.b64encode(i * b" " + data)[starts[i]:ends[(len(data) + i) % 3]].decode())
            for i in range(3)]


def _plain_value(v: Any, modifiers: list[str]) -> list[Any]:
    """The forms of one value (several with windash or base64offset), the modifiers applied in order."""
    if isinstance(v, str):
        forms = [sigma_string_parts(v)]
        for m in modifiers:
            if m == "windash":
                forms = [w for f in forms for w in _windash(f)]
            elif m == "wide":
                forms = [_wide(f) for f in forms]
            elif m in ("base64", "base64offset"):
                forms = [b for f in forms for b in _base64(f, m == "base64offset")]
            for i, parts in enumerate(forms):
                if m in ("contains", "endswith") and not (parts and parts[0] == 0):
                    parts = [0, *parts]
                if m in ("contains", "startswith") and not (parts and parts[-1] == 0):
                    parts = [*parts, 0]
                forms[i] = parts
        cased = "cased" in modifiers
        return [["str", f, cased] for f in forms]
    if set(modifiers) - {"all"}:
        raise _NeedsPySigma()  # pySigma decides what a string modifier does to a non-string
    if isinstance(v, bool):
        return [["bool", v]]
    if isinstance(v, (int, float)):
        return [["num", v]]
    if v is None:
        return [["null"]]
    raise _NeedsPySigma()


def sigma_string_parts(text: str) -> list[Any]:
    """The parts of a Sigma string as pySigma reads it: `*` and `?` are wildcards (0 and 1); a backslash
    before `*`, `?` or a backslash makes that character plain, before anything else it is itself."""
    if "\\" not in text and "*" not in text and "?" not in text:
        return [text] if text else []
    parts: list[Any] = []
    acc: list[str] = []
    escaped = False
    for c in text:
        if escaped:
            if c not in "*?\\":
                acc.append("\\")
            acc.append(c)
            escaped = False
        elif c == "\\":
            escaped = True
        elif c == "*" or c == "?":
            if acc:
                parts.append("".join(acc))
                acc = []
            parts.append(0 if c == "*" else 1)
        else:
            acc.append(c)
    if escaped:
        acc.append("\\")
    if acc:
        parts.append("".join(acc))
    return parts


# -- detections read by pySigma -----------------------------------------------------------------


def _detections_by_pysigma(doc: dict[str, Any]) -> tuple[dict[str, Any], list[str]]:
    from sigma.exceptions import SigmaError
    from sigma.rule import SigmaRule

    try:
        rule = SigmaRule.from_dict(doc, collect_errors=True)
    except (SigmaError, TypeError, ValueError, AttributeError, KeyError) as exc:
        raise Skip(INVALID, f"invalid rule: {exc}") from None
    if rule.errors:
        raise Skip(INVALID, f"invalid rule: {rule.errors[0]}")
    named = {name: _from_pysigma(d, 1) for name, d in rule.detection.detections.items()}
    return named, list(rule.detection.condition)


def _from_pysigma(item: Any, depth: int) -> Any:
    """A pySigma detection or detection item as a condition node."""
    from sigma.conditions import ConditionAND
    from sigma.rule.detection import SigmaDetection

    if depth > MAX_DEPTH:
        raise Skip(TOO_DEEP, f"detection nested more than {MAX_DEPTH} deep")
    if isinstance(item, SigmaDetection):
        parts = [_from_pysigma(i, depth + 1) for i in item.detection_items]
        linking = "and" if item.item_linking is ConditionAND else "or"
        return parts[0] if len(parts) == 1 else [linking, parts]
    if item.field is None:
        return ["kw"]
    leaves: list[Any] = []
    for v in item.value:
        # One value, or any of the forms an expansion (windash, base64offset) gives it.
        forms = [["eq", item.field, c] for c in _value_from_pysigma(item.field, v)]
        leaves.append(forms[0] if len(forms) == 1 else ["or", forms])
    if not item.value:
        leaves = [["eq", item.field, ["null"]]]
    node = leaves[0] if len(leaves) == 1 else ["and" if item.value_linking is ConditionAND else "or", leaves]
    return ["not", node] if item.negated else node


def _value_from_pysigma(field: str, v: Any) -> list[Any]:
    """The values of one pySigma value (several for an expansion such as windash or base64offset)."""
    from sigma.types import (Placeholder, SigmaBool, SigmaCasedString, SigmaCIDRExpression,
                             SigmaCompareExpression, SigmaExists, SigmaExpansion, SigmaNull, SigmaNumber,
                             SigmaRegularExpression, SigmaRegularExpressionFlag, SigmaString, SpecialChars)

    if isinstance(v, SigmaExpansion):
        return [c for inner in v.values for c in _value_from_pysigma(field, inner)]
    if isinstance(v, SigmaString):
        parts: list[Any] = []
        for p in v.s:
            if isinstance(p, str):
                if parts and isinstance(parts[-1], str):
                    parts[-1] += p
                else:
                    parts.append(p)
            elif p == SpecialChars.WILDCARD_MULTI:
                parts.append(0)
            elif p == SpecialChars.WILDCARD_SINGLE:
                parts.append(1)
            elif isinstance(p, Placeholder):
                raise Skip(MODIFIER, f"unsupported placeholder %{p.name}% in {field}")
        return [["str", parts, isinstance(v, SigmaCasedString)]]
    if isinstance(v, SigmaRegularExpression):
        names = {SigmaRegularExpressionFlag.IGNORECASE: "i", SigmaRegularExpressionFlag.MULTILINE: "m",
                 SigmaRegularExpressionFlag.DOTALL: "s"}
        return [["re", str(v.regexp), "".join(sorted(names[f] for f in v.flags if f in names))]]
    if isinstance(v, SigmaBool):
        return [["bool", bool(v.boolean)]]
    if isinstance(v, SigmaNumber):
        return [["num", v.number]]
    if isinstance(v, SigmaNull):
        return [["null"]]
    if isinstance(v, SigmaExists):
        return [["exists", bool(v.exists)]]
    if isinstance(v, SigmaCIDRExpression):
        return [["cidr", str(v.network)]]
    if isinstance(v, SigmaCompareExpression):
        return [["cmp", v.op.name.lower(), v.number.number]]
    raise Skip(MODIFIER, f"unsupported modifier or value on {field}: {type(v).__name__}")


# -- conditions ----------------------------------------------------------------------------------

_TOKEN = re.compile(r"\s*(?:(\()|(\))|([A-Za-z0-9_*-]+))")


def _condition(conditions: list[str], named: dict[str, Any]) -> Any:
    """The rule's condition lines (any of them) with every detection name replaced by its detection."""
    counts = _Counts()
    trees = [_Parser(c, named, counts).parse() for c in conditions]
    return trees[0] if len(trees) == 1 else ["or", trees]


def _leaves(node: Any) -> int:
    """The field tests of a detection."""
    kind = node[0]
    if kind in ("and", "or"):
        return sum(_leaves(c) for c in node[1])
    return _leaves(node[1]) if kind == "not" else 1


class _Counts:
    """Field tests per detection, and what the condition lines expand to so far."""

    def __init__(self) -> None:
        self.sizes: dict[str, int] = {}
        self.total = 0


class _Parser:
    """A Sigma condition: `or` below `and` below `not`, parentheses, `1 of`/`any of`/`all of` a name pattern or
    `them`; nesting deeper than MAX_DEPTH is refused."""

    def __init__(self, text: str, named: dict[str, Any], counts: _Counts) -> None:
        self.counts = counts
        if "|" in text:
            raise Skip(INVALID, "invalid rule: the pipe syntax in conditions is not supported")
        self.text = text
        self.named = named
        self.tokens: list[str] = []
        pos = 0
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if m is None or m.end() == pos:
                if text[pos:].strip():
                    raise Skip(INVALID, f"invalid rule: unexpected {text[pos:].strip()[:20]!r} in condition {text!r}")
                break
            self.tokens.append(m.group(1) or m.group(2) or m.group(3))
            pos = m.end()
        self.pos = 0

    def parse(self) -> Any:
        if not self.tokens:
            raise Skip(INVALID, "invalid rule: empty condition")
        node = self._or(1)
        if self.pos != len(self.tokens):
            raise self._error(f"unexpected {self.tokens[self.pos]!r}")
        return node

    def _error(self, what: str) -> Skip:
        return Skip(INVALID, f"invalid rule: {what} in condition {self.text!r}")

    def _peek(self) -> str | None:
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def _or(self, depth: int) -> Any:
        parts = [self._and(depth)]
        while self._peek() == "or":
            self.pos += 1
            parts.append(self._and(depth))
        return parts[0] if len(parts) == 1 else ["or", parts]

    def _and(self, depth: int) -> Any:
        parts = [self._not(depth)]
        while self._peek() == "and":
            self.pos += 1
            parts.append(self._not(depth))
        return parts[0] if len(parts) == 1 else ["and", parts]

    def _not(self, depth: int) -> Any:
        if depth > MAX_DEPTH:
            raise Skip(TOO_DEEP, f"condition nested more than {MAX_DEPTH} deep")
        if self._peek() == "not":
            self.pos += 1
            return ["not", self._not(depth + 1)]
        return self._operand(depth)

    def _operand(self, depth: int) -> Any:
        token = self._peek()
        if token is None:
            raise self._error("missing operand")
        self.pos += 1
        if token == "(":
            node = self._or(depth + 1)
            if self._peek() != ")":
                raise self._error("missing ')'")
            self.pos += 1
            return node
        if token in ("1", "any", "all") and self._peek() == "of" and self.pos + 1 < len(self.tokens):
            pattern = self.tokens[self.pos + 1]
            if pattern in ("(", ")"):
                raise self._error(f"unexpected {pattern!r}")
            self.pos += 2
            return self._selector(token, pattern)
        if token in (")", "and", "or", "not", "of"):
            raise self._error(f"unexpected {token!r}")
        if token not in self.named:
            raise Skip(INVALID, f"invalid rule: Detection '{token}' not defined in detections")
        return self._reference(token)

    def _reference(self, name: str) -> Any:
        """A detection where the condition names it, counting what the condition expands to: a detection named
        again and again is a condition that expands without bound."""
        sizes = self.counts.sizes
        if name not in sizes:
            sizes[name] = _leaves(self.named[name])
        self.counts.total += sizes[name]
        if self.counts.total > MAX_EXPANSION:
            raise Skip(ALIAS_BOMB, f"the condition expands to more than {MAX_EXPANSION:,} field tests")
        return self.named[name]

    def _selector(self, quantifier: str, pattern: str) -> Any:
        matcher = re.compile(".*" if pattern == "them" else ".*".join(map(re.escape, pattern.split("*"))))
        names = [n for n in self.named if matcher.fullmatch(n) and (pattern.startswith("_") or not n.startswith("_"))]
        if not names:
            raise Skip(INVALID, f"invalid rule: Selector '{quantifier} of {pattern}' doesn't match any detection")
        parts = [self._reference(n) for n in names]
        return parts[0] if len(parts) == 1 else ["and" if quantifier == "all" else "or", parts]
