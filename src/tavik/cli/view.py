"""``tavik view``: serve one log to a local web page."""

from __future__ import annotations

import ipaddress
import os
import signal
import sys

import click

from .common import CONTEXT_SETTINGS, locale_option, module_errors, set_locale
from .output import INTERRUPTED_LINE, exit_status_for_signal
from .params import CliError, TimeZone, resolve_tz

DEFAULT_PORT = 8750


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address.split("%")[0]).is_loopback
    except ValueError:
        return False


@click.command(context_settings=CONTEXT_SETTINGS)
@click.argument("log")
@click.option("--port", "-p", type=click.IntRange(0, 65535), default=DEFAULT_PORT, show_default=True,
              help="Port to listen on; 0 picks a free one.")
@click.option("--host", default="127.0.0.1", show_default=True,
              help="Address to listen on. Anyone who can reach it and has the printed address can read the log.")
@click.option("--no-browser", is_flag=True, help="Print the address instead of opening it.")
@click.option("--tz", type=TimeZone(), default="0", show_default="UTC", help="Time zone of the times shown.")
@click.option("--compare", metavar="LOG", help="Another log to compare this one with (the Compare tab, as 'tavik diff').")
@locale_option
def view(log: str, port: int, host: str, no_browser: bool, tz: int | str, compare: str | None, locale: str) -> None:
    """Look at LOG in the browser: event table, filters, properties, process tree and summaries.

    Starts a web server on this machine and opens the page. The printed
    address carries a random token that every request must show; the server
    serves this log and nothing else. Stop it with Ctrl+C.

    \b
    Example:
      tavik view capture.pml --no-browser --port 0
      tavik view capture.pml --locale de-DE --tz local
    """
    from ..viewer.compare import Comparison
    from ..viewer.data import ViewerLog
    from ..viewer.server import ServerError, bind, serve

    with module_errors():
        viewer_log = ViewerLog(log)
    comparison = None
    try:
        set_locale(viewer_log.reader, locale)
        viewer_log.tz = resolve_tz(viewer_log.reader, tz)
        if compare is not None:
            with module_errors():
                comparison = Comparison(log, compare, tz=viewer_log.tz, locale=viewer_log.reader.locale)
        sock = bind(host, port)
    except ServerError as exc:
        viewer_log.close()
        raise CliError(str(exc)) from None
    except BaseException:
        viewer_log.close()
        raise

    def ready(url: str) -> None:
        compared = f", compared with {compare}" if compare is not None else ""
        print(f"tavik: serving {log} ({viewer_log.event_count} events{compared}) at {url}", flush=True)
        if not _is_loopback(sock.getsockname()[0]):
            print("tavik: warning: listening beyond this machine; anyone who can reach it and has the address "
                  "can read the log", file=sys.stderr, flush=True)
        print("tavik: press Ctrl+C to stop", file=sys.stderr, flush=True)

    try:
        serve(viewer_log, sock, on_ready=ready, open_browser=not no_browser, comparison=comparison)
    except KeyboardInterrupt as exc:
        # The server has stopped and closed the log. What is left, the
        # interpreter's teardown of the libraries it loaded (Arrow, DuckDB),
        # takes longer than the stop itself: end the process now.
        print(INTERRUPTED_LINE, file=sys.stderr, flush=True)
        sys.stdout.flush()
        os._exit(exit_status_for_signal(getattr(exc, "signum", signal.SIGINT)))
