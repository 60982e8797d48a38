"""Where a command writes: standard output, or a file that appears only once it is complete.

`open_output` opens the destination and turns every failed write into one
error ("Cannot write file: NAME: REASON"); a regular file is written under a
temporary name beside it and renamed when complete.
"""

from __future__ import annotations

import contextlib
import errno
import os
import signal
import stat
import sys
import tempfile
from typing import IO, Any, Iterator

from .errors import EXIT_FAILURE, CliError

__all__ = ["STDOUT_NAME", "Output", "cannot_write", "open_output", "silence_stdout"]

STDOUT_NAME = "standard output"
"""What error messages call standard output."""


INTERRUPTS = {signal.SIGINT, signal.SIGTERM}
"""The signals the command line turns into an interrupt."""


def cannot_write(name: str, exc: OSError) -> CliError:
    """The error of a failed write to `name` ("Cannot write file: x.csv: No space left on device")."""
    reason = exc.strerror or (os.strerror(exc.errno) if exc.errno else str(exc) or type(exc).__name__)
    return CliError(f"Cannot write file: {name}: {reason}", EXIT_FAILURE)


class Output:
    """An open destination: `stream` to write to, `name` for messages.

    For a regular file, `path` is the temporary file being written (beside
    the target, renamed onto it when the block ends without error), so a
    writer that needs a file name rather than a stream can write there; it
    is None for standard output and for devices and pipes, which are
    written in place.
    """

    def __init__(self, name: str, stream: IO[Any], path: str | None, is_stdout: bool):
        self.name = name
        self.stream = stream
        self.path = path
        self.is_stdout = is_stdout

    def isatty(self) -> bool:
        try:
            return self.stream.isatty()
        except (OSError, ValueError):
            return False


def silence_stdout() -> None:
    """Point file descriptor 1 at /dev/null after a failed write.

    Python flushes sys.stdout once more at exit; with what is still buffered
    going nowhere, that flush cannot fail again and add a traceback.
    """
    try:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, sys.stdout.fileno())
        os.close(fd)
    except (OSError, ValueError, AttributeError):
        pass


def _open_file(path: str, binary: bool) -> IO[Any]:
    if binary:
        return open(path, "wb")
    return open(path, "w", encoding="utf-8", errors="backslashreplace", newline="")


def _fdopen(fd: int, binary: bool) -> IO[Any]:
    if binary:
        return os.fdopen(fd, "wb")
    return os.fdopen(fd, "w", encoding="utf-8", errors="backslashreplace", newline="")


def _new_file_mode(existing: os.stat_result | None) -> int:
    if existing is not None:
        return stat.S_IMODE(existing.st_mode)
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask


@contextlib.contextmanager
def open_output(path: str | None, *, binary: bool = False) -> Iterator[Output]:
    """Open where a command writes: standard output for None or "-", else the file `path`.

    A regular file is written under a temporary name in its directory and
    renamed onto `path` only when the block ends without error; on any error
    or interrupt the temporary file is removed, so `path` never holds a
    partial result (an existing file keeps its content and permissions until
    the new one replaces it). Devices and pipes (/dev/null, a FIFO) are
    written in place.

    Every OSError raised inside the block, or by the final flush, becomes the
    one error line "Cannot write file: NAME: REASON" (exit status 1).
    """
    if path is None or path == "-":
        if sys.stdout is None:  # started with standard output closed
            raise cannot_write(STDOUT_NAME, OSError(errno.EBADF, os.strerror(errno.EBADF)))
        stream: IO[Any] = sys.stdout.buffer if binary else sys.stdout
        try:
            yield Output(STDOUT_NAME, stream, None, True)
            if binary:
                sys.stdout.buffer.flush()
            sys.stdout.flush()
        except OSError as exc:
            silence_stdout()
            raise cannot_write(STDOUT_NAME, exc) from None
        return

    try:
        existing: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        existing = None
    except OSError as exc:
        raise cannot_write(path, exc) from None

    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise cannot_write(path, IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR)))

    if existing is not None and not stat.S_ISREG(existing.st_mode):
        # A device or a pipe: nothing to replace, write to it directly.
        try:
            f = _open_file(path, binary)
        except OSError as exc:
            raise cannot_write(path, exc) from None
        try:
            with f:
                yield Output(path, f, None, False)
        except OSError as exc:
            raise cannot_write(path, exc) from None
        return

    target = os.path.realpath(path)  # through a symbolic link, replace the file it points to
    # An interrupt between creating the temporary file and entering the block
    # that removes it would leave the file behind, and one between opening the
    # descriptor and its stream taking it over would close it twice: interrupts
    # wait until the stream owns the descriptor.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
    tmp = ""
    try:
        if existing is not None:
            # Ask for write access to the target itself, so that a read-only
            # file is refused with its own reason rather than replaced.
            os.close(os.open(target, os.O_WRONLY))
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}.", suffix=".tmp")
        try:
            os.fchmod(fd, _new_file_mode(existing))
            tmp_stream = _fdopen(fd, binary)
        except BaseException:
            with contextlib.suppress(OSError):  # a stream made before the failure may have closed it
                os.close(fd)
            raise
    except BaseException as exc:
        if tmp:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if isinstance(exc, OSError):
            raise cannot_write(path, exc) from None
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)  # an interrupt that waited is raised from here on
        yield Output(path, tmp_stream, tmp, False)
        tmp_stream.close()
        os.replace(tmp, target)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            tmp_stream.close()  # a write that failed may fail again here
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(exc, OSError):
            raise cannot_write(path, exc) from None
        raise
