"""The module's vocabulary: field names, aliases, kinds and the relations each field takes.

Everything here comes from `_tavik_core.fields()` and `_tavik_core.operators()`,
asked once on first use, so the rules, Arrow, the viewer and the command line
name fields and relations as the module does::

    canonical_field("Process Name")   # "process_name"
    field_kind("time")                # "time"
    relations("pid")                  # ("is", "is not", "less than", "more than", "<=", ">=")
    relation("begins_with")           # "begins with"
"""

from __future__ import annotations

import functools
import string
from typing import Any

__all__ = [
    "FLAG",
    "NUMBER",
    "TEXT",
    "TIME",
    "canonical_field",
    "field_kind",
    "field_names",
    "fields",
    "filter_fields",
    "relation",
    "relation_names",
    "relations",
]

TEXT, NUMBER, TIME, FLAG = "text", "number", "time", "flag"
"""How filters compare a field: as texts, numbers, times or flags."""

_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)


@functools.lru_cache(maxsize=None)
def fields() -> tuple[dict[str, Any], ...]:
    """Every field as `_tavik_core.fields()` describes it, in the module's order."""
    import _tavik_core

    return tuple(dict(f) for f in _tavik_core.fields())


@functools.lru_cache(maxsize=None)
def _by_name() -> dict[str, dict[str, Any]]:
    return {name: f for f in fields() for name in (f["name"], *f["aliases"])}


@functools.lru_cache(maxsize=None)
def _spellings() -> dict[str, str]:
    import _tavik_core

    return {spelling: op["name"] for op in _tavik_core.operators() for spelling in op["spellings"]}


def field_names() -> tuple[str, ...]:
    """The canonical name of every field, in the module's order."""
    return tuple(f["name"] for f in fields())


def filter_fields() -> tuple[str, ...]:
    """The fields a filter may test."""
    return tuple(f["name"] for f in fields() if f["filterable"])


def _field(name: str) -> dict[str, Any]:
    found = _by_name().get(str(name).strip(" \t\r\n").translate(_ASCII_LOWER))
    if found is None:
        raise ValueError(f"Unknown field: '{name}'")
    return found


def canonical_field(name: str) -> str:
    """The canonical name of a field name or alias ("Process Name" -> "process_name"), as the module reads names:
    any letter case, blanks around it ignored.

    Raises ValueError "Unknown field: 'name'" for a name the module does not know.
    """
    return str(_field(name)["name"])


def field_kind(name: str) -> str:
    """How filters compare the field: TEXT, NUMBER, TIME or FLAG; ValueError for an unknown or unfilterable field.

    Text fields take the literal relations and patterns; the others compare values (an event class or logon id
    compares as a number).
    """
    f = _field(name)
    if not f["filterable"]:
        raise ValueError(f"Field '{name}' is not filterable")
    if "regex" in f["operators"]:
        return TEXT
    return {"timestamp": TIME, "boolean": FLAG}.get(f["kind"], NUMBER)


def relations(name: str) -> tuple[str, ...]:
    """The relations (canonical operator names) a filter on the field may use; empty for an unfilterable field."""
    return tuple(_field(name)["operators"])


def relation_names() -> tuple[str, ...]:
    """Every relation's canonical name, in the module's order."""
    return tuple(dict.fromkeys(_spellings().values()))


def relation(text: Any) -> str:
    """The canonical name of a relation spelling ("IS_NOT", "<", "begins  with"); ValueError for an unknown one.

    Spellings are read as the module reads them: any letter case, "_" for a blank, blanks between words
    counting as one.
    """
    key = " ".join(str(text).replace("_", " ").split()).translate(_ASCII_LOWER)
    found = _spellings().get(key)
    if found is None:
        raise ValueError(f"Unknown relation: '{text}' (valid: {', '.join(relation_names())})")
    return found
