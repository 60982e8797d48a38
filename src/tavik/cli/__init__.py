"""The ``tavik`` command (also ``python -m tavik``).

`main()` runs the click command group of `tavik.cli.commands` and turns every
failure into one line on stderr, "tavik: error: ...", with exit status 1 for a
log, filter or output that cannot be used and 2 for a malformed command line.
SIGINT and SIGTERM end it with "tavik: interrupted" (status 130 or 143).
Warnings (a filter pattern that reached the matching limit) are one line too,
"tavik: warning: ...".
"""

from __future__ import annotations

import io
import signal
import sys
import threading
import warnings
from typing import Any, Sequence, TextIO

import click

from .output import (
    EXIT_FAILURE,
    EXIT_OK,
    EXIT_USAGE,
    INTERRUPTED_LINE,
    STDOUT_NAME,
    cannot_write,
    error_line,
    exit_status_for_signal,
    silence_stdout,
    warning_line,
)
from .params import CliError

__all__ = ["main"]

# click 8.2+ reports a group called without a command as this usage error.
_NoArgsIsHelp = getattr(click.exceptions, "NoArgsIsHelpError", ())


class Interrupted(KeyboardInterrupt):
    """Raised in the main thread by SIGTERM, so that it unwinds like Ctrl-C (temporary files removed)."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _error(message: str) -> None:
    print(error_line(message), file=sys.stderr)


def _prepare_streams() -> None:
    """UTF-8 output that never fails on a lone surrogate in a decoded text."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(encoding="utf-8", errors="backslashreplace")
    if hasattr(signal, "SIGPIPE"):
        # `tavik events LOG | head` ends quietly, like other command-line tools.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def _on_sigterm(signum: int, frame: Any) -> None:
    raise Interrupted(signum)


def _show_warning(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                  file: TextIO | None = None, line: str | None = None) -> None:
    """Show a warning as one line, "tavik: warning: MESSAGE", without Python's file name and source line."""
    stream = file if file is not None else sys.stderr
    if stream is None:  # started with standard error closed
        return
    try:
        stream.write(warning_line(str(message)) + "\n")
    except OSError:  # standard error gone: the warning is lost, as Python's own would be
        pass


def _run(args: list[str] | None) -> int:
    from . import diff, view  # noqa: F401  (register the "diff" and "view" commands)
    from .commands import cli

    # The command is invoked here rather than by click's own main(), which
    # prints a blank line on an interrupt and swallows some errors.
    with cli.make_context("tavik", args if args is not None else sys.argv[1:]) as ctx:
        result = cli.invoke(ctx)
    sys.stdout.flush()  # a full disk may only show here
    return result if isinstance(result, int) else EXIT_OK


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    _prepare_streams()
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGTERM, _on_sigterm)
    shown_warning = warnings.showwarning
    warnings.showwarning = _show_warning
    try:
        return _run(list(argv) if argv is not None else None)
    except CliError as exc:
        _error(exc.message)
        return exc.exit_code
    except _NoArgsIsHelp as exc:
        click.echo(exc.ctx.get_help() if exc.ctx else "")
        return EXIT_OK
    except click.exceptions.Exit as exc:  # --help, --version
        return exc.exit_code
    except click.UsageError as exc:
        hint = f" (see '{exc.ctx.command_path} --help')" if exc.ctx is not None else ""
        _error(exc.format_message() + hint)
        return EXIT_USAGE
    except click.ClickException as exc:
        _error(exc.format_message())
        return exc.exit_code
    except Interrupted as exc:
        print(INTERRUPTED_LINE, file=sys.stderr)
        return exit_status_for_signal(exc.signum)
    except (click.Abort, KeyboardInterrupt):
        print(INTERRUPTED_LINE, file=sys.stderr)
        return exit_status_for_signal(signal.SIGINT)
    except OSError as exc:
        if exc.filename is not None:
            _error(f"{exc.strerror or exc}: {exc.filename}")
            return EXIT_FAILURE
        # Help, version and usage texts go to standard output outside any command's output.
        silence_stdout()
        error = cannot_write(STDOUT_NAME, exc)
        _error(error.message)
        return error.exit_code
    finally:
        warnings.showwarning = shown_warning
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
