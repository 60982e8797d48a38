"""Sigma log sources over PML events: the events of each category and where each Sigma field comes from.

Each category is one row of `CATEGORIES`: a module filter tree that selects
its events (always an event class, its operations and, where the module can
say it cheaply, a successful result and a condition on the detail as it is
shown, its display text "detail_text"), a test
of one read event (`selects`) that decides exactly, and the Sigma fields with
the module field that holds each exactly on the event (None: only the
projection has it). `project` turns a read event into the Sigma fields of a
category, or None when the event is not of it.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from .reading import read_batch

__all__ = ["CATEGORIES", "Category", "EVENT_FIELDS", "ProcessInfo", "project", "registry_key"]

# Fields the log reads for the projection.
EVENT_FIELDS = ["timestamp", "process_index", "process_name", "pid", "image_path", "command_line", "user",
                "integrity", "operation", "result", "path", "detail", "detail_text"]

_SUCCESS = ["result", "is", "SUCCESS"]


def _of(event_class: str, operations: str, *more: Any) -> dict[str, Any]:
    """The events of a class whose operation is one of `operations` (names separated by "|")."""
    names = [["operation", "is", name] for name in operations.split("|")]
    return {"AND": [["event_class", "==", event_class], names[0] if len(names) == 1 else {"OR": names}, *more]}


# CreateFile open results and, when the detail has none, dispositions that create or replace a file.
_WRITTEN_RESULTS = {"Created", "Overwritten", "Superseded"}
_WRITING_DISPOSITIONS = {"Create", "Supersede", "Overwrite", "OverwriteIf"}

_NETWORK_OPERATIONS = ("TCP Connect", "TCP Accept", "UDP Send", "UDP Receive")
_EVENT_TYPES = {"RegCreateKey": "CreateKey", "RegSetValue": "SetValue", "RegDeleteKey": "DeleteKey",
                "RegDeleteValue": "DeleteValue"}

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


def _operation_in(*names: str, success: bool = True) -> Selector:
    wanted = set(names)
    return lambda event, detail: event.get("operation") in wanted and (not success or _success(event))


def _registry_event(event: dict[str, Any], detail: dict[str, Any]) -> bool:
    op = event.get("operation")
    if op not in _EVENT_TYPES or not _success(event):
        return False
    return op != "RegCreateKey" or _key_created(event, detail)


@dataclass(frozen=True)
class Category:
    """One log source: the module tree of its events, the exact test of a read event, its Sigma fields."""

    name: str
    tree: Any
    selects: Selector
    fields: dict[str, str | None]


# Fields of the acting process, which every category but process_creation has.
_ACTOR: dict[str, str | None] = {"Image": "image_path", "ProcessId": "pid", "User": "user",
                                 "IntegrityLevel": "integrity", "CommandLine": "command_line"}
_FILE: dict[str, str | None] = {**_ACTOR, "TargetFilename": "path"}
_REGISTRY: dict[str, str | None] = {**_ACTOR, "TargetObject": None, "EventType": None, "Details": None}
_REGISTRY_OPS = "RegCreateKey|RegSetValue|RegDeleteKey|RegDeleteValue"
_NEW_KEY = ["detail_text", "contains", "Disposition: REG_CREATED_NEW_KEY"]

_ROWS = [
    Category("process_creation", _of("Process", "Process Create", _SUCCESS),
             _operation_in("Process Create"),
             {"Image": "path", "CommandLine": None, "ProcessId": None, "ParentImage": "image_path",
              "ParentCommandLine": "command_line", "ParentProcessId": "pid", "ParentUser": "user", "User": None,
              "IntegrityLevel": None, "CurrentDirectory": None, "Company": None, "Description": None}),
    Category("file_event", _of("File System", "CreateFile", _SUCCESS,
                               ["detail_text", "regex", "OpenResult: (Created|Overwritten|Superseded)"
                                                        "|Disposition: (Create|Supersede|Overwrite|OverwriteIf)"]),
             _file_written, _FILE),
    Category("file_delete", _of("File System", "CreateFile|SetDispositionInformationFile|SetDispositionInformationEx",
                                _SUCCESS,
                                {"OR": [["detail_text", "contains", "Delete On Close"],
                                        ["detail_text", "contains", "Delete: True"]]}),
             _file_deleted, _FILE),
    Category("file_rename", _of("File System", "SetRenameInformationFile|SetRenameInformationEx"
                                "|SetRenameInformationExBypassAccessCheck", _SUCCESS),
             _operation_in("SetRenameInformationFile", "SetRenameInformationEx",
                           "SetRenameInformationExBypassAccessCheck"),
             {**_ACTOR, "SourceFilename": "path", "TargetFilename": None}),
    Category("file_access", _of("File System", "CreateFile", _SUCCESS), _operation_in("CreateFile"), _FILE),
    Category("registry_add", _of("Registry", "RegCreateKey", _SUCCESS, _NEW_KEY),
             lambda e, d: _operation_in("RegCreateKey")(e, d) and _key_created(e, d), _REGISTRY),
    Category("registry_set", _of("Registry", "RegSetValue", _SUCCESS), _operation_in("RegSetValue"), _REGISTRY),
    Category("registry_delete", _of("Registry", "RegDeleteKey|RegDeleteValue", _SUCCESS),
             _operation_in("RegDeleteKey", "RegDeleteValue"), _REGISTRY),
    Category("registry_event", _of("Registry", _REGISTRY_OPS, _SUCCESS,
                                   {"OR": [{"NOT": ["operation", "is", "RegCreateKey"]}, _NEW_KEY]}),
             _registry_event, _REGISTRY),
    Category("image_load", _of("Process", "Load Image", _SUCCESS), _operation_in("Load Image"),
             {**_ACTOR, "ImageLoaded": "path"}),
    Category("network_connection", _of("Network", "|".join(_NETWORK_OPERATIONS), _SUCCESS),
             _operation_in(*_NETWORK_OPERATIONS),
             {**_ACTOR, "DestinationIp": None, "DestinationPort": None, "DestinationHostname": None,
              "SourceIp": None, "SourcePort": None, "SourceHostname": None, "Initiated": None, "Protocol": None}),
]

CATEGORIES: dict[str, Category] = {c.name: c for c in _ROWS}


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
            "Initiated": "true" if op in ("TCP Connect", "UDP Send") else "false",
            "Protocol": "tcp" if op.startswith("TCP") else "udp"}
