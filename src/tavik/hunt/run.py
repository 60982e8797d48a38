"""Sigma detection rules over logs, all rules in one pass.

Loading (`load_rules`): every rule file is parsed with PyYAML's C loader and
read into a parsed rule (`tavik.hunt.convert`), then compiled
(`tavik.hunt.compile`) twice:

* to a filter tree for the module, which all rules share in one native scan
  (`filter_events_multi`); a rule's tree selects the events of its category
  (`tavik.hunt.mapping`) and tests every condition the module can evaluate on
  the event itself (paths, the acting process's fields). Conditions it cannot
  evaluate there (values only in the detail, CIDR values, ...) are left out
  of the tree in a way that can only admit more events, never fewer;
* to an exact matcher, run over the few candidate events the scan returns,
  on the Sigma fields projected from each event (`project`). Its patterns run
  in the module's pattern engine under its match limit.

So a hit is exactly an event whose projection satisfies the rule. What
loading gives for each file is kept in a cache keyed by the file's contents
(`tavik.hunt.cache`), so a second load of the same rules reads no YAML.
"""

from __future__ import annotations

import gc
import warnings
from collections.abc import Callable, Container, Iterable, Iterator, Sequence
from dataclasses import dataclass
from operator import attrgetter, itemgetter
from pathlib import Path
from typing import Any

from . import convert as C
from .cache import RuleCache, digest
from .compile import HuntRule, compile_parsed, shortened, tree_patterns, unsupported_logsource
from .mapping import CATEGORIES, EVENT_FIELDS, ProcessInfo, project, registry_key
from ..reading import read_batch

__all__ = [
    "CATEGORIES",
    "EVENT_FIELDS",
    "HuntRule",
    "RuleStatus",
    "Hit",
    "ProcessInfo",
    "load_rules",
    "hunt",
    "project",
    "matches",
    "registry_key",
]

LEVELS = ("informational", "low", "medium", "high", "critical")


@dataclass
class RuleStatus:
    """A line of the rules report: a rule (or file) loaded or skipped, and why (one line); `kind` is the class of
    the reason a rule was skipped (see `tavik.hunt.convert`), "" for one loaded."""

    source: str
    title: str
    id: str
    status: str  # "loaded" or "skipped"
    reason: str = ""
    kind: str = ""

    def __post_init__(self) -> None:
        self.reason = " ".join(self.reason.split())


@dataclass(slots=True)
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


def load_rules(paths: Iterable[str | Path], log: Any = None, *, cache: bool = True, cache_dir: Path | None = None,
               on_progress: Callable[[int, int], None] | None = None) -> tuple[list[HuntRule], list[RuleStatus]]:
    """Every rule under `paths` (files, or folders searched for .yml/.yaml), compiled, and the report.

    The report has a line for every rule and for every file that gave none (empty, not valid YAML, not a rule,
    aliases that expand without bound), each loaded or skipped with the reason. With `log`, each tree is also
    checked by the module on that reader. With `cache`, what each file gave is kept in the user's cache directory
    (or `cache_dir`) and read back for the same contents. `on_progress(done, total)` is called per file.
    """
    # Loading builds many small objects that live on: the cyclic collector, run again and again over them,
    # would cost more than the loading itself.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _load_rules(list(paths), log, cache, cache_dir, on_progress)
    finally:
        if collecting:
            gc.enable()


def _load_rules(paths: list[str | Path], log: Any, cache: bool, cache_dir: Path | None,
                on_progress: Callable[[int, int], None] | None) -> tuple[list[HuntRule], list[RuleStatus]]:
    files = list(_rule_files(paths))
    store = RuleCache.open([str(p) for p in paths], cache_dir) if cache else None
    rules: list[HuntRule] = []
    report: list[RuleStatus] = []
    for n, path in enumerate(files, 1):
        source = str(path)
        try:
            data = path.read_bytes()
        except OSError as exc:
            report.append(RuleStatus(source, "", "", "skipped", f"cannot read: {exc}", C.UNREADABLE))
            continue
        key = digest(data)
        entry = store.get(key) if store is not None else None
        loaded = _from_entry(entry, source) if entry is not None else None
        if loaded is None:
            if entry is not None and store is not None:
                store.forget(key)
            entry, loaded = _compile_file(data, source)
            if store is not None:
                store.put(key, entry)
        for rule, status in loaded:
            if rule is not None and log is not None:
                try:
                    check_tree(log, rule.tree)
                except RefusedRule as exc:
                    rule, status = None, RuleStatus(source, status.title, status.id, "skipped",
                                                    f"pattern refused: {exc}", C.PATTERN)
            if rule is not None:
                rules.append(rule)
            report.append(status)
        if on_progress is not None:
            on_progress(n, len(files))
    if store is not None:
        store.save()
    return rules, report


def _compile_file(data: bytes, source: str) -> tuple[list[dict[str, Any]], list[tuple[HuntRule | None, RuleStatus]]]:
    """What one rule file gives: a cache entry (a record per rule, or one for the file, loaded or skipped) and the
    rules and report lines."""
    try:
        parsed_rules = C.parsed_rules(C.read_documents(data), unsupported_logsource)
    except C.Skip as skip:
        parsed_rules = [("", "", skip)]
    records: list[dict[str, Any]] = []
    loaded: list[tuple[HuntRule | None, RuleStatus]] = []
    for title, rid, parsed in parsed_rules:
        if not isinstance(parsed, C.Skip):
            try:
                rule = compile_parsed(parsed, source)
            except C.Skip as skip:
                parsed = skip
            except RecursionError:
                parsed = C.Skip(C.TOO_DEEP, "rule nested too deeply")
        if isinstance(parsed, C.Skip):
            records.append({"status": "skipped", "title": title, "id": rid, "kind": parsed.kind,
                            "reason": parsed.reason})
            loaded.append((None, RuleStatus(source, title, rid, "skipped", parsed.reason, parsed.kind)))
            continue
        records.append({"status": "loaded", "title": rule.title, "id": rule.id, "level": rule.level,
                        "tags": rule.all_tags, "category": rule.category, "tree": rule.tree,
                        "condition": rule.condition_text, "missing": rule.missing_fields, "exact": rule.exact})
        loaded.append((rule, _loaded_status(rule)))
    return records, loaded


def _loaded_status(rule: HuntRule) -> RuleStatus:
    reason = "fields not in these logs never match: " + ", ".join(rule.missing_fields) if rule.missing_fields else ""
    return RuleStatus(rule.source, rule.title, rule.id, "loaded", reason)


def _from_entry(entry: Any, source: str) -> list[tuple[HuntRule | None, RuleStatus]] | None:
    """The rules and report lines of a cache entry, or None when it does not have the shape loading gives."""
    if not isinstance(entry, list) or not entry:
        return None
    out: list[tuple[HuntRule | None, RuleStatus]] = []
    for r in entry:
        if not isinstance(r, dict) or not isinstance(r.get("title"), str) or not isinstance(r.get("id"), str):
            return None
        if r.get("status") == "skipped":
            if not isinstance(r.get("kind"), str) or not isinstance(r.get("reason"), str):
                return None
            out.append((None, RuleStatus(source, r["title"], r["id"], "skipped", r["reason"], r["kind"])))
            continue
        tags, missing = r.get("tags"), r.get("missing")
        if (r.get("status") != "loaded" or not isinstance(r.get("level"), str)
                or r.get("category") not in CATEGORIES or not isinstance(r.get("tree"), dict)
                or not isinstance(tags, list) or not all(isinstance(t, str) for t in tags)
                or not isinstance(missing, list) or not all(isinstance(m, str) for m in missing)
                or not isinstance(r.get("condition"), str) or not isinstance(r.get("exact"), bool)):
            return None
        # The condition is read (and checked) when the rule first meets a candidate event.
        rule = HuntRule(r["title"], r["id"], r["level"], tags, r["category"], source, r["tree"], missing,
                        r["condition"], r["exact"])
        out.append((rule, _loaded_status(rule)))
    return out


class RefusedRule(ValueError):
    """The module refused a rule's tree (a pattern it cannot compile); the message is shortened."""


def check_tree(log: Any, tree: Any) -> None:
    """Compile `tree` on the reader `log` without scanning; RefusedRule when the module refuses it."""
    from _tavik_core import TavikError

    try:
        log.check_filter(tree, 0)
    except (TavikError, ValueError) as exc:
        raise RefusedRule(shortened(str(exc))) from None


def matches(rule: HuntRule, fields: dict[str, Any]) -> bool:
    """Whether the rule's condition holds on one projected event (Sigma field name to value); an answer that
    depends on a search stopped by the match limit counts as no."""
    return rule.matcher(fields) is True


# -- running ------------------------------------------------------------------------------


def _native_pass(log: Any, rules: Sequence[HuntRule], trees: list[Any], tz: int, num_threads: int,
                 on_refused: Callable[[HuntRule, str], None] | None,
                 on_limit: Callable[[HuntRule, int | None, str], None] | None) -> tuple[list[list[int]], set[int]]:
    """Each rule's candidate events, and the rules (by position) with a pattern that reached the match limit
    during the scan, which is reported for them. A tree the module refuses leaves its rule without candidates
    (and is reported)."""
    from _tavik_core import RegexLimitWarning, TavikError

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RegexLimitWarning)
        candidates: list[list[int]]
        try:
            candidates = log.filter_events_multi(trees, tz, num_threads)
        except (TavikError, ValueError):
            # Find the trees the module refuses, and scan without them.
            usable = []
            for i, tree in enumerate(trees):
                try:
                    check_tree(log, tree)
                    usable.append(i)
                except RefusedRule as exc:
                    if on_refused is not None:
                        on_refused(rules[i], str(exc))
            found = log.filter_events_multi([trees[i] for i in usable], tz, num_threads) if usable else []
            candidates = [[] for _ in trees]
            for i, hits in zip(usable, found):
                candidates[i] = hits
    limited: set[int] = set()
    for w in caught:
        message = str(w.message)
        holders: list[int] = []
        if issubclass(w.category, RegexLimitWarning):
            holders = [k for k, rule in enumerate(rules)
                       if any(message.startswith(f"Regular expression '{p}' reached") for p in tree_patterns(rule.tree))]
            limited.update(holders)
            if on_limit is not None:
                for k in holders:
                    on_limit(rules[k], None, message)
        if not holders or on_limit is None:  # another warning, a pattern of `restrict`, or no one to tell
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    return candidates, limited


def hunt(log: Any, rules: Sequence[HuntRule], tz: int = 0, restrict: Any = None,
         on_unreadable: Callable[[Any], None] | None = None, num_threads: int = 0,
         on_limit: Callable[[HuntRule, int | None, str], None] | None = None,
         on_refused: Callable[[HuntRule, str], None] | None = None) -> list[Hit]:
    """The hits of every rule on one log, in (event index, rule order) order.

    One native pass selects each rule's candidate events; each candidate is then
    projected and, unless the rule's tree tests its condition exactly
    (`HuntRule.exact`), checked exactly. `restrict` is a module filter tree or filter
    rules (see `tavik.as_filter_tree`) AND-ed with every rule (the events to
    hunt in); `num_threads` is the native pass's (0: all cores). An event the
    exact check cannot decide because a search reached the pattern engine's
    match limit is no hit and goes to `on_limit(rule, event_index, message)`
    (event_index None: the native pass's searches, counted in the message); a
    rule whose tree the module refuses goes to `on_refused(rule, message)`."""
    if not rules:
        return []
    # The hunt builds many small objects that live on (events, projections, hits), as loading does.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _hunt(log, rules, tz, restrict, on_unreadable, num_threads, on_limit, on_refused)
    finally:
        if collecting:
            gc.enable()


def _hunt(log: Any, rules: Sequence[HuntRule], tz: int, restrict: Any,
          on_unreadable: Callable[[Any], None] | None, num_threads: int,
          on_limit: Callable[[HuntRule, int | None, str], None] | None,
          on_refused: Callable[[HuntRule, str], None] | None) -> list[Hit]:
    from tavik.rules import as_filter_tree

    restrict = as_filter_tree(restrict, tz=tz, log=log)
    trees = [rule.tree if restrict is None else {"AND": [restrict, rule.tree]} for rule in rules]
    candidates, limited = _native_pass(log, rules, trees, tz, num_threads, on_refused, on_limit)
    wanted = sorted({i for hits in candidates for i in hits})
    if not wanted:
        return []
    from _tavik_core import PatternError

    events = {}
    for start in range(0, len(wanted), 4096):
        for e in read_batch(log, wanted[start:start + 4096], EVENT_FIELDS, tz, on_unreadable):
            events[e["event_index"]] = e
    # Network rules compare numeric endpoints, which the read path shows as names where the log has them.
    network = [i for i in events if events[i].get("operation") in ("TCP Connect", "TCP Accept", "UDP Send",
                                                                   "UDP Receive")]
    for i, path in zip(network, log.filter_paths(network) if network else []):
        events[i]["endpoints"] = path
    processes = ProcessInfo.of(log, tz) if any(r.category == "process_creation" for r in rules) else None
    # Each rule's hits in its candidates' order (ascending events), the rules in order; the projection of an
    # event for a category is made once.
    projected: dict[str, dict[int, dict[str, Any] | None]] = {}
    hits: list[Hit] = []
    for k, (rule, indices) in enumerate(zip(rules, candidates)):
        if not indices:
            continue
        category = rule.category
        of_category = projected.get(category)
        if of_category is None:
            of_category = projected[category] = {}
        for i in [i for i in indices if i not in of_category]:
            event = events.get(i)
            of_category[i] = None if event is None else project(category, event, processes)
        # A rule whose tree is its condition has its candidates of the category as hits, unless a search of the
        # scan stopped at the match limit (the tree's answer may then differ from the matcher's).
        if rule.exact and k not in limited:
            hits += [Hit(rule, i, events[i], fields) for i in indices if (fields := of_category[i]) is not None]
        else:
            try:
                check = _remembering(rule.matcher, rule.field_names, CATEGORIES[category].fields)
            except (PatternError, ValueError) as exc:  # a rule read from the cache that no longer compiles
                if on_refused is not None:
                    on_refused(rule, str(exc))
                continue
            for i in indices:
                fields = of_category[i]
                if fields is None:
                    continue
                result = check(fields)
                if result:
                    hits.append(Hit(rule, i, events[i], fields))
                elif result is None and on_limit is not None:
                    on_limit(rule, i, "a pattern search reached the match limit")
    # By event, each event's hits in rule order: the sort is stable.
    hits.sort(key=attrgetter("event_index"))
    return hits


# Answers one rule's matcher keeps for the values it reads; beyond this many different ones it stops keeping.
_REMEMBERED = 4096


def _remembering(matcher: Callable[[dict[str, Any]], bool | None], names: tuple[str, ...],
                 projected: Container[str]) -> Callable[[dict[str, Any]], bool | None]:
    """The matcher, answering again from memory for values it has seen (the fields a rule reads often repeat
    over events: the child process's user and integrity over the Process Creates of one process, a key over
    many value sets). Projected values are texts, integers or None, which compare equal only when the matcher
    sees them alike."""
    answers: dict[Any, bool | None] = {}
    # The values as a key. A field the category's projection never holds (`projected`: the category's fields)
    # reads as None in every event, so it is left out; the others are in every projection of the category but
    # for a few (a process creation's child fields, a value set's data), which read as None where absent.
    names = tuple(n for n in names if n in projected)
    by_get: Callable[[dict[str, Any]], Any] = ((lambda fields: fields.get(names[0])) if len(names) == 1 else
                                               (lambda fields: tuple([fields.get(n) for n in names])))
    # The values by one lookup, until a projection lacks one of the fields; by name from then on.
    key_of: Callable[[dict[str, Any]], Any] = itemgetter(*names) if names else (lambda fields: ())

    def check(fields: dict[str, Any]) -> bool | None:
        nonlocal key_of
        try:
            key = key_of(fields)
        except KeyError:
            key_of = by_get
            key = by_get(fields)
        try:
            return answers[key]
        except KeyError:
            pass
        except TypeError:  # a value that cannot be a key
            return matcher(fields)
        result = matcher(fields)
        if len(answers) < _REMEMBERED:
            answers[key] = result
        return result

    return check


def level_at_least(rule: HuntRule, minimum: str | None) -> bool:
    if not minimum:
        return True
    level = rule.level
    return level in LEVELS and LEVELS.index(level) >= LEVELS.index(minimum)
