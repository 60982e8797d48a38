"""The ``tavik`` command (also ``python -m tavik``).

`main()` runs the click command group of `tavik.cli.commands` and turns every
failure into one line on stderr, "tavik: error: ...", with exit status 1 for a
log, filter or output that cannot be used and 2 for a malformed command line.
"""

from __future__ import annotations

import io
import signal
import sys
from typing import Sequence

import click

from .params import CliError

__all__ = ["main"]

# click 8.2+ reports a group called without a command as this usage error.
_NoArgsIsHelp = getattr(click.exceptions, "NoArgsIsHelpError", ())


def _error(message: str) -> None:
    # One line, whatever the message holds (some module errors span lines).
    first = message.strip().splitlines()[0] if message.strip() else "unknown error"
    print(f"tavik: error: {first}", file=sys.stderr)


def _prepare_streams() -> None:
    """UTF-8 output that never fails on a lone surrogate in a decoded text."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(encoding="utf-8", errors="backslashreplace")
    if hasattr(signal, "SIGPIPE"):
        # `tavik events LOG | head` ends quietly, like other command-line tools.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    from . import view  # noqa: F401  (registers the "view" command)
    from .commands import cli

    _prepare_streams()
    try:
        result = cli.main(args=list(argv) if argv is not None else None, prog_name="tavik", standalone_mode=False)
    except CliError as exc:
        _error(exc.message)
        return exc.exit_code
    except _NoArgsIsHelp as exc:
        click.echo(exc.ctx.get_help() if exc.ctx else "")
        return 0
    except click.UsageError as exc:
        hint = f" (see '{exc.ctx.command_path} --help')" if exc.ctx is not None else ""
        _error(exc.format_message() + hint)
        return 2
    except click.ClickException as exc:
        _error(exc.format_message())
        return exc.exit_code
    except (click.Abort, KeyboardInterrupt):
        print("tavik: interrupted", file=sys.stderr)
        return 130
    return result if isinstance(result, int) else 0
