"""Long work of the viewer's API: shared, bounded and stopped when nobody waits.

A job (a filter scan, a sort, a summary...) runs on one of a few worker
threads, as many as the machine has cores, so slow requests queue for them
and never take the threads that answer cheap ones. Requests that want the
same result wait for one job, without holding a thread while they wait. A
job is cancelled (through its `CancelToken`, which stops the module's scan
at once) when its last waiter is gone: the page closed the connection, or
the same page asked for something newer of the same kind, which supersedes
the older request. `shutdown` cancels every job, so that the server can
stop at once.
"""

from __future__ import annotations

import asyncio
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Hashable, TypeVar

import _tavik_core

__all__ = ["Abandoned", "Jobs", "ShuttingDown", "Superseded"]

_T = TypeVar("_T")


class Superseded(Exception):
    """The page asked for something newer of the same kind."""


class Abandoned(Exception):
    """The client closed the connection."""


class ShuttingDown(Exception):
    """The server is stopping."""


class _Job:
    def __init__(self, future: asyncio.Future[Any]) -> None:
        self.token = _tavik_core.CancelToken()
        self.future = future
        self.waiters = 0
        self.work: asyncio.Future[Any] | None = None


class _Wait:
    def __init__(self, key: Hashable) -> None:
        self.key = key
        self.superseded = asyncio.Event()


class Jobs:
    """The viewer's job table and worker threads."""

    def __init__(self, workers: int | None = None) -> None:
        self.workers = workers or max(1, min(4, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                                             else (os.cpu_count() or 1)))
        self._executor: ThreadPoolExecutor | None = None
        self._jobs: dict[Hashable, _Job] = {}
        self._latest: dict[tuple[str, str], _Wait] = {}
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    def shutdown(self) -> None:
        """Cancel every job, running or queued; later requests get ShuttingDown.

        Safe to call from a signal handler or another thread.
        """
        self._closed = True
        for job in list(self._jobs.values()):
            job.token.cancel()
        executor = self._executor
        if executor is not None:
            executor.shutdown(wait=False, cancel_futures=True)

    async def run(self, key: Hashable, work: Callable[[Any], _T], *, page: str | None = None,
                  kind: str = "", receive: Callable[[], Any] | None = None) -> _T:
        """The result of `work(token)` for `key`, computed once for all requests waiting for it.

        `page` and `kind` name the page that asks and the kind of request:
        a newer request of the same page and kind for another key ends this
        one with Superseded. `receive` is the request's ASGI receive: when
        the client disconnects, the wait ends with Abandoned.
        """
        if self._closed:
            raise ShuttingDown()
        loop = asyncio.get_running_loop()
        wait = _Wait(key)
        if page:
            older = self._latest.get((page, kind))
            if older is not None and older.key != key:
                older.superseded.set()
            self._latest[(page, kind)] = wait
        job = self._jobs.get(key)
        if job is None or job.future.done():
            job = _Job(loop.create_future())
            self._jobs[key] = job
            job.work = asyncio.ensure_future(self._execute(key, job, work))
        job.waiters += 1
        watchers = [asyncio.ensure_future(wait.superseded.wait())]
        if receive is not None:
            watchers.append(asyncio.ensure_future(_disconnected(receive)))
        try:
            await asyncio.wait([job.future, *watchers], return_when=asyncio.FIRST_COMPLETED)
        finally:
            for w in watchers:
                w.cancel()
            job.waiters -= 1
            if job.waiters == 0 and not job.future.done():
                job.token.cancel()
                if job.work is not None:
                    job.work.cancel()
                if self._jobs.get(key) is job:
                    del self._jobs[key]
            if page and self._latest.get((page, kind)) is wait:
                del self._latest[(page, kind)]
        if job.future.done():
            return job.future.result()  # type: ignore[no-any-return]
        if wait.superseded.is_set():
            raise Superseded()
        raise Abandoned()

    async def _execute(self, key: Hashable, job: _Job, work: Callable[[Any], Any]) -> None:
        loop = asyncio.get_running_loop()
        try:
            if self._executor is None:
                self._executor = ThreadPoolExecutor(self.workers, thread_name_prefix="tavik-view",
                                                    initializer=_lower_priority)
            if self._closed:
                raise ShuttingDown()
            result = await loop.run_in_executor(self._executor, work, job.token)
        except asyncio.CancelledError:
            if not job.future.done():
                job.future.cancel()
            raise
        except _tavik_core.CallCancelled:
            if not job.future.done():
                job.future.set_exception(ShuttingDown() if self._closed else Abandoned())
        except RuntimeError as exc:  # the executor refuses work once shut down
            if not job.future.done():
                job.future.set_exception(ShuttingDown() if self._closed else exc)
        except BaseException as exc:  # handed to every waiter
            if not job.future.done():
                job.future.set_exception(exc)
        else:
            if not job.future.done():
                job.future.set_result(result)
        finally:
            if self._jobs.get(key) is job:
                del self._jobs[key]
            # Nobody may be left to read it.
            if job.future.done() and not job.future.cancelled():
                job.future.exception()


def _lower_priority() -> None:
    """Long work yields the processor to the threads that answer requests.

    On Linux the nice value is per thread and the module's scan threads
    inherit it from this one.
    """
    try:
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), 10)
    except (AttributeError, OSError):
        pass


async def _disconnected(receive: Callable[[], Any]) -> None:
    """Returns once the client has closed the connection."""
    while True:
        message = await receive()
        if message.get("type") == "http.disconnect":
            return
