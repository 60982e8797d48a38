"""Stack frames of an event for the properties pane."""

from __future__ import annotations

from typing import Any

import tavik


def stack_frames(reader: Any, event_index: int, addresses: list[int]) -> list[dict[str, Any]]:
    """One entry per frame: "frame", "address" and, where a module holds it, "module", "offset", "path".

    Frames are resolved by `tavik.resolve_stack`; when it cannot resolve the
    stack, the plain addresses are shown.
    """
    try:
        frames = tavik.resolve_stack(reader, event_index)
    except (RuntimeError, ValueError, IndexError, UnicodeDecodeError):
        frames = []
    if not frames:
        return [{"frame": i, "address": f"0x{a:x}"} for i, a in enumerate(addresses)]
    return [_frame(i, f) for i, f in enumerate(frames)]


def _frame(i: int, frame: tavik.StackFrame) -> dict[str, Any]:
    out: dict[str, Any] = {"frame": i, "address": f"0x{frame.address:x}"}
    if frame.module is not None and frame.offset is not None:
        out["module"] = frame.module
        out["offset"] = f"0x{frame.offset:x}"
        out["path"] = frame.path or ""
    return out
