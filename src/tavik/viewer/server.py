"""Running the viewer: bind the address, serve with uvicorn, close the log at the end."""

from __future__ import annotations

import asyncio
import contextlib
import errno
import socket
import threading
import webbrowser
from typing import Any, Callable, Iterator

import uvicorn

from .app import create_app, new_token
from .compare import Comparison
from .data import ViewerLog
from .jobs import Jobs

__all__ = ["ServerError", "bind", "running", "serve", "url_of"]


class ServerError(Exception):
    """The server cannot start (for example, the port is in use)."""


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on host:port (port 0: a free one); ServerError with one line otherwise."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as exc:
        raise ServerError(f"Cannot resolve host {host}: {exc.strerror}") from None
    family, kind, proto, _, address = infos[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
    except OSError as exc:
        sock.close()
        if exc.errno == errno.EADDRINUSE:
            raise ServerError(f"Port {port} on {host} is in use (--port 0 picks a free one)") from None
        raise ServerError(f"Cannot listen on {host}:{port}: {exc.strerror or exc}") from None
    return sock


def url_of(sock: socket.socket, token: str) -> str:
    host, port = sock.getsockname()[:2]
    if ":" in host:
        host = f"[{host}]"
    return f"http://{host}:{port}/?token={token}"


class _Server(uvicorn.Server):
    """uvicorn's server that stops at once when told to.

    On the signal it stops the viewer's long work (a scan in progress would
    otherwise keep its request open), wakes its main loop instead of waiting
    for the next tick, and waits for the open connections in short steps.
    """

    def __init__(self, config: uvicorn.Config, jobs: Jobs):
        super().__init__(config)
        self.jobs = jobs
        self._loop: asyncio.AbstractEventLoop | None = None
        self._wake: asyncio.Event | None = None

    def handle_exit(self, sig: int, frame: Any) -> None:
        self.jobs.shutdown()
        super().handle_exit(sig, frame)
        self.wake()

    def wake(self) -> None:
        """Let the main loop see should_exit now (safe from a signal handler or another thread)."""
        if self._loop is not None and self._wake is not None:
            try:
                self._loop.call_soon_threadsafe(self._wake.set)
            except RuntimeError:  # the loop has closed
                pass

    async def main_loop(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._wake = asyncio.Event()
        counter = 0
        while not await self.on_tick(counter):
            counter = (counter + 1) % 864000
            try:
                await asyncio.wait_for(self._wake.wait(), 0.1)
            except asyncio.TimeoutError:
                pass

    async def shutdown(self, sockets: list[socket.socket] | None = None) -> None:
        for server in self.servers:
            server.close()
        for sock in sockets or []:
            sock.close()
        for connection in list(self.server_state.connections):
            connection.shutdown()
        # Requests end soon once their work is cancelled; idle connections close at once.
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.config.timeout_graceful_shutdown
        while (self.server_state.connections or self.server_state.tasks) and not self.force_exit:
            if loop.time() >= deadline:
                for task in self.server_state.tasks:
                    task.cancel()
                break
            await asyncio.sleep(0.01)


def _server(log: ViewerLog, token: str, comparison: Comparison | None = None) -> _Server:
    jobs = Jobs()
    config = uvicorn.Config(create_app(log, token, comparison, jobs=jobs), log_level="warning", access_log=False,
                            lifespan="off", timeout_graceful_shutdown=1)
    return _Server(config, jobs)


def serve(log: ViewerLog, sock: socket.socket, *, token: str | None = None,
          on_ready: Callable[[str], None] | None = None, open_browser: bool = False,
          comparison: Comparison | None = None) -> None:
    """Serve `log` (and its `comparison`) on the bound socket until interrupted; closes the socket and the log."""
    token = token or new_token()
    url = url_of(sock, token)
    server = _server(log, token, comparison)

    def announce() -> None:
        # Once uvicorn accepts connections, print the address and open the page.
        while not server.started and not server.should_exit:
            threading.Event().wait(0.01)
        if server.started:
            if on_ready is not None:
                on_ready(url)
            if open_browser:
                webbrowser.open(url)

    threading.Thread(target=announce, daemon=True).start()
    try:
        server.run(sockets=[sock])
    finally:
        server.jobs.shutdown()
        sock.close()
        log.close()


@contextlib.contextmanager
def running(log: ViewerLog, host: str = "127.0.0.1", port: int = 0, *, token: str | None = None,
            comparison: Comparison | None = None) -> Iterator[str]:
    """Serve `log` on a background thread for the duration of the block; yields the page's address.

    For tests, benchmarks and scripts. The log is closed when the block ends.
    """
    token = token or new_token()
    sock = bind(host, port)
    url = url_of(sock, token)
    server = _server(log, token, comparison)
    # uvicorn installs signal handlers only on the main thread; here it runs on another one.
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        while not server.started:
            if not thread.is_alive():
                raise ServerError("the viewer's server stopped while starting")
            threading.Event().wait(0.01)
        yield url
    finally:
        server.jobs.shutdown()
        server.should_exit = True
        server.wake()
        thread.join(10)
        sock.close()
        log.close()
