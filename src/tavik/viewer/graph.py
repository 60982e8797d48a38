"""The behaviour graph of a process: what it (and optionally its children) did.

Nodes are the processes, the files they wrote, read, loaded or opened, the
registry keys they set and the network endpoints they talked to; each is sized by its
events and carries the filter rules that show those events. Graphviz's
`dot` lays the graph out as SVG on this machine (no network). Beyond
MAX_FILES files or keys of one process they are grouped by folder, so a
capture with thousands of files stays readable.
"""

from __future__ import annotations

import math
import shutil
import subprocess
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Any

import _tavik_core
import tavik

MAX_PROCESSES = 50
"""Processes drawn: the chosen one and its descendants, nearest first."""

MAX_FILES = 25
"""Files (or keys, or endpoints) of one process drawn one by one; more are grouped by folder."""

MAX_GROUPS = 40

DOT_TIMEOUT = 30.0

_FILE_WRITES = {"WriteFile", "SetDispositionInformationFile", "SetRenameInformationFile",
                "SetEndOfFileInformationFile", "SetAllocationInformationFile", "SetBasicInformationFile"}
_KEY_SETS = {"RegSetValue", "RegCreateKey", "RegDeleteValue", "RegDeleteKey", "RegSetInfoKey", "RegRenameKey"}
_VALUE_OPS = {"RegSetValue", "RegDeleteValue"}


class GraphError(Exception):
    """The graph cannot be drawn (no such process, no Graphviz)."""


@dataclass
class _Node:
    id: str
    kind: str  # process, file, folder, key, endpoint
    label: str
    events: int = 0
    rules: list[dict[str, str]] = field(default_factory=list)


def _rule(field_name: str, relation: str, value: Any) -> dict[str, str]:
    return {"field": field_name, "relation": relation, "value": str(value), "action": "include"}


def _dot_text(text: str) -> str:
    """A DOT quoted string: backslashes and quotes escaped (so "\\N" in a path stays text)."""
    clean = text.encode("utf-8", "replace").decode("utf-8")  # a lone surrogate becomes "?"
    clean = "".join(c if c.isprintable() else " " for c in clean)
    if len(clean) > 80:
        clean = "\u2026" + clean[-79:]
    return '"' + clean.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _folder(path: str) -> str:
    cut = path.rstrip("\\").rfind("\\")
    return path[: cut + 1] if cut > 0 else path


def _descendants(table: dict[int, dict[str, Any]], root: int, children: bool) -> list[int]:
    order = [root]
    if children:
        kids: dict[int, list[int]] = defaultdict(list)
        for p in table.values():
            if p["parent_process_index"] in table and p["process_index"] != p["parent_process_index"]:
                kids[p["parent_process_index"]].append(p["process_index"])
        seen = {root}
        for current in order:
            for k in sorted(kids[current]):
                if k not in seen and len(order) < MAX_PROCESSES:
                    seen.add(k)
                    order.append(k)
    return order


def behaviour(reader: Any, table: dict[int, dict[str, Any]], root: int, children: bool, tz: int,
              cancel: Any = None) -> dict[str, Any]:
    """{"svg": the laid out graph, "nodes": {node id: {"kind", "label", "events", "rules"}}, "processes"}."""
    if root not in table:
        raise GraphError(f"no process of index {root}")
    dot = shutil.which("dot")
    if dot is None:
        raise GraphError("the behaviour graph needs Graphviz's dot program (sh tools/setup.sh installs it)")
    procs = _descendants(table, root, children)
    nodes, edges = _collect(reader, table, procs, tz, cancel)
    source = _dot(nodes, edges)
    svg = _layout(dot, source, cancel)
    return {"svg": svg, "processes": len(procs),
            "nodes": {n.id: {"kind": n.kind, "label": n.label, "events": n.events, "rules": n.rules}
                      for n in nodes.values()}}


def _collect(reader: Any, table: dict[int, dict[str, Any]], procs: list[int], tz: int,
             cancel: Any) -> tuple[dict[str, _Node], dict[tuple[str, str], str]]:
    nodes: dict[str, _Node] = {}
    edges: dict[tuple[str, str], str] = {}
    proc_id = {}
    for i, index in enumerate(procs):
        p = table[index]
        node = _Node(f"p{i}", "process", f"{p['process_name']} ({p['pid']})",
                     rules=[_rule("process_index", "is", index)])
        nodes[node.id] = node
        proc_id[index] = node.id
    for index in procs[1:]:
        parent = table[index]["parent_process_index"]
        if parent in proc_id:
            edges[(proc_id[parent], proc_id[index])] = "started"

    tree: Any = {"OR": [["process_index", "==", i] for i in procs]} if len(procs) > 1 else \
        ["process_index", "==", procs[0]]
    found, _ = reader.select_events(tree, tz, cancel=cancel)
    if len(found) == 0:
        return nodes, edges
    events = tavik.to_arrow(reader, ["process_index", "event_class", "operation", "path"], tz=tz,
                            indices=memoryview(found),
                            on_unreadable=lambda _: None, cancel=cancel)
    grouped = (events.unify_dictionaries().group_by(["process_index", "event_class", "operation", "path"])
               .aggregate([([], "count_all")]).to_pydict())
    for index, count in _counts(grouped, "process_index").items():
        if index in proc_id:
            nodes[proc_id[index]].events = count

    # (process index, kind, target) -> (events, strongest action)
    touched: dict[tuple[int, str, str], list[Any]] = {}
    for index, cls, op, path, n in zip(grouped["process_index"], grouped["event_class"], grouped["operation"],
                                       grouped["path"], grouped["count_all"]):
        if not path:
            continue
        if cls == "File System" or op == "Load Image":
            action = _file_action(op)
            entry = touched.setdefault((index, "file", path), [0, action])
            entry[0] += n
            if _STRENGTH[action] > _STRENGTH[entry[1]]:
                entry[1] = action
        elif cls == "Registry" and op in _KEY_SETS:
            key = _folder(path).rstrip("\\") if op in _VALUE_OPS else path
            entry = touched.setdefault((index, "key", key), [0, "sets"])
            entry[0] += n
    _add_targets(nodes, edges, proc_id, touched)
    _add_endpoints(reader, nodes, edges, proc_id, tree, tz, cancel)
    # A file, key or endpoint shows the events of the drawn processes only.
    own = [_rule("process_index", "is", index) for index in procs]
    for node in nodes.values():
        if node.kind != "process":
            node.rules += own
    return nodes, edges


_STRENGTH = {"opens": 0, "loads": 1, "reads": 2, "writes": 3}


def _file_action(operation: str) -> str:
    """What an operation did to a file, as the edge names it."""
    if operation in _FILE_WRITES:
        return "writes"
    if operation == "ReadFile":
        return "reads"
    if operation == "Load Image":
        return "loads"
    return "opens"


def _counts(grouped: dict[str, list[Any]], key: str) -> dict[Any, int]:
    out: dict[Any, int] = defaultdict(int)
    for value, n in zip(grouped[key], grouped["count_all"]):
        out[value] += n
    return out


def _add_targets(nodes: dict[str, _Node], edges: dict[tuple[str, str], str], proc_id: dict[int, str],
                 touched: dict[tuple[int, str, str], list[Any]]) -> None:
    by_process: dict[tuple[int, str], list[tuple[str, int, str]]] = defaultdict(list)
    for (index, kind, target), (n, action) in touched.items():
        by_process[(index, kind)].append((target, n, action))
    ids: dict[tuple[str, str], str] = {}
    for (index, kind), targets in sorted(by_process.items()):
        targets.sort(key=lambda t: (-t[1], t[0]))
        grouped = len(targets) > MAX_FILES
        if grouped:  # by folder: one node per folder, the largest first
            folders: dict[str, list[Any]] = {}
            for target, n, action in targets:
                entry = folders.setdefault(_folder(target), [0, action, 0])
                entry[0] += n
                entry[2] += 1
                if kind == "file" and _STRENGTH[action] > _STRENGTH[entry[1]]:
                    entry[1] = action
            items = sorted(folders.items(), key=lambda f: (-f[1][0], f[0]))[:MAX_GROUPS]
            shown = [(folder, n, action, count) for folder, (n, action, count) in items]
        else:
            shown = [(target, n, action, 1) for target, n, action in targets]
        for target, n, action, count in shown:
            node_kind = ("folder" if kind == "file" else "keys") if grouped else kind
            key = (node_kind, target)
            if key not in ids:
                node_id = f"n{len(nodes)}"
                ids[key] = node_id
                label = f"{target} ({count} {'files' if kind == 'file' else 'keys'})" if grouped else target
                relation = "begins with" if grouped or kind == "key" else "is"
                rules = [_rule("path", relation, target)]
                if kind == "key":
                    rules.insert(0, _rule("event_class", "is", "Registry"))
                nodes[node_id] = _Node(node_id, node_kind, label, rules=rules)
            node = nodes[ids[key]]
            node.events += n
            edges[(proc_id[index], node.id)] = action


def _add_endpoints(reader: Any, nodes: dict[str, _Node], edges: dict[tuple[str, str], str], proc_id: dict[int, str],
                   tree: Any, tz: int, cancel: Any) -> None:
    """Remote endpoints, by the numeric address filters test, labelled with the name the log shows."""
    found = memoryview(reader.select_events({"AND": [["event_class", "==", "Network"], tree]}, tz,
                                            cancel=cancel)[0])
    if not len(found):
        return
    shown = tavik.to_arrow(reader, ["process_index", "path"], tz=tz, indices=found[:200_000],
                           on_unreadable=lambda _: None, cancel=cancel)
    numeric = reader.filter_paths(shown.column("event_index").to_pylist())
    per: dict[tuple[int, str], list[Any]] = {}
    for index, text, number in zip(shown.column("process_index").to_pylist(), shown.column("path").to_pylist(),
                                   numeric):
        remote = number.split(" -> ")[-1] if " -> " in number else number
        entry = per.setdefault((index, remote), [0, text.split(" -> ")[-1] if " -> " in text else text])
        entry[0] += 1
    ids: dict[str, str] = {}
    for (index, remote), (n, label) in sorted(per.items(), key=lambda kv: -kv[1][0])[: MAX_FILES * 4]:
        if remote not in ids:
            node_id = f"n{len(nodes)}"
            ids[remote] = node_id
            nodes[node_id] = _Node(node_id, "endpoint", label if label == remote else f"{label} ({remote})",
                                   rules=[_rule("event_class", "is", "Network"), _rule("path", "ends with",
                                                                                       f"-> {remote}")])
        nodes[ids[remote]].events += n
        if index in proc_id:
            edges[(proc_id[index], ids[remote])] = "connects"


_STYLE = {
    "process": 'shape=box style="rounded,filled" fillcolor="#dfe8fa" color="#6b8fd6"',
    "file": 'shape=note style=filled fillcolor="#e7f3e9" color="#5fae6e"',
    "folder": 'shape=folder style=filled fillcolor="#d3ead7" color="#5fae6e"',
    "key": 'shape=box style=filled fillcolor="#fbf0db" color="#d6a24b"',
    "keys": 'shape=box3d style=filled fillcolor="#f6e2bd" color="#d6a24b"',
    "endpoint": 'shape=ellipse style=filled fillcolor="#efe3f7" color="#a371c9"',
}


def _dot(nodes: dict[str, _Node], edges: dict[tuple[str, str], str]) -> str:
    lines = ["digraph behaviour {", 'graph [rankdir=LR bgcolor="transparent" nodesep=0.15 ranksep=0.6]',
             'node [fontname="sans-serif" fontsize=10 margin="0.08,0.03"]',
             'edge [fontname="sans-serif" fontsize=8 color="#8a94a3" fontcolor="#5a6270"]']
    for node in nodes.values():
        size = 9 + 2.5 * math.log10(node.events + 1)
        lines.append(f'{node.id} [id="{node.id}" class="gnode" {_STYLE[node.kind]} fontsize={size:.1f} '
                     f'label={_label(node)}]')
    for (a, b), action in edges.items():
        lines.append(f'{a} -> {b} [label={_dot_text(action)}]')
    lines.append("}")
    return "\n".join(lines)


def _label(node: _Node) -> str:
    text = _dot_text(node.label)
    if node.events:
        return text[:-1] + f"\\n{node.events:,} events" + '"'
    return text


def _layout(dot: str, source: str, cancel: Any) -> str:
    """The SVG of `source` laid out by dot; stops dot when `cancel` is cancelled."""
    proc = subprocess.Popen([dot, "-Tsvg"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = b"", b""
        data: bytes | None = source.encode("utf-8")
        waited = 0.0
        while True:
            try:
                out, err = proc.communicate(data, timeout=0.1)
                break
            except subprocess.TimeoutExpired:
                data = None
                waited += 0.1
                if (cancel is not None and cancel.cancelled) or waited > DOT_TIMEOUT:
                    proc.kill()
                    proc.communicate()
                    if cancel is not None and cancel.cancelled:
                        raise _tavik_core.CallCancelled("call cancelled") from None
                    raise GraphError("Graphviz took too long to lay the graph out") from None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0:
        raise GraphError("Graphviz could not lay the graph out: " + err.decode("utf-8", "replace").strip()[:200])
    text = out.decode("utf-8", "replace")
    start = text.find("<svg")
    return text[start:] if start >= 0 else text

