"""``tavik export`` and ``tavik sql`` over several logs.

Export writes a Parquet dataset into a directory:

- ``events/KEY.NNNNN.parquet``: the events of one event range of a capture,
  with the capture column first;
- ``processes/KEY.parquet``: the capture's process table;
- ``captures/KEY.parquet``: the capture's row of the captures table, written
  last, once every events file of the capture is in place. It is the mark
  of a complete capture: a re-run skips captures that have it (written with
  the same options) and redoes the others.

KEY is the log's stem and a digest of its absolute path. Every file is
written under a temporary name and renamed when complete. The work runs on
a process pool started by spawning (no fork of a process with threads);
each worker opens the log it is given and reports the events it examined
on a queue, from which the parent draws the progress bar.

Whatever ends the export (success, an error, an interrupt), the pool is shut
down and waited for within a bounded time, and the files of every capture
that did not get its mark are removed. While the pool runs, an interrupt is
raised only where the main thread waits for results, never inside the pool's
own code.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import dataclasses
import itertools
import json
import multiprocessing
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import pyarrow as pa

import tavik
from tavik.dataset import (
    EVENTS_PER_PIECE,
    capture_key,
    capture_row,
    captures_table,
    event_ranges,
    processes_table,
    read_range,
    with_capture,
)
from tavik.files import INTERRUPTS

from .output import error_line, exit_status_for_signal, open_output
from .params import CliError, build_filter, resolve_tz

__all__ = ["CAPTURES_DIR", "EVENTS_DIR", "PROCESSES_DIR", "ExportPlan", "FilterRules", "complete_files",
           "export_dataset", "is_dataset"]

EVENTS_DIR, PROCESSES_DIR, CAPTURES_DIR = "events", "processes", "captures"

# -- work done in the pool's processes -----------------------------------------

_progress: Any = None
_stop: Any = None


def _init_worker(progress: Any, stop: Any) -> None:
    global _progress, _stop
    _progress, _stop = progress, stop
    # Ctrl-C reaches the whole process group: the parent alone decides. It
    # sets `stop`, which ends the piece being written at its next batch (its
    # temporary file is removed); SIGTERM, its last resort, does the same.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _on_sigterm)


def _on_sigterm(signum: int, frame: Any) -> None:
    raise SystemExit(exit_status_for_signal(signum))


class _Stopped(Exception):
    """The parent asked the workers to stop."""


def _check_stop() -> None:
    if _stop is not None and _stop.is_set():
        raise _Stopped("stopped")


def _tick(events: int) -> None:
    _check_stop()
    if _progress is not None:
        _progress.put(events)


def _failure(exc: BaseException) -> dict[str, Any]:
    return {"ok": False, "error": str(exc) or type(exc).__name__}


@dataclass(frozen=True)
class FilterRules:
    """--where and --exclude rules and the --filter tree (JSON text), as given; `tree` makes a log's filter."""

    where: list[list[str]] = field(default_factory=list)
    exclude: list[list[str]] = field(default_factory=list)
    filter_json: str | None = None

    def tree(self, tz: int, reader: Any) -> Any:
        """The filter of the log `reader`: times in rules are read in `tz`, a time of day on its first day."""
        return build_filter(self.where, self.filter_json, self.exclude, tz=tz, log=reader)


def _survey(path: str, processes_file: str, tz: int | str, rules: FilterRules) -> dict[str, Any]:
    """Open the log, write its process table; return its captures row, time zone offset and filter."""
    try:
        _check_stop()
        with tavik.open_log(path) as reader:
            offset = resolve_tz(reader, tz)
            where = rules.tree(offset, reader)
            row = capture_row(reader, path, file_size=os.path.getsize(path))
            table = processes_table(reader.processes(offset), path)
        import pyarrow.parquet as pq

        with open_output(processes_file, binary=True) as out:
            pq.write_table(table, out.stream)
        return {"ok": True, "row": row, "tz": offset, "where": where}
    except Exception as exc:  # the log cannot be read (CliError: the file cannot be written)
        return _failure(exc)


def _write_piece(path: str, events_file: str, select: list[str], where: Any, tz: int, lo: int, hi: int
                 ) -> dict[str, Any]:
    """Write the events of [lo, hi) of the log to `events_file`; return the counts."""
    import pyarrow.parquet as pq

    unreadable: list[Any] = [0, None]  # how many, the first one's reason

    def skip(event: tavik.UnreadableEvent) -> None:
        unreadable[0] += 1
        unreadable[1] = unreadable[1] or event.message

    rows = 0
    try:
        _check_stop()
        with tavik.open_log(path) as reader:
            batches = (with_capture(batch, path) for batch in read_range(
                reader, select, where, tz, lo, hi, num_threads=1, on_unreadable=skip, on_progress=_tick))
            with open_output(events_file, binary=True) as out:
                first = next(batches)  # there is always one, for the schema
                # The writer is closed before its file, whatever ends the piece.
                with pq.ParquetWriter(out.stream, first.schema) as writer:
                    for batch in itertools.chain([first], batches):
                        writer.write_batch(batch)
                        rows += batch.num_rows
    except Exception as exc:  # the log cannot be read (CliError: the file cannot be written)
        return _failure(exc)
    return {"ok": True, "rows": rows, "unreadable": unreadable[0], "first_unreadable": unreadable[1]}


# -- the parent ------------------------------------------------------------------


@dataclass
class ExportPlan:
    """What to export: the logs, where, which fields, which events."""

    logs: Sequence[str]
    out_dir: str
    select: list[str]
    rules: FilterRules = field(default_factory=FilterRules)
    tz: int | str = 0
    jobs: int = 1
    events_per_file: int = EVENTS_PER_PIECE
    overwrite: bool = False
    on_total: Callable[[int], None] | None = None
    on_progress: Callable[[int], None] | None = None
    report: Callable[[str], None] = field(default=lambda line: print(line, file=sys.stderr))

    def options(self) -> str:
        """The options that decide a capture's files; a re-run with other options redoes the capture."""
        return json.dumps({"fields": self.select, "rules": dataclasses.asdict(self.rules), "tz": self.tz,
                           "events_per_file": self.events_per_file}, sort_keys=True, default=str)


@dataclass
class _Capture:
    path: str
    key: str
    row: dict[str, Any] = field(default_factory=dict)
    pending: int = 0
    files: list[str] = field(default_factory=list)
    failed: bool = False
    complete: bool = False


def _paths(out_dir: str, key: str) -> tuple[str, str]:
    return (os.path.join(out_dir, PROCESSES_DIR, key + ".parquet"), os.path.join(out_dir, CAPTURES_DIR, key + ".parquet"))


def _is_complete(out_dir: str, key: str, options: str) -> bool:
    _, marker = _paths(out_dir, key)
    try:
        row = _marker_row(marker)
    except (OSError, IndexError, pa.ArrowException):
        return False
    files = row.get("files") or []
    return row.get("options") == options and all(
        os.path.isfile(os.path.join(out_dir, EVENTS_DIR, f)) for f in files)


def _marker_row(marker: str) -> dict[str, Any]:
    """The files and options of a capture's mark (its times stay unread: no `datetime` holds nanoseconds)."""
    import pyarrow.parquet as pq

    return pq.read_table(marker, columns=["files", "options"]).to_pylist()[0]


def _remove_capture(out_dir: str, key: str) -> None:
    """Remove what an earlier run left of a capture, its mark first."""
    processes, marker = _paths(out_dir, key)
    leftovers = [marker, processes]
    for sub, prefix, suffix in ((EVENTS_DIR, key + ".", ".parquet"), (EVENTS_DIR, f".{key}.", ".tmp"),
                                (PROCESSES_DIR, f".{key}.", ".tmp"), (CAPTURES_DIR, f".{key}.", ".tmp")):
        directory = os.path.join(out_dir, sub)
        with contextlib.suppress(OSError):
            leftovers += [os.path.join(directory, n) for n in os.listdir(directory)
                          if n.startswith(prefix) and n.endswith(suffix)]
    for path in leftovers:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


def _context() -> Any:
    """Workers start from a fresh interpreter: forking a process that runs threads is unsafe."""
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


def export_dataset(plan: ExportPlan) -> dict[str, int]:
    """Export the logs of `plan` as a Parquet dataset; returns counts of captures written, kept and skipped.

    A log that cannot be opened or read is reported through `plan.report`
    with its name and skipped; the others are still written.
    """
    for sub in (EVENTS_DIR, PROCESSES_DIR, CAPTURES_DIR):
        try:
            os.makedirs(os.path.join(plan.out_dir, sub), exist_ok=True)
        except OSError as exc:
            raise CliError(f"Cannot write directory: {exc.filename or plan.out_dir}: {exc.strerror or exc}") from None
    options = plan.options()
    counts = {"written": 0, "kept": 0, "skipped": 0}
    captures: list[_Capture] = []
    for path in plan.logs:
        key = capture_key(path)
        if not plan.overwrite and _is_complete(plan.out_dir, key, options):
            counts["kept"] += 1
            continue
        _remove_capture(plan.out_dir, key)
        captures.append(_Capture(path, key))
    if not captures:
        return counts

    context = _context()
    progress = context.SimpleQueue() if plan.on_progress else None
    stop = context.Event()
    finished = False
    with _pipes_ignored(), _interrupts_deferred() as interrupts:
        pool = cf.ProcessPoolExecutor(max_workers=max(1, plan.jobs), mp_context=context,
                                      initializer=_init_worker, initargs=(progress, stop))
        try:
            _run(pool, plan, captures, options, counts, progress, interrupts)
            finished = True
        finally:
            _shut_down(pool, stop, cancel=not finished)
            for capture in captures:
                if not capture.complete:
                    _remove_capture(plan.out_dir, capture.key)
    return counts


def _run(pool: cf.ProcessPoolExecutor, plan: ExportPlan, captures: list[_Capture], options: str,
         counts: dict[str, int], progress: Any, interrupts: _DeferredInterrupts) -> None:
    """Survey every capture, write its pieces, mark it complete; until no work is left."""
    running: dict[cf.Future[dict[str, Any]], tuple[str, _Capture, str | None]] = {}
    for capture in captures:
        processes_file, _ = _paths(plan.out_dir, capture.key)
        future = pool.submit(_survey, capture.path, processes_file, plan.tz, plan.rules)
        running[future] = ("survey", capture, None)
    total = 0
    done_events = 0
    while running:
        finished, _ = cf.wait(running, timeout=0.1, return_when=cf.FIRST_COMPLETED)
        interrupts.raise_pending()
        if progress is not None and plan.on_progress is not None:
            while not progress.empty():
                done_events += progress.get()
            plan.on_progress(done_events)
        for future in finished:
            kind, capture, events_file = running.pop(future)
            result = future.result()
            if not result["ok"]:
                if not capture.failed:
                    capture.failed = True
                    plan.report(error_line(f"{capture.path}: {result['error']} (skipped)"))
                    counts["skipped"] += 1
                continue
            if capture.failed:
                continue
            if kind == "survey":
                capture.row = result["row"]
                total += capture.row["event_count"]
                if plan.on_total is not None:
                    plan.on_total(total)
                ranges = event_ranges(capture.row["event_count"], plan.events_per_file)
                capture.pending = len(ranges)
                for part, (lo, hi) in enumerate(ranges):
                    name = f"{capture.key}.{part:05d}.parquet"
                    capture.files.append(name)
                    target = os.path.join(plan.out_dir, EVENTS_DIR, name)
                    piece = pool.submit(_write_piece, capture.path, target, plan.select, result["where"],
                                        result["tz"], lo, hi)
                    running[piece] = ("piece", capture, name)
                continue
            capture.row["events_written"] += result["rows"]
            capture.row["unreadable_events"] += result["unreadable"]
            if result["unreadable"]:
                plan.report(f"tavik: warning: {capture.path}: skipped {result['unreadable']} unreadable "
                            f"event(s) (first: {result['first_unreadable']})")
            capture.pending -= 1
            if capture.pending == 0:
                _finish(plan.out_dir, capture, options)
                capture.complete = True
                counts["written"] += 1


_STOP_WAIT = 10.0
"""Seconds the workers get to end their piece after a stop, before SIGTERM (and SIGKILL 5 s later)."""


def _shut_down(pool: cf.ProcessPoolExecutor, stop: Any, cancel: bool) -> None:
    """Shut the pool down and wait for its processes and its thread, never forever.

    After success the workers are idle and leave at once. After an error or
    an interrupt (`cancel`) the queued work is dropped and `stop` ends the
    running pieces at their next batch; a worker stuck beyond that (in a
    long native call) gets SIGTERM, then SIGKILL.
    """
    # The pool keeps its processes, its thread and its result queue private; shutdown() forgets them.
    workers = list((getattr(pool, "_processes", None) or {}).values())
    manager = getattr(pool, "_executor_manager_thread", None)
    results = getattr(pool, "_result_queue", None)
    if cancel:
        stop.set()
    pool.shutdown(wait=False, cancel_futures=cancel)
    deadline = time.monotonic() + _STOP_WAIT
    for process in workers:
        process.join(max(0.0, deadline - time.monotonic()))
    killed = False
    for end in ("terminate", "kill"):
        stuck = [p for p in workers if p.is_alive()]
        killed = killed or bool(stuck)
        for process in stuck:
            with contextlib.suppress(OSError):
                getattr(process, end)()
        for process in stuck:
            process.join(5.0)
    if manager is None:
        return
    manager.join(5.0 if not killed else 1.0)
    if manager.is_alive() and killed and results is not None:
        # A worker killed while sending its result leaves the pool's thread waiting for the rest of it,
        # and the interpreter joins that thread at exit. Closing the last writer ends the wait.
        with contextlib.suppress(OSError):
            results._writer.close()
        manager.join(5.0)


class _DeferredInterrupts:
    """Interrupts that arrived while the pool runs, handled when the main thread may unwind.

    Raised between any two bytecodes, an interrupt can stop the main thread
    inside the pool's own code: in `concurrent.futures.wait` holding the locks
    of half of the futures, for instance. The pool's thread then waits for
    one of them for good, and the interpreter waits for that thread at exit.
    """

    def __init__(self) -> None:
        self.handlers: dict[int, Any] = {}
        self.pending: int | None = None  # the first interrupt that waits

    def record(self, signum: int, frame: Any) -> None:
        if self.pending is None:
            self.pending = signum

    def raise_pending(self) -> None:
        """Run the handler the first waiting interrupt had before the pool started (it raises)."""
        signum, self.pending = self.pending, None
        if signum is not None:
            self.handlers[signum](signum, None)


@contextlib.contextmanager
def _interrupts_deferred() -> Any:
    """Interrupts whose handler raises are recorded while the block runs, then handled at its end.

    Inside the block `raise_pending()` handles them earlier; ignored signals
    and those with the default action (the process ends) are left alone.
    """
    deferred = _DeferredInterrupts()
    if threading.current_thread() is threading.main_thread():
        for signum in INTERRUPTS:
            handler = signal.getsignal(signum)
            if callable(handler):
                deferred.handlers[signum] = handler
                signal.signal(signum, deferred.record)
    try:
        yield deferred
    finally:
        for signum, handler in deferred.handlers.items():
            signal.signal(signum, handler)
    deferred.raise_pending()


@contextlib.contextmanager
def _pipes_ignored() -> Any:
    """SIGPIPE ignored while the pool runs.

    The command line restores its default action (so that `tavik events | head`
    ends quietly), but the pool writes to pipes whose reader may be a worker
    that has gone: that must be an error the pool handles, not the end of
    the command.
    """
    if not hasattr(signal, "SIGPIPE") or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGPIPE, previous)


def _finish(out_dir: str, capture: _Capture, options: str) -> None:
    """Write the capture's row, the mark that its files are complete."""
    import pyarrow.parquet as pq

    capture.row["files"] = capture.files
    capture.row["options"] = options
    _, marker = _paths(out_dir, capture.key)
    with open_output(marker, binary=True) as out:
        pq.write_table(captures_table([capture.row]), out.stream)


def complete_files(out_dir: str) -> tuple[list[str], list[str], list[str]]:
    """The files of the complete captures of a dataset: (events files, processes files, captures files)."""
    events: list[str] = []
    processes: list[str] = []
    markers: list[str] = []
    directory = os.path.join(out_dir, CAPTURES_DIR)
    for name in sorted(n for n in os.listdir(directory) if n.endswith(".parquet") and not n.startswith(".")):
        marker = os.path.join(directory, name)
        key = name[: -len(".parquet")]
        try:
            row = _marker_row(marker)
        except (OSError, IndexError, pa.ArrowException):
            continue
        files = [os.path.join(out_dir, EVENTS_DIR, f) for f in row.get("files") or []]
        if not all(os.path.isfile(f) for f in files):
            continue
        markers.append(marker)
        events.extend(files)
        processes.append(os.path.join(out_dir, PROCESSES_DIR, key + ".parquet"))
    return events, processes, markers


def is_dataset(path: str) -> bool:
    """Whether `path` is a directory written by a multi-log export."""
    return os.path.isdir(os.path.join(path, CAPTURES_DIR)) and os.path.isdir(os.path.join(path, EVENTS_DIR))

