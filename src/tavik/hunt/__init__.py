"""Sigma detection rules over logs, all rules in one pass.

`load_rules` reads rule files (`convert`: YAML to a parsed rule),
compiles them (`compile`: a filter tree for the module's one shared scan and
an exact matcher) and keeps the result in a cache keyed by the files'
contents (`cache`); `hunt` runs them over a log (`run`), testing each
candidate event on the Sigma fields projected from it (`mapping`, whose
log sources and field table are the data file `mapping.yml`), unless the
rule's tree tests its condition exactly.
"""

from .mapping import CATEGORIES, EVENT_FIELDS, ProcessInfo, project, registry_key
from .run import LEVELS, Hit, HuntRule, RefusedRule, RuleStatus, check_tree, hunt, level_at_least, load_rules, matches

__all__ = [
    "CATEGORIES",
    "EVENT_FIELDS",
    "LEVELS",
    "Hit",
    "HuntRule",
    "ProcessInfo",
    "RefusedRule",
    "RuleStatus",
    "check_tree",
    "hunt",
    "level_at_least",
    "load_rules",
    "matches",
    "project",
    "registry_key",
]
