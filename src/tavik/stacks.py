"""Stack traces as module name + offset ("ntdll.dll+0x9f0a4").

An event's stack is a list of return addresses. Each is looked up in the
modules of the event's process; kernel addresses in the modules of the
System process (PID 4), when the log lists them. The lookup tables are built
once per process and reader (modules sorted by base address, searched by
bisection) and kept for as long as the reader lives.
"""

from __future__ import annotations

import weakref
from bisect import bisect_right
from dataclasses import dataclass
from typing import Any, Sequence

__all__ = ["ModuleMap", "StackFrame", "resolve_stack", "stack_resolver"]

_KERNEL_64 = 0xFFFF800000000000
_KERNEL_32 = 0x80000000


@dataclass(frozen=True)
class StackFrame:
    """One frame: the address and, when a module contains it, the module and offset."""

    address: int
    module: str | None = None
    offset: int | None = None
    path: str | None = None

    @property
    def text(self) -> str:
        """ "ntdll.dll+0x9f0a4", or the bare address "0x7ffd4a2b1234"."""
        if self.module is None or self.offset is None:
            return f"0x{self.address:x}"
        return f"{self.module}+0x{self.offset:x}"

    def __str__(self) -> str:
        return self.text

    def as_dict(self) -> dict[str, Any]:
        return {"address": self.address, "module": self.module, "offset": self.offset, "path": self.path,
                "text": self.text}


def _module_name(path: str) -> str:
    return path.replace("/", "\\").rsplit("\\", 1)[-1]


class ModuleMap:
    """The modules of one process, sorted for lookup by address.

    Modules of size 0 contain no address. Where modules overlap, the one with
    the highest base address at or below the address wins.
    """

    def __init__(self, modules: Sequence[dict[str, Any]]):
        rows = sorted(
            ((m["base_address"], m["base_address"] + m["size"], m["path"]) for m in modules if m["size"] > 0),
            key=lambda row: row[0],
        )
        self._bases = [row[0] for row in rows]
        self._rows = rows
        # Largest end among the modules up to each position: the backward walk
        # past a module that ends too early stops as soon as none further back
        # can reach the address.
        self._reach: list[int] = []
        reach = 0
        for _, end, _ in rows:
            reach = max(reach, end)
            self._reach.append(reach)

    def __len__(self) -> int:
        return len(self._rows)

    def find(self, address: int) -> tuple[int, str] | None:
        """(base, path) of the module containing `address`, or None."""
        i = bisect_right(self._bases, address) - 1
        while i >= 0 and self._reach[i] > address:
            base, end, path = self._rows[i]
            if address < end:
                return base, path
            i -= 1
        return None


class StackResolver:
    """Resolves stacks of one log; module maps are built on first use per process."""

    def __init__(self, log: Any):
        self._log = weakref.ref(log)
        self._maps: dict[int, ModuleMap] = {}
        details = log.system_details()
        self.kernel_start = _KERNEL_32 if details.get("System Type") == "32-bit" else _KERNEL_64
        self.system_index: int | None = next((p["process_index"] for p in log.processes(0) if p["pid"] == 4), None)

    def module_map(self, process_index: int) -> ModuleMap:
        found = self._maps.get(process_index)
        if found is None:
            log = self._log()
            try:
                modules = log.process_modules(process_index) if log is not None else []
            except IndexError:  # an event of a process the table does not list
                modules = []
            found = self._maps[process_index] = ModuleMap(modules)
        return found

    def resolve(self, process_index: int, addresses: Sequence[int]) -> list[StackFrame]:
        frames = []
        own = self.module_map(process_index)
        system = self.module_map(self.system_index) if self.system_index is not None else None
        for address in addresses:
            hit = None
            if address >= self.kernel_start and system is not None:
                hit = system.find(address)
            if hit is None:
                hit = own.find(address)
            if hit is None:
                frames.append(StackFrame(address))
            else:
                base, path = hit
                frames.append(StackFrame(address, _module_name(path), address - base, path))
        return frames


_resolvers: "weakref.WeakKeyDictionary[Any, StackResolver]" = weakref.WeakKeyDictionary()


def stack_resolver(log: Any) -> StackResolver:
    """The resolver of `log`, made on first use and kept while the log lives."""
    resolver = _resolvers.get(log)
    if resolver is None:
        resolver = _resolvers[log] = StackResolver(log)
    return resolver


def resolve_stack(log: Any, event_index: int) -> list[StackFrame]:
    """The frames of event `event_index`'s stack, innermost first.

    Each frame is a `StackFrame`; `str(frame)` is "module+0xoffset" or the
    bare address. Raises IndexError for an index outside the log and
    RuntimeError for an event the module cannot read.
    """
    events = log.read_events_batch([event_index], ["process_index", "stacktrace"], 0)
    if not events:  # a closed reader answers as an empty log
        raise IndexError(f"event index {event_index} out of range [0, {log.event_count})")
    [event] = events
    return stack_resolver(log).resolve(event["process_index"], event["stacktrace"])
