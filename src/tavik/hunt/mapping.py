"""Sigma log sources over PML events: the events of each category and where each Sigma field comes from.

The categories are data, read from `mapping.yml` when this module is
imported: for each, a module filter tree that selects its events (always an
event class, its operations and a successful result, and where the module
can say it cheaply a condition on the detail as shown, "detail_text"), the name of a test of one
read event (`selects`, a function here) that decides exactly, and the Sigma
fields with the module field that holds each exactly on the event (None:
only the projection has it). `project` turns a read event into the Sigma
fields of a category, or None when the event is not of it.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from importlib import resources
from typing import Any

from ..reading import read_batch

__all__ = ["CATEGORIES", "Category", "EVENT_FIELDS", "OPERATION_FIELDS", "ProcessInfo", "project", "registry_key"]

# Fields the log reads for the projection.
EVENT_FIELDS = ["timestamp", "process_index", "process_name", "pid", "image_path", "command_line", "user",
                "integrity", "operation", "result", "path", "detail", "detail_text"]


def _of(event_class: str, operations: str, *more: Any) -> dict[str, Any]:
    """The events of a class whose operation is one of `operations` (names separated by "|")."""
    names = [["operation", "is", name] for name in operations.split("|")]
    return {"AND": [["event_class", "==", event_class], names[0] if len(names) == 1 else {"OR": names}, *more]}


# CreateFile open results and, when the detail has none, dispositions that create or replace a file.
_WRITTEN_RESULTS = {"Created", "Overwritten", "Superseded"}
_WRITING_DISPOSITIONS = {"Create", "Supersede", "Overwrite", "OverwriteIf"}

Selector = Callable[[dict[str, Any], dict[str, Any]], bool]


def _success(event: dict[str, Any]) -> bool:
    return event.get("result") == "SUCCESS"


def _file_written(event: dict[str, Any], detail: dict[str, Any]) -> bool:
    if event.get("operation") != "CreateFile" or not _success(event):
        return False
    result = detail.get("OpenResult")
    if result is not None and result != "<unknown>":
        return result in _WRITTEN_RESULTS
    return detail.get("Disposition") in _WRITING_DISPOSITIONS


def _file_deleted(event: dict[str, Any], detail: dict[str, Any]) -> bool:
    op = event.get("operation", "")
    if not _success(event):
        return False
    if op == "CreateFile":
        return "Delete On Close" in str(detail.get("Options", ""))
    return op.startswith("SetDispositionInformation") and detail.get("Delete") == "True"


def _key_created(event: dict[str, Any], detail: dict[str, Any]) -> bool:
    return detail.get("Disposition") == "REG_CREATED_NEW_KEY"


def _registry_event(event: dict[str, Any], detail: dict[str, Any]) -> bool:
    op = event.get("operation")
    if op not in _EVENT_TYPES or not _success(event):
        return False
    return op != "RegCreateKey" or _key_created(event, detail)


@dataclass(frozen=True)
class Category:
    """One log source: the module tree of its events, the exact test of a read event, its Sigma fields, and
    whether the tree selects exactly the events the test accepts."""

    name: str
    tree: Any
    selects: Selector
    fields: dict[str, str | None]
    exact: bool = False


def _read_mapping() -> dict[str, Any]:
    """mapping.yml, read as the rule files are (PyYAML's C loader where it has one)."""
    import yaml

    data = (resources.files(__package__) / "mapping.yml").read_bytes()
    mapping: dict[str, Any] = yaml.load(data, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    return mapping


_MAPPING = _read_mapping()

_EVENT_TYPES: dict[str, str] = _MAPPING["registry_event_types"]

# Sigma fields that follow from the operation alone: the value each operation gives. A condition on one is a
# condition on the operation, which the module tests exactly.
OPERATION_FIELDS: dict[str, dict[str, str]] = {
    "EventType": _EVENT_TYPES,
    "Initiated": {"TCP Connect": "true", "UDP Send": "true", "TCP Accept": "false", "UDP Receive": "false"},
    "Protocol": {"TCP Connect": "tcp", "TCP Accept": "tcp", "UDP Send": "udp", "UDP Receive": "udp"},
}


def _selector(name: str, operations: list[str]) -> Selector:
    """The exact test a category names: one of its operations with a successful result, and what more it asks."""
    wanted = set(operations)

    def operation(event: dict[str, Any], detail: dict[str, Any]) -> bool:
        return event.get("operation") in wanted and _success(event)

    tests: dict[str, Selector] = {
        "operation": operation,
        "file_written": _file_written,
        "file_deleted": _file_deleted,
        "new_key": lambda event, detail: operation(event, detail) and _key_created(event, detail),
        "registry_event": _registry_event,
    }
    return tests[name]


def _category(name: str, row: dict[str, Any]) -> Category:
    operations = [str(op) for op in row["operations"]]
    where = row.get("where", [])
    # The tree of class, operations and a successful result is what the "operation" test asks; conditions on
    # the detail's display text only approach the other tests.
    exact = row["selects"] == "operation" and where == [["result", "is", "SUCCESS"]]
    return Category(name, _of(row["class"], "|".join(operations), *where),
                    _selector(row["selects"], operations), dict(row["fields"]), exact)


CATEGORIES: dict[str, Category] = {name: _category(name, row) for name, row in _MAPPING["categories"].items()}


def registry_key(path: str) -> str:
    """A registry path in the short root forms rules use (HKLM\\..., HKU\\...)."""
    for raw, short in (("\\REGISTRY\\MACHINE", "HKLM"), ("\\REGISTRY\\USER", "HKU")):
        if path[: len(raw)].upper() == raw and (len(path) == len(raw) or path[len(raw)] == "\\"):
            return short + path[len(raw):]
    return path


def _dos_path(path: Any) -> Any:
    """A file name as the event paths show it: without the object manager's \\??\\ prefix."""
    if isinstance(path, str) and path.startswith(("\\??\\", "\\\\?\\")) and path[5:6] == ":":
        return path[4:]
    return path


def _shown_data(event: dict[str, Any], detail: dict[str, Any]) -> str:
    """The data of a RegSetValue as the Detail column shows it (binary data as spaced byte pairs), "" when it
    shows none. Its display text is "Type: ..., Length: ..., Data: ...": a type name or number and a length
    come first, so the first ", Data: " starts the data."""
    shown = event.get("detail_text")
    if isinstance(shown, str):
        return shown.partition(", Data: ")[2]
    data = detail.get("Data")  # an event read without its display text
    return "" if data is None else str(data)


def _endpoint(text: str) -> tuple[str, str]:
    host, _, port = text.strip().rpartition(":")
    return host.strip("[]"), port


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
        for e in read_batch(log, starts, ["process_index", "detail"], tz, None) if starts else []:
            if isinstance(e["detail"], dict):
                start_detail.setdefault(int(e["process_index"]), e["detail"])
        return cls(by_pid, start_detail)

    def child(self, pid: Any, parent_pid: int) -> dict[str, Any] | None:
        """The table entry of the process a Process Create made: the one with that PID and the creator as
        parent, or the only one with that PID; None when the table does not hold it."""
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
    row = CATEGORIES.get(category)
    if row is None:
        return None
    raw = event.get("detail")
    detail: dict[str, Any] = raw if isinstance(raw, dict) else {}
    if not row.selects(event, detail):
        return None
    op = event.get("operation", "")
    actor = {"Image": event.get("image_path"), "ProcessId": event.get("pid"), "User": event.get("user"),
             "IntegrityLevel": event.get("integrity"), "CommandLine": event.get("command_line")}
    if category == "process_creation":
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
        return {**actor, "ImageLoaded": event.get("path")}
    if category == "file_rename":
        return {**actor, "SourceFilename": event.get("path"), "TargetFilename": _dos_path(detail.get("FileName"))}
    if category.startswith("file_"):
        return {**actor, "TargetFilename": event.get("path")}
    if category.startswith("registry_"):
        event_type = _EVENT_TYPES[op]
        out = {**actor, "TargetObject": registry_key(str(event.get("path", ""))), "EventType": event_type}
        if event_type == "SetValue":
            out["Details"] = _shown_data(event, detail)
        return out
    # network_connection
    src, _, dst = str(event.get("endpoints", event.get("path", ""))).partition(" -> ")
    src_ip, src_port = _endpoint(src)
    dst_ip, dst_port = _endpoint(dst)
    # Host names: what the read path shows in place of an address, where the log recorded one.
    named_src, _, named_dst = str(event.get("path", "")).partition(" -> ")
    src_name, dst_name = _endpoint(named_src)[0], _endpoint(named_dst)[0]
    return {**actor, "SourceIp": src_ip, "SourcePort": src_port, "DestinationIp": dst_ip,
            "DestinationPort": dst_port, "DestinationHostname": dst_name if dst_name != dst_ip else None,
            "SourceHostname": src_name if src_name != src_ip else None,
            "Initiated": OPERATION_FIELDS["Initiated"].get(op), "Protocol": OPERATION_FIELDS["Protocol"].get(op)}
