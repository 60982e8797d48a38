"""What one log did that another did not: `diff` reduces the events of two logs to behaviour keys and compares them.

An event's key is what the program did, not when or under which numbers:
the process's image name, the operation, the path, the detail members that
matter for that operation (`DETAIL_MEMBERS`) and the result. PIDs, TIDs,
times, durations, handles, addresses and every other detail member are
never part of it, and the texts are normalised (`NORMALIZATIONS`) so that
random temporary names, GUIDs, hexadecimal runs, the user's profile folder
and SID, the volume number and ephemeral network ports match across runs::

    result = tavik.diff("good.pml", "bad.pml")
    for row in result.rows[:10]:
        print(row["change"], row["process"], row["operation"], row["path"], row["result_a"], row["result_b"])

Both logs are read through the column path (`tavik.iter_arrow`) a batch at
a time; each batch is grouped by its raw values, as ids that hold across
the log's batches, and the groups are merged into one table per log. The
texts of the keys are made at the end, once per distinct value and group.
Memory therefore follows the number of distinct keys, not of events.
"""

from __future__ import annotations

import contextlib
import os
import threading
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Collection, Iterator, Sequence

import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

from .logs import open_log
from .reading import UnreadableEvent

if TYPE_CHECKING:
    from _tavik_core import VeskoReaderCore

__all__ = [
    "CHANGES",
    "COLUMNS",
    "DETAIL_MEMBERS",
    "NORMALIZATIONS",
    "LogDiff",
    "check_normalize",
    "diff",
    "key_events",
    "normalize_text",
]

NORMALIZATIONS = ("case", "profile", "sid", "guid", "temp", "hex", "volume", "network")
"""The normalisations of paths, process names and detail members, all applied by default:

- case: letter case is ignored (Windows paths and names are case-insensitive);
- profile: the folder name in ``X:\\Users\\NAME`` becomes ``<user>`` (Public, Default,
  Default User and All Users stay);
- sid: user and domain SIDs (``S-1-5-21-…``, ``S-1-12-1-…``) become ``<SID>``;
- guid: GUIDs become ``<GUID>``;
- temp: a path component ending in ``.tmp`` becomes ``<tmp>.tmp``, ``tmp`` followed by 8
  letters, digits or ``_`` becomes ``<tmp>``, ``_MEI`` and digits becomes ``_MEI<n>``;
- hex: a run of 8 or more hexadecimal digits between non-alphanumerics becomes ``<hex>``;
- volume: ``\\Device\\HarddiskVolumeN`` becomes ``\\Device\\HarddiskVolume<n>``;
- network: on TCP and UDP events the local address becomes ``<local>`` and ports of the
  ephemeral range (49152-65535) become ``<port>``.
"""

DETAIL_MEMBERS: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    # operation: (members that say what was asked, members that say what came of it)
    "CreateFile": (("Disposition",), ("OpenResult",)),
    "RegCreateKey": ((), ("Disposition",)),
    "RegSetValue": (("Type",), ()),
    "QueryDirectory": (("Filter",), ()),
    "SetDispositionInformationFile": (("Delete",), ()),
    "SetDispositionInformationEx": (("Delete",), ()),
    "SetRenameInformationFile": (("FileName",), ()),
    "SetRenameInformationEx": (("FileName",), ()),
    "SetRenameInformationExBypassAccessCheck": (("FileName",), ()),
    "SetLinkInformationFile": (("FileName",), ()),
}
"""The detail members in the key, per operation. The first go with the path (a
CreateFile that opens and one that overwrites are different actions); the
second go with the result, so that "SUCCESS (Opened)" against "SUCCESS
(Created)" is another result of the same action."""

CHANGES = ("only_a", "only_b", "result", "count")
"""How a key differs: it occurs only in A, only in B, in both with another result, or with other counts."""

COLUMNS = ("kind", "change", "process", "operation", "path", "detail", "result_a", "result_b",
           "count_a", "count_b", "first_a", "first_b", "weight")
"""The fields of every row of `LogDiff.records()`."""

_READ_FIELDS = ["process_name", "operation", "path", "result", "process_index"]

_SUBJECT = ["p", "o", "k", "d"]
"""Key columns of a normalised group: process, operation, path, detail members (what was done)."""
_KEY = [*_SUBJECT, "r"]
"""...and the result with its result members (what came of it)."""
_GROUP_COLUMNS = [*_KEY, "n", "first", "ps", "ks", "ds"]
"""A log's groups: the key, events, first event, and the shown process, path and detail members."""

_MAX_DEPTH = 64
"""Most ancestors followed when naming a process's parent chain."""

# -- normalisation --------------------------------------------------------------------------

_SHARED_PROFILES = r"(?i)^(?:[a-z]:|\\device\\[^\\]+)\\users\\(?:public|default|default user|all users)(?:\\|$)"
_HEX = r"(^|[^0-9A-Za-z])[0-9A-Fa-f]{8,}($|[^0-9A-Za-z])"
_EPHEMERAL = r"(?:4915[2-9]|491[6-9]\d|49[2-9]\d\d|5\d{4}|6[0-4]\d{3}|65[0-4]\d\d|655[0-2]\d|6553[0-5])"

# (normalisation, pattern, replacement), applied in this order: GUIDs and SIDs
# before hexadecimal runs, which would take their digits apart.
_REWRITES: tuple[tuple[str, str, str], ...] = (
    ("volume", r"(?i)^\\device\\harddiskvolume\d+", r"\\Device\\HarddiskVolume<n>"),
    ("profile", r"(?i)^((?:[a-z]:|\\device\\[^\\]+)\\users\\)[^\\]+", r"\1<user>"),
    ("sid", r"S-1-(?:5-21|12-1)(?:-\d+){4}", "<SID>"),
    ("guid", r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}", "<GUID>"),
    ("temp", r"(?i)(^|\\)[^\\]*\.tmp(\\|$)", r"\1<tmp>.tmp\2"),
    ("temp", r"(?i)(^|\\)tmp[0-9a-z_]{8}(\.[^\\]*)?(\\|$)", r"\1<tmp>\2\3"),
    ("temp", r"(?i)(^|\\)_MEI\d+(\\|$)", r"\1_MEI<n>\2"),
    # A run right after a replaced one lost its leading separator to that match: a second pass takes it.
    ("hex", _HEX, r"\1<hex>\2"),
    ("hex", _HEX, r"\1<hex>\2"),
)
_NETWORK_REWRITES = (
    (r"^(.*):([^:\s]+) -> ", r"<local>:\2 -> "),
    (r":" + _EPHEMERAL + r"( -> |$)", r":<port>\1"),
)
_ENDPOINTS = r"^[^\\]*:[^:\\\s]+ -> [^\\]*:[^:\\\s]+$"
"""The path of a TCP or UDP event ("host:port -> host:port"); file and registry paths hold backslashes."""

_MERGE_AT = 1 << 16
"""Least number of batch groups held before they are merged (then up to twice the merged ones)."""

_BATCH_SIZE = 1 << 17
"""Events read and grouped at a time (fewer, larger batches spend less per batch in Python)."""


def check_normalize(normalize: Collection[str] | None) -> frozenset[str]:
    """The set of normalisations to apply (None: all of them); an unknown name is a ValueError."""
    if normalize is None:
        return frozenset(NORMALIZATIONS)
    chosen = frozenset(normalize)
    unknown = sorted(chosen - set(NORMALIZATIONS))
    if unknown:
        raise ValueError(f"Unknown normalisation: {', '.join(unknown)} (valid: {', '.join(NORMALIZATIONS)})")
    return chosen


def _normalized(text: pa.Array, normalize: frozenset[str]) -> pa.Array:
    """`text` with the rewrites of `normalize`, letter case kept."""
    for name, pattern, replacement in _REWRITES:
        if name not in normalize:
            continue
        replaced = pc.replace_substring_regex(text, pattern, replacement)
        if name == "profile":
            replaced = pc.if_else(pc.match_substring_regex(text, _SHARED_PROFILES), text, replaced)
        text = replaced
    if "network" in normalize:
        endpoints = pc.match_substring_regex(text, _ENDPOINTS)
        if pc.any(endpoints).as_py():
            replaced = text
            for pattern, replacement in _NETWORK_REWRITES:
                replaced = pc.replace_substring_regex(replaced, pattern, replacement)
            text = pc.if_else(endpoints, replaced, text)
    return text


def normalize_text(text: str, normalize: Collection[str] | None = None) -> str:
    """One text as `diff` normalises a path, a process name or a detail member (letter case kept)."""
    return str(_normalized(pa.array([text], pa.large_string()), check_normalize(normalize))[0])


class _Values:
    """The distinct values of one column across a log's batches, each with an id that holds for the whole log.

    Only a batch's dictionary (its few distinct values) is looked up here;
    `take` spreads the ids to the events. Texts made of the values are built
    once per distinct value (`normalized`).
    """

    def __init__(self) -> None:
        self.ids: dict[str | None, int] = {}
        self._shown: list[pa.Array] = []
        self._key: list[pa.Array] = []
        self._normalized = 0

    def codes(self, column: pa.DictionaryArray) -> pa.Array:
        """The ids of the values of `column` (null where it is null)."""
        ids = self.ids
        mapping = [ids.setdefault(v, len(ids)) for v in column.dictionary.to_pylist()]
        if mapping == list(range(len(mapping))):  # the codes are the ids already
            return column.indices.cast(pa.int32())
        return pc.take(pa.array(mapping, pa.int32()), column.indices)

    def values(self) -> pa.Array:
        """The values, by id."""
        return pa.array(list(self.ids), pa.large_string())

    def normalized(self, normalize: frozenset[str]) -> tuple[pa.Array, pa.Array]:
        """The shown text (letter case kept) and the key text of each value, by id; each value is rewritten once."""
        if len(self.ids) > self._normalized:
            new = pa.array(list(self.ids)[self._normalized:], pa.large_string())
            shown = _normalized(new, normalize)
            self._shown.append(shown)
            self._key.append(pc.utf8_lower(shown) if "case" in normalize else shown)
            self._normalized = len(self.ids)
        if len(self._shown) > 1:
            self._shown, self._key = [pa.concat_arrays(self._shown)], [pa.concat_arrays(self._key)]
        if not self._shown:
            empty = pa.array([], pa.large_string())
            return empty, empty
        return self._shown[0], self._key[0]


# -- reading and grouping one log -------------------------------------------------------------


def _member_columns() -> list[tuple[str, str, str, list[str]]]:
    """(column name, role, member, the operations that keep it) for every member of DETAIL_MEMBERS."""
    columns = []
    for role, at in (("key", 0), ("result", 1)):
        for member in sorted({m for kept in DETAIL_MEMBERS.values() for m in kept[at]}):
            ops = sorted(op for op, kept in DETAIL_MEMBERS.items() if member in kept[at])
            columns.append((f"{role}:{member}", role, member, ops))
    return columns


_MEMBER_COLUMNS = _member_columns()
_MEMBER_REQUESTS = {member: sorted({op for _, _, m, ops in _MEMBER_COLUMNS if m == member for op in ops})
                    for member in sorted({member for _, _, member, _ in _MEMBER_COLUMNS})}
"""The members read with each batch, each for the operations of all its columns."""
_ONE_MEMBER_PER_ROLE = all(len(kept) <= 1 for both in DETAIL_MEMBERS.values() for kept in both)
"""Whether every operation keeps at most one member of each role, so a key has at most one of each."""

_CODE_KEYS = ["proc", "op", "path", "res"]
"""The columns of ids every group of raw values has; the members read follow."""


def _in(codes: pa.Array, dictionary: pa.Array, values: pa.Array) -> pa.Array:
    """Whether the value of each code into `dictionary` is among `values`, tested once per dictionary entry."""
    return pc.fill_null(pc.take(pc.is_in(dictionary, value_set=values), codes), False)


class _Reducer:
    """Groups the events of one log by their raw values, as ids that hold across its batches (`_Values`);
    the texts of the keys are made from the groups (`keyed`), once per distinct value."""

    def __init__(self, normalize: frozenset[str], details: bool):
        self.normalize = normalize
        self.details = details
        self.names, self.operations, self.paths, self.results = _Values(), _Values(), _Values(), _Values()
        self.members = {member: _Values() for member in _MEMBER_REQUESTS}

    def groups(self, batch: pa.RecordBatch, aggregations: list[tuple[str, str]]) -> pa.Table:
        """The batch's events grouped by raw values: the id columns and `aggregations` of event_index."""
        codes = {"proc": self.names.codes(batch.column("process_name")),
                 "op": self.operations.codes(batch.column("operation")),
                 "path": self.paths.codes(pc.dictionary_encode(batch.column("path"))),
                 "res": self.results.codes(batch.column("result")),
                 "event_index": batch.column("event_index")}
        for member in _MEMBER_REQUESTS if self.details else ():
            # The member columns come null where the operation keeps no such member; a
            # column that is null throughout adds nothing to any key and is left out.
            column = batch.column("detail." + member)
            if column.null_count < len(column):
                codes[member] = self.members[member].codes(column)
        keys = [name for name in codes if name != "event_index"]
        return pa.table(codes).group_by(keys, use_threads=False).aggregate(aggregations)

    def keyed(self, table: pa.Table) -> pa.Table:
        """Groups of ids turned into normalised key columns (p, o, k, d, r) and shown texts (ps, ks, ds);
        the other columns are kept."""
        n = table.num_rows
        shown_names, key_names = self.names.normalized(self.normalize)
        shown_paths, key_paths = self.paths.normalized(self.normalize)
        operations = self.operations.values()
        proc, path, op = _col(table, "proc"), _col(table, "path"), _col(table, "op")
        detail_shown, detail_key, outcome = [], [], []
        for _, role, member, ops in _MEMBER_COLUMNS:
            if member not in table.column_names:
                continue
            codes = _col(table, member)
            if len(ops) < len(_MEMBER_REQUESTS[member]):  # read for more operations than this role's
                codes = pc.if_else(_in(op, operations, pa.array(ops, pa.large_string())), codes,
                                   pa.scalar(None, codes.type))
            if role == "key":
                shown, key = self.members[member].normalized(self.normalize)
                label = _text(f"{member}: ")  # put on the few distinct values, then spread
                detail_shown.append(pc.take(pc.binary_join_element_wise(label, shown, _text("")), codes))
                detail_key.append(pc.take(pc.binary_join_element_wise(label, key, _text("")), codes))
            else:
                outcome.append(pc.take(self.members[member].values(), codes))
        result = pc.take(self.results.values(), _col(table, "res"))
        if outcome:
            joined = _joined(outcome, n)
            result = pc.if_else(pc.equal(joined, ""), result,
                                pc.binary_join_element_wise(result, _text(" ("), joined, _text(")"), _text("")))

        def texts(values: pa.Array, codes: pa.Array) -> pa.Array:
            # Null keys never match in a join: an event without a text has "".
            return pc.fill_null(pc.take(values, codes), "")

        columns = {
            "p": texts(key_names, proc), "o": texts(operations, op), "k": texts(key_paths, path),
            "d": _joined(detail_key, n), "r": pc.fill_null(result, ""), "ps": texts(shown_names, proc),
            "ks": texts(shown_paths, path), "ds": _joined(detail_shown, n),
        }
        for name in table.column_names:
            if name not in columns and name not in _CODE_KEYS and name not in _MEMBER_REQUESTS:
                columns[name] = table.column(name)
        return pa.table(columns)


def _text(text: str) -> pa.Scalar:
    """A text scalar of the type of the texts here (large_string, as paths come)."""
    return pa.scalar(text, pa.large_string())


def _col(table: pa.Table, name: str) -> pa.Array:
    """One column as a single array (the element-wise kernels want equal chunks)."""
    return table.column(name).combine_chunks()


def _joined(parts: list[pa.Array], n: int) -> pa.Array:
    """The non-null texts of each row of `parts` joined with ", " ("" when all are null).

    (binary_join_element_wise with null_handling="skip" drops all-null rows.)
    """
    if parts and _ONE_MEMBER_PER_ROLE:  # the parts of a role are never set on one row together
        return pc.fill_null(pc.coalesce(*(part.cast(pa.large_string()) for part in parts)), "")
    acc = pa.nulls(n, pa.large_string())
    for part in parts:
        part = part.cast(pa.large_string())
        both = pc.binary_join_element_wise(acc, part, _text(", "))
        acc = pc.if_else(pc.is_null(acc), part, pc.if_else(pc.is_null(part), acc, both))
    return pc.fill_null(acc, "")


def _merge_codes(tables: list[pa.Table]) -> pa.Table:
    """Groups of ids merged into one row per group: counts summed, first event the least.

    A member column left out of a batch (null throughout) is null in the merged rows.
    """
    table = pa.concat_tables(tables, promote_options="default") if len(tables) > 1 else tables[0]
    keys = [name for name in table.column_names if name not in ("n", "first")]
    merged = table.group_by(keys, use_threads=False).aggregate([("n", "sum"), ("first", "min")])
    return merged.rename_columns({"n_sum": "n", "first_min": "first"})


def _merge(table: pa.Table) -> pa.Table:
    """Groups with their texts merged into one row per key: counts summed, first event and shown texts the least."""
    merged = table.group_by(_KEY, use_threads=False).aggregate(
        [("n", "sum"), ("first", "min"), ("ps", "min"), ("ks", "min"), ("ds", "min")])
    merged = merged.rename_columns([c.rsplit("_", 1)[0] if c.endswith(("_sum", "_min")) else c
                                    for c in merged.column_names])
    return merged.select(_GROUP_COLUMNS)


@dataclass
class _Side:
    """One log reduced: its keys, its events, and the first event and event count of each process."""

    keys: pa.Table
    events: int
    processes: dict[int, list[int]]
    process_table: Sequence[Any]


@contextlib.contextmanager
def _opened(log: Any) -> Iterator[VeskoReaderCore]:
    """An open reader: `log` itself, or the log at path `log` (closed on exit)."""
    if isinstance(log, (str, bytes, os.PathLike)):
        with open_log(os.fsdecode(log)) as reader:
            yield reader
    else:
        yield log


def _batches(reader: VeskoReaderCore, where: Any, tz: int, details: bool, num_threads: int,
             on_unreadable: Callable[[UnreadableEvent], None] | None) -> Iterator[pa.RecordBatch]:
    """The non-empty record batches of the fields a key is made of (and "event_index", "process_index"),
    with the detail members of `_MEMBER_REQUESTS` when `details`."""
    from concurrent.futures import ThreadPoolExecutor

    from .arrow import iter_arrow

    batches = iter(iter_arrow(reader, _READ_FIELDS, where, tz=tz, batch_size=_BATCH_SIZE, num_threads=num_threads,
                              on_unreadable=on_unreadable, detail_members=_MEMBER_REQUESTS if details else None))
    # The next batch is read (natively, without the GIL) while the caller groups this one.
    with ThreadPoolExecutor(1, thread_name_prefix="tavik-diff-read") as pool:
        ahead = pool.submit(next, batches, None)
        while True:
            batch = ahead.result()
            if batch is None:
                return
            ahead = pool.submit(next, batches, None)
            if batch.num_rows:
                yield batch


def _reduce(log: Any, where: Any, tz: int, normalize: frozenset[str], details: bool, num_threads: int,
            on_unreadable: Callable[[UnreadableEvent], None] | None, stop: threading.Event | None = None) -> _Side:
    """One log reduced to its keys; ends early (with a part of them) once `stop` is set."""
    parts: list[pa.Table] = []
    pending = merged_rows = events = 0
    processes: dict[int, list[int]] = {}
    reducer = _Reducer(normalize, details)
    with _opened(log) as reader:
        for batch in _batches(reader, where, tz, details, num_threads, on_unreadable):
            if stop is not None and stop.is_set():
                break
            events += batch.num_rows
            groups = reducer.groups(batch, [("event_index", "count"), ("event_index", "min")])
            parts.append(groups.rename_columns({"event_index_count": "n", "event_index_min": "first"}))
            pending += groups.num_rows
            if pending > max(_MERGE_AT, 2 * merged_rows):  # hold about as many rows as there are distinct groups
                parts = [_merge_codes(parts)]
                merged_rows = pending = parts[0].num_rows
            by_process = pa.table({"i": batch.column("process_index"), "e": batch.column("event_index")}).group_by(
                "i", use_threads=False).aggregate([("e", "min"), ("e", "count")])
            for index, first, count in zip(*(by_process.column(c).to_pylist() for c in ("i", "e_min", "e_count"))):
                seen = processes.setdefault(index, [first, 0])
                seen[0] = min(seen[0], first)
                seen[1] += count
        process_table = reader.processes(0)
    # The texts of the keys, once per distinct group; groups of other raw values may share a key.
    keys = _merge(reducer.keyed(_merge_codes(parts))) if parts else _empty_keys()
    return _Side(keys, events, processes, process_table)


def _empty_keys() -> pa.Table:
    text, number = pa.array([], pa.large_string()), pa.array([], pa.int64())
    return pa.table({"p": text, "o": text, "k": text, "d": text, "r": text, "n": number, "first": number,
                     "ps": text, "ks": text, "ds": text})


@dataclass
class LogDiff:
    """The differences between logs A and B.

    `rows` are the keys that differ, one dict per action (process, operation,
    path, detail members), ordered by change (`CHANGES`) and, within each,
    by weight (the number of events that differ), heaviest first. Each has
    the fields of `COLUMNS` ("kind" is "event") and "key", the normalised
    key `key_events` takes. `processes` are the parent chains of processes
    ("explorer.exe > app.exe") whose number differs ("kind" "process").
    `events` and `keys` count the events read and the distinct keys of A and B.
    """

    rows: list[dict[str, Any]]
    processes: list[dict[str, Any]]
    events: tuple[int, int]
    keys: tuple[int, int]
    normalize: frozenset[str] = field(default_factory=lambda: frozenset(NORMALIZATIONS))
    details: bool = True

    @property
    def trees_differ(self) -> bool:
        """Whether the processes that have events form other parent chains in A and in B."""
        return bool(self.processes)

    def records(self) -> list[dict[str, Any]]:
        """The process rows, then the key rows, each with the fields of `COLUMNS` only."""
        return [{c: r[c] for c in COLUMNS} for r in (*self.processes, *self.rows)]


def _outcomes_text(outcomes: list[tuple[str, int, int]]) -> str:
    """The results of one side: "SUCCESS", or "3 SUCCESS; 1 NAME NOT FOUND" when there are several."""
    if len(outcomes) == 1:
        return outcomes[0][0]
    return "; ".join(f"{count} {result}" for result, count, _ in outcomes)


def _row(subject: tuple[str, ...], shown: tuple[str, str, str], a: dict[str, tuple[int, int]],
         b: dict[str, tuple[int, int]]) -> dict[str, Any] | None:
    """The row of one action from its results on each side ({result: (count, first event)}), or None if equal."""
    if {r: c for r, (c, _) in a.items()} == {r: c for r, (c, _) in b.items()}:
        return None
    count_a = sum(c for c, _ in a.values())
    count_b = sum(c for c, _ in b.values())
    only_a = {r: v for r, v in a.items() if r not in b}
    only_b = {r: v for r, v in b.items() if r not in a}
    shared_diff = sum(abs(a[r][0] - b[r][0]) for r in a.keys() & b.keys())
    if not b:
        change, weight = "only_a", count_a
    elif not a:
        change, weight = "only_b", count_b
    elif only_a or only_b:
        change = "result"
        weight = sum(c for c, _ in only_a.values()) + sum(c for c, _ in only_b.values()) + shared_diff
    else:
        change, weight = "count", shared_diff

    def first(side: dict[str, tuple[int, int]], own: dict[str, tuple[int, int]]) -> int | None:
        # The first event of a result the other side lacks, else the action's first event.
        pick = own or side
        return min(f for _, f in pick.values()) if pick else None

    def ordered(side: dict[str, tuple[int, int]]) -> list[tuple[str, int, int]]:
        return sorted(((r, c, f) for r, (c, f) in side.items()), key=lambda x: (-x[1], x[0]))

    return {
        "kind": "event", "change": change, "process": shown[0], "operation": subject[1], "path": shown[1],
        "detail": shown[2], "result_a": _outcomes_text(ordered(a)) if a else "",
        "result_b": _outcomes_text(ordered(b)) if b else "", "count_a": count_a, "count_b": count_b,
        "first_a": first(a, only_a), "first_b": first(b, only_b), "weight": weight, "key": subject,
    }


def _compare_keys(a: pa.Table, b: pa.Table) -> list[dict[str, Any]]:
    """The rows of the actions whose results or counts differ."""
    joined = a.join(b, keys=_KEY, join_type="full outer", left_suffix="_a", right_suffix="_b")
    differs = pc.not_equal(pc.fill_null(joined.column("n_a"), 0), pc.fill_null(joined.column("n_b"), 0))
    joined = joined.append_column("differs", differs)
    subjects = joined.group_by(_SUBJECT).aggregate([("differs", "any")]).filter(pc.field("differs_any"))
    changed = joined.join(subjects, keys=_SUBJECT, join_type="left semi")
    actions: dict[tuple[str, ...], tuple[list[str], dict[str, tuple[int, int]], dict[str, tuple[int, int]]]] = {}
    for r in changed.to_pylist():
        subject = tuple(r[c] for c in _SUBJECT)
        shown, on_a, on_b = actions.setdefault(subject, ([], {}, {}))
        if not shown or r["ps_a"] is not None:  # A's letter case when A has it
            shown[:] = [r["ps_a"] or r["ps_b"], r["ks_a"] if r["ks_a"] is not None else r["ks_b"],
                        r["ds_a"] if r["ds_a"] is not None else r["ds_b"]]
        if r["n_a"]:
            on_a[r["r"]] = (r["n_a"], r["first_a"])
        if r["n_b"]:
            on_b[r["r"]] = (r["n_b"], r["first_b"])
    rows = []
    for subject, (shown, on_a, on_b) in actions.items():
        row = _row(subject, (shown[0], shown[1], shown[2]), on_a, on_b)
        if row is not None:
            rows.append(row)
    order = {c: i for i, c in enumerate(CHANGES)}
    rows.sort(key=lambda r: (order[r["change"]], -r["weight"], r["key"]))
    return rows


def _chains(side: _Side, normalize: frozenset[str]) -> dict[tuple[str, ...], list[Any]]:
    """{parent chain key: [shown chain, number of processes, first event, events]} of the processes with events."""
    by_index = {p["process_index"]: p for p in side.process_table}
    names = sorted({p["process_name"] for p in side.process_table})
    shown_names = _normalized(pa.array(names, pa.string()), normalize).to_pylist() if names else []
    shown_of = dict(zip(names, shown_names))
    key_of = {n: (s.lower() if "case" in normalize else s) for n, s in shown_of.items()}
    chains: dict[tuple[str, ...], list[Any]] = {}
    for index, (first, count) in side.processes.items():
        chain: list[str] = []
        seen: set[int] = set()
        p = by_index.get(index)
        while p is not None and p["process_index"] not in seen and len(chain) < _MAX_DEPTH:
            seen.add(p["process_index"])
            chain.append(p["process_name"])
            p = by_index.get(p["parent_process_index"])
        if not chain:  # an event of a process missing from the table
            chain = [f"<process {index}>"]
        chain.reverse()
        key = tuple(key_of.get(n, n) for n in chain)
        entry = chains.setdefault(key, [" > ".join(shown_of.get(n, n) for n in chain), 0, first, 0])
        entry[1] += 1
        entry[2] = min(entry[2], first)
        entry[3] += count
    return chains


def _compare_processes(a: _Side, b: _Side, normalize: frozenset[str]) -> list[dict[str, Any]]:
    chains_a, chains_b = _chains(a, normalize), _chains(b, normalize)
    rows = []
    for key in chains_a.keys() | chains_b.keys():
        ca, cb = chains_a.get(key), chains_b.get(key)
        count_a, count_b = (ca[1] if ca else 0), (cb[1] if cb else 0)
        if count_a == count_b:
            continue
        change = "only_a" if not cb else "only_b" if not ca else "count"
        shown = (ca or cb)[0]  # type: ignore[index]
        rows.append({
            "kind": "process", "change": change, "process": shown.rsplit(" > ", 1)[-1], "operation": "",
            "path": shown, "detail": "", "result_a": "", "result_b": "", "count_a": count_a, "count_b": count_b,
            "first_a": ca[2] if ca else None, "first_b": cb[2] if cb else None,
            "weight": abs(count_a - count_b), "key": key,
        })
    order = {c: i for i, c in enumerate(CHANGES)}
    rows.sort(key=lambda r: (order[r["change"]], -r["weight"], r["key"]))
    return rows


_SAME = object()


def _serialized(callback: Callable[[UnreadableEvent], None]) -> Callable[[UnreadableEvent], None]:
    """`callback` behind a lock."""
    lock = threading.Lock()

    def call(event: UnreadableEvent) -> None:
        with lock:
            callback(event)

    return call


def diff(
    a: Any,
    b: Any,
    where: Any = None,
    *,
    where_b: Any = _SAME,
    normalize: Collection[str] | None = None,
    details: bool = True,
    tz: int = 0,
    num_threads: int = 0,
    on_unreadable: Callable[[UnreadableEvent], None] | None = None,
) -> LogDiff:
    """Compare what logs `a` and `b` (paths or open readers) did; see `LogDiff`.

    `where` is a filter tree as `filter_events` takes it, for both logs
    unless `where_b` gives B its own. `normalize` names the normalisations
    to apply (None: all of `NORMALIZATIONS`); `details=False` leaves the
    detail members out of the keys (and reads no detail). Unreadable events
    are skipped and handed to `on_unreadable` (or summed up in one warning).
    """
    from concurrent.futures import ThreadPoolExecutor

    chosen = check_normalize(normalize)
    tree_b = where if where_b is _SAME else where_b
    if on_unreadable is not None:  # called from both sides' threads, one call at a time
        on_unreadable = _serialized(on_unreadable)
    # B is reduced on a thread of its own while A is here: the grouping of
    # either runs while the other reads. A failure on one side stops the other.
    stop = threading.Event()

    def reduce_b() -> _Side:
        try:
            return _reduce(b, tree_b, tz, chosen, details, num_threads, on_unreadable, stop)
        except BaseException:
            stop.set()
            raise

    with ThreadPoolExecutor(1, thread_name_prefix="tavik-diff-b") as pool:
        future_b = pool.submit(reduce_b)
        try:
            side_a = _reduce(a, where, tz, chosen, details, num_threads, on_unreadable, stop)
        except BaseException:
            stop.set()
            raise
        side_b = future_b.result()
    return LogDiff(
        rows=_compare_keys(side_a.keys, side_b.keys),
        processes=_compare_processes(side_a, side_b, chosen),
        events=(side_a.events, side_b.events),
        keys=(side_a.keys.num_rows, side_b.keys.num_rows),
        normalize=chosen,
        details=details,
    )


def key_events(
    log: Any,
    key: Sequence[str],
    where: Any = None,
    *,
    normalize: Collection[str] | None = None,
    details: bool = True,
    tz: int = 0,
    limit: int | None = None,
    num_threads: int = 0,
) -> tuple[list[int], int]:
    """The events of `log` whose action is `key` (a row's "key"): (the first `limit` indices, how many there are).

    `where`, `normalize` and `details` must be those the row was found with.
    Only the events of the key's operation are read.
    """
    from .rules import rules_to_tree

    chosen = check_normalize(normalize)
    process, operation, path, detail = key
    tree = rules_to_tree([("operation", "is", operation, "include")])
    if where is not None:
        tree = {"AND": [tree, where]}
    found: list[int] = []
    total = 0
    with _opened(log) as reader:
        reducer = _Reducer(chosen, details)
        # Batches come in event order, so the first indices found are the first events.
        for batch in _batches(reader, tree, tz, details, num_threads, lambda event: None):
            keyed = reducer.keyed(reducer.groups(batch, [("event_index", "list")]))
            match = pc.and_(pc.and_(pc.equal(keyed.column("p"), process), pc.equal(keyed.column("k"), path)),
                            pc.equal(keyed.column("d"), detail))
            indices = pc.list_flatten(pc.filter(keyed.column("event_index_list"), match))
            total += len(indices)
            if limit is None or len(found) < limit:
                found.extend(sorted(indices.to_pylist()))
    return (found if limit is None else found[:limit]), total
