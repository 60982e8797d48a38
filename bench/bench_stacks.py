"""Stack resolution: share of resolved frames and time per frame on the real captures.

Prints, per capture, the frames resolved to a module (user and kernel
addresses apart) and the time to resolve every stack with the sorted module
maps, side by side with a linear search over the same modules.

    python bench/bench_stacks.py [LOG ...]   (default: ../shared/data/real/*.PML)
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import tavik
from tavik.stacks import StackResolver

REAL_DIR = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "real"


def linear_resolve(modules_by_process, kernel_start, system_index, process_index, addresses):
    found = 0
    for a in addresses:
        lists = ([modules_by_process.get(system_index, [])] if a >= kernel_start else []) + [
            modules_by_process.get(process_index, [])]
        if any(m["base_address"] <= a < m["base_address"] + m["size"] for mods in lists for m in mods):
            found += 1
    return found


def measure(path: Path) -> None:
    log = tavik.open_log(path)
    events = [e for batch in tavik.iter_event_batches(log, ["process_index", "stacktrace"]) for e in batch]
    resolver = StackResolver(log)
    t0 = time.perf_counter()
    frames = [f for e in events for f in resolver.resolve(e["process_index"], e["stacktrace"])]
    t_map = time.perf_counter() - t0
    by_process = {p["process_index"]: log.process_modules(p["process_index"]) for p in log.processes(0)}
    t0 = time.perf_counter()
    linear = sum(linear_resolve(by_process, resolver.kernel_start, resolver.system_index, e["process_index"],
                                e["stacktrace"]) for e in events)
    t_linear = time.perf_counter() - t0
    kernel = [f for f in frames if f.address >= resolver.kernel_start]
    user = [f for f in frames if f.address < resolver.kernel_start]

    def share(fs):
        hit = sum(f.module is not None for f in fs)
        return f"{hit}/{len(fs)} ({100 * hit / len(fs):.1f}%)" if fs else "0/0"

    n = max(len(frames), 1)
    print(f"{path.name}: {len(events)} events, frames resolved {share(frames)}; kernel {share(kernel)}, "
          f"user {share(user)}; sorted maps {1e6 * t_map / n:.2f} us/frame, linear {1e6 * t_linear / n:.2f} "
          f"us/frame (same hits: {linear == sum(f.module is not None for f in frames)})")
    log.close()


def main(argv: list[str]) -> None:
    paths = [Path(a) for a in argv] or sorted(REAL_DIR.resolve().glob("*.PML"))
    for path in paths:
        measure(path)


if __name__ == "__main__":
    main(sys.argv[1:])
