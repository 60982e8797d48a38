"""Failures reported as one line with an exit status, and the statuses by name (their one home)."""

from __future__ import annotations

__all__ = ["EXIT_FAILURE", "EXIT_OK", "EXIT_USAGE", "CliError"]

EXIT_OK = 0
EXIT_FAILURE = 1
"""The log, the filter or the output cannot be used."""
EXIT_USAGE = 2
"""The command line is malformed."""


class CliError(Exception):
    """A failure reported as one line on stderr with the given exit status.

    Status 1: the log, the filter or the output cannot be used; status 2:
    the command line is wrong.
    """

    def __init__(self, message: str, exit_code: int = EXIT_FAILURE):
        super().__init__(message)
        self.message = message
        self.exit_code = exit_code
