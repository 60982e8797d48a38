"""Stack frames of an event for the properties pane."""

from __future__ import annotations

from typing import Any

import tavik


def stack_frames(reader: Any, event_index: int, addresses: list[int]) -> list[dict[str, Any]]:
    """One entry per frame: "frame", "address" and, where a module holds it, "module", "offset", "path".

    Frames are resolved by `tavik.resolve_stack`; when it cannot resolve the
    stack, the plain addresses are shown.
    """
    resolve = getattr(tavik, "resolve_stack", None)
    frames: list[Any] = []
    if resolve is not None:
        try:
            frames = list(resolve(reader, event_index))
        except (RuntimeError, ValueError, IndexError, UnicodeDecodeError):
            frames = []
    if not frames:
        return [{"frame": i, "address": f"0x{a:x}"} for i, a in enumerate(addresses)]
    return [_frame(i, f) for i, f in enumerate(frames)]


def _frame(i: int, frame: Any) -> dict[str, Any]:
    get = frame.get if isinstance(frame, dict) else (lambda k, d=None: getattr(frame, k, d))
    address = get("address", 0)
    out: dict[str, Any] = {"frame": i, "address": f"0x{address:x}" if isinstance(address, int) else str(address)}
    module = get("module")
    if module:
        offset = get("offset", 0)
        out["module"] = str(module)
        out["offset"] = f"0x{offset:x}" if isinstance(offset, int) else str(offset)
        out["path"] = str(get("path", "") or "")
    return out
