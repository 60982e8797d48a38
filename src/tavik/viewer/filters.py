"""The viewer's filter rules, as the page sends them, compiled to the module's trees.

The page sends a JSON list of rules, each {"field", "relation", "value",
"action"} (action "include" or "exclude"); `tavik.rules_to_tree` combines
them. Errors name the rule they come from, so the page can show each one
beside its rule.
"""

from __future__ import annotations

import json
from typing import Any

import _tavik_core
import tavik

__all__ = ["FilterError", "compile_rules", "parse_rules", "rules_key"]

MAX_RULES = 200
MAX_VALUE = 4096


class FilterError(ValueError):
    """A filter that cannot be used; `rule` is the position of the rule at fault, if known."""

    def __init__(self, message: str, rule: int | None = None):
        super().__init__(message)
        self.rule = rule


def parse_rules(text: str | None) -> list[dict[str, Any]]:
    """The rule list of a request's "filter" parameter (JSON); empty when absent."""
    if not text:
        return []
    try:
        data = json.loads(text)
    except (ValueError, RecursionError):  # also a number too long to convert
        raise FilterError("the filter is not valid JSON, or holds a number too long") from None
    if not isinstance(data, list):
        raise FilterError("the filter must be a list of rules")
    if len(data) > MAX_RULES:
        raise FilterError(f"too many rules (at most {MAX_RULES})")
    rules = []
    for i, item in enumerate(data):
        if not isinstance(item, dict):
            raise FilterError("a rule must be an object with field, relation and value", i)
        rule: dict[str, Any] = {}
        for k in ("field", "relation", "value"):
            value = item.get(k)
            if not isinstance(value, (str, int, float)) or isinstance(value, bool):
                raise FilterError(f"the rule's {k} must be a text", i)
            try:
                rule[k] = str(value)
            except ValueError:  # an integer of more digits than Python converts
                raise FilterError(f"the rule's {k} is a number too long", i) from None
        if len(rule["value"]) > MAX_VALUE:
            raise FilterError(f"the rule's value is longer than {MAX_VALUE} characters", i)
        rule["action"] = str(item.get("action") or "include")
        rules.append(rule)
    return rules


def rules_key(rules: list[dict[str, Any]]) -> str:
    """One text per distinct filter, to cache its result."""
    return json.dumps(rules, sort_keys=True, ensure_ascii=False)


def _as_tuples(rules: list[dict[str, Any]]) -> list[tuple[str, str, str, str]]:
    return [(r["field"], r["relation"], r["value"], r["action"]) for r in rules]


def compile_rules(reader: Any, rules: list[dict[str, Any]], tz: int) -> Any:
    """The module's filter tree for `rules` (None for no rule), checked by the module.

    The module compiles the tree without scanning, so a pattern it refuses
    is reported here, before any scan. On an error the
    rules are compiled one by one to name the one at fault.
    """
    if not rules:
        return None
    try:
        tree = tavik.rules_to_tree(_as_tuples(rules), tz=tz, log=reader)
        if tree is not None:
            reader.check_filter(tree, tz)
        return tree
    except _tavik_core.FileChangedError:
        raise  # the log's trouble, not the rules'
    except (ValueError, TypeError, RuntimeError) as exc:
        message = str(exc) or type(exc).__name__
    for i, rule in enumerate(rules):
        try:
            tree = tavik.rules_to_tree(_as_tuples([rule]), tz=tz, log=reader)
            if tree is not None:
                reader.check_filter(tree, tz)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise FilterError(str(exc) or type(exc).__name__, i) from None
    raise FilterError(message)
