"""Logs whose events are heavy to project: every offset of the log points at one event.

A log of a few megabytes can then stand for far more data than it holds:
`write_shared_event_log(path, 200_000)` is 1.6 MB on disk, yet each of its
events carries the same 65,535-frame stack trace, half a megabyte as a
column. Readers that size their work in events rather than bytes show it at
once; tests and benchmarks use it to check that memory stays flat.
"""

from __future__ import annotations

import os
import struct
from pathlib import Path

from .filter_logs import fs_detail
from .writer import PmlWriter

__all__ = ["MAX_STACK_DEPTH", "write_shared_event_log"]

MAX_STACK_DEPTH = 0xFFFF
"""The deepest stack an event header can announce (a 16-bit count)."""

_FIRST_FRAME = {True: 0x7FF6_1000_0000, False: 0x7710_0000}  # by is_64bit


def write_shared_event_log(
    path: str | os.PathLike[str], events: int, *, stack_depth: int = MAX_STACK_DEPTH, is_64bit: bool = True
) -> Path:
    """Write a log of `events` event offsets that all point at one File System event.

    The event has a stack of `stack_depth` distinct frames and a path; the
    log has one process (index 1, pid 100). Returns the path.
    """
    if events < 1:
        raise ValueError("a shared-event log needs at least one event")
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1, pid=100, process_name="heavy.exe")
    first = _FIRST_FRAME[bool(is_64bit)]
    w.add_event(process_index=1, stack=range(first, first + stack_depth),
                details=fs_detail("C:\\heavy\\stack.dll", w.pvoid_size))
    for _ in range(events - 1):  # entries of the offsets array, no records
        w.add_raw_event(b"")
    image = w.build()
    offset = image.event_offset(0)
    image.patch(image.layout.offsets_array, struct.pack("<IB", offset & 0xFFFFFFFF, offset >> 32) * events)
    return image.write(path)
