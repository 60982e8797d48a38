"""Everything the command line writes: destinations, formats, errors and exit statuses.

- `open_output` (from `tavik.files`) opens where a command writes (standard
  output or ``-o FILE``) and turns every failed write into one error line; a
  file is written under a temporary name beside it and renamed only when
  complete.
- `choose_format` takes the format from ``--format`` or the output's suffix.
- `make_writer` gives the event writer of a format: the event table here, the
  text formats from `tavik.render`. Each takes the events as the module
  returns them (dicts keyed by canonical field names) one batch at a time, so
  nothing but the current batch is held in memory.
- `error_line`, `warning_line` and `INTERRUPTED_LINE` are the one home of the
  command line's error texts; the ``EXIT_*`` statuses and `CliError` live in
  `tavik.errors`.
- Texts of a log never reach a terminal raw: `cell_text` replaces control
  characters in the event table and the plain tables, and the console of
  `make_console` does the same for every text of the tables and trees it
  prints.
"""

from __future__ import annotations

import csv
import functools
import json
import os
import re
import sys
from typing import IO, Any, Iterable, Sequence

from rich.cells import cell_len, chop_cells
from rich.console import Console, ConsoleOptions, RenderableType
from rich.segment import Segment
from rich.text import Text

from tavik.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, CliError
from tavik.files import STDOUT_NAME, Output, cannot_write, open_output, silence_stdout
from tavik.render import (
    DEFAULT_FIELDS,
    TEXT_WRITERS,
    VIEWER_FIELDS,
    VIEWER_HEADER,
    EventWriter,
    ViewerCsvWriter,
    plain_value,
    render_detail,
    scalar,
    time_of_day,
)

__all__ = [
    "DEFAULT_FIELDS",
    "EVENT_FORMATS",
    "EXIT_FAILURE",
    "EXIT_OK",
    "EXIT_USAGE",
    "INTERRUPTED_LINE",
    "STDOUT_NAME",
    "SUFFIX_FORMATS",
    "VIEWER_FIELDS",
    "VIEWER_HEADER",
    "Output",
    "PlainTable",
    "cannot_write",
    "cell_text",
    "choose_format",
    "column_title",
    "column_widths",
    "console_for",
    "content_widths",
    "error_line",
    "exit_status_for_signal",
    "fit_widths",
    "make_console",
    "make_writer",
    "open_output",
    "plain_value",
    "print_title",
    "printable_text",
    "render_detail",
    "silence_stdout",
    "table_width",
    "time_of_day",
    "warn_unreadable",
    "warning_line",
    "write_json",
    "write_records",
]

# -- exit statuses and error texts ---------------------------------------------

INTERRUPTED_LINE = "tavik: interrupted"


def exit_status_for_signal(signum: int) -> int:
    """The shell's status for a command ended by a signal: 130 for SIGINT, 143 for SIGTERM."""
    return 128 + signum


def _one_line(message: str, empty: str) -> str:
    # Lines end at "\n" only: a CR or a form feed quoted from a value is shown, not a line end.
    first = message.strip().split("\n", 1)[0] if message.strip() else empty
    return cell_text(first)


def error_line(message: str) -> str:
    """The one line an error is reported as, whatever the message holds.

    Some module errors span lines, and a message may quote a text of the
    log or of the command line: only its first line is kept, without
    control characters.
    """
    return f"tavik: error: {_one_line(message, 'unknown error')}"


def warning_line(message: str) -> str:
    """The one line a warning is reported as ("tavik: warning: ..."), kept as `error_line` keeps an error."""
    return f"tavik: warning: {_one_line(message, 'unknown warning')}"


def warn_unreadable(skipped: Any) -> None:
    """One warning line for the events a command skipped (a `tavik.UnreadableEvents`), if any."""
    summary = skipped.summary()
    if summary is not None:
        print(warning_line(summary), file=sys.stderr)


# -- formats ---------------------------------------------------------------------

SUFFIX_FORMATS = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "json",
    # ".parquet": "parquet" joins here once a columnar writer exists.
}
"""Output formats implied by the suffix of ``-o FILE`` when no --format is given."""


def choose_format(fmt: str | None, output: str | None, available: Sequence[str], default: str = "table") -> str:
    """The format to write: --format when given, else the one the output's suffix names, else `default`.

    A suffix whose format this command cannot write is refused (exit 2)
    rather than filled with another format.
    """
    if fmt is not None:
        return fmt
    if output is None or output == "-":
        return default
    implied = SUFFIX_FORMATS.get(os.path.splitext(output)[1].lower())
    if implied is None:
        return default
    if implied not in available:
        choices = ", ".join(available)
        raise CliError(f"This command cannot write {implied} (the suffix of {output}); use --format ({choices})",
                       EXIT_USAGE)
    return implied


def write_records(fmt: str, stream: IO[str], rows: Sequence[dict[str, Any]], keys: Sequence[str]) -> None:
    """Rows of plain values as csv (a header of `keys`), json (one array) or jsonl (one object per line)."""
    if fmt == "csv":
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(keys)
        writer.writerows([scalar(r[k]) for k in keys] for r in rows)
    elif fmt == "jsonl":
        stream.write("".join(json.dumps({k: r[k] for k in keys}, ensure_ascii=False) + "\n" for r in rows))
    elif fmt == "json":
        stream.write(json.dumps([{k: r[k] for k in keys} for r in rows], ensure_ascii=False, indent=2) + "\n")
    else:
        raise ValueError(f"unknown format {fmt!r}")

EVENT_FORMATS = ("table", "csv", "jsonl", "json", "viewer-csv")

_TITLES = {
    "event_index": "#",
    "event_class": "Class",
    "pid": "PID",
    "parent_pid": "Parent PID",
    "tid": "TID",
    "timestamp": "Time",
    "is_64_bit": "64-bit",
    "detail_text": "Detail",
}

# Preferred widths of table columns whose values have a bounded length. The
# columns of _SHARED split the rest of the line. Every batch of events gets
# the same widths, so the table stays aligned from one batch to the next.
_PREFERRED_WIDTHS = {
    "timestamp": 27,
    "pid": 6,
    "parent_pid": 6,
    "tid": 6,
    "session": 3,
    "process_index": 6,
    "duration": 9,
    "event_class": 11,
    "virtualized": 5,
    "is_64_bit": 6,
    "authentication_id": 17,
    "process_name": 16,
    "operation": 20,
    "result": 14,
    "category": 14,
}
_SHARED = ("path", "detail", "detail_text", "command_line", "image_path", "stacktrace")
_SOFT = ("process_name", "operation", "result", "category")  # texts that wrap well
_OTHER_WIDTH = 12
_MIN_SHARED = 12
_COLUMN_GAP = 3  # a blank divider and one space of padding on each side


def fit_widths(
    preferred: Sequence[int | None], total: int, min_shared: int = _MIN_SHARED, soft: Iterable[int] = ()
) -> list[int]:
    """Column widths for a table line of `total` characters.

    Columns with a preferred width get it and the columns marked None share
    what is left. When the line is too short for that, the `soft` columns
    (indices; texts that wrap well) and the shared ones shrink first, in
    proportion; only when even that is not enough does every column shrink.
    No column goes below 4 characters, so none disappears.
    """
    available = total - _COLUMN_GAP * (len(preferred) - 1)
    shared = [i for i, w in enumerate(preferred) if w is None]
    widths = [w or 0 for w in preferred]
    rest = available - sum(widths)
    if rest >= min_shared * len(shared):
        for k, i in enumerate(shared):
            widths[i] = rest // len(shared) + (1 if k < rest % len(shared) else 0)
        return widths
    wanted = [w or max(min_shared, 24) for w in widths]
    flexible = sorted(set(soft) | set(shared))
    room = available - sum(w for i, w in enumerate(wanted) if i not in flexible)
    if flexible and room >= 8 * len(flexible):
        scale = room / sum(wanted[i] for i in flexible)
        for i in flexible:
            widths[i] = max(4, int(wanted[i] * scale))
    else:
        scale = max(available, 0) / sum(wanted)
        widths = [max(4, int(w * scale)) for w in wanted]
    while sum(widths) > available and max(widths) > 4:  # the floor of 4 may overshoot
        widths[widths.index(max(widths))] -= 1
    return widths


def content_widths(natural: Sequence[int], whole: Iterable[int], total: int,
                   minimum: int | Sequence[int] = _MIN_SHARED) -> list[int]:
    """Widths of columns sized to their content, for a line of `total` characters.

    `natural` holds each column's widest cell (or title). When they all fit,
    each column gets that. Otherwise the columns in `whole` (numbers, times:
    never cut) keep it and the others, texts that fold, share what is left:
    a narrow text keeps its width, a wide one gets an equal share of the
    rest, but at least its `minimum` (one for all columns, or one each). So
    a table whose whole columns alone are too wide runs past `total`.
    """
    widths = [max(1, w) for w in natural]
    floors = [minimum] * len(widths) if isinstance(minimum, int) else list(minimum)
    gaps = _COLUMN_GAP * (len(widths) - 1)
    if sum(widths) + gaps <= total:
        return widths
    keep = set(whole)
    texts = sorted((i for i in range(len(widths)) if i not in keep), key=lambda i: widths[i])
    room = total - gaps - sum(widths[i] for i in keep)
    for k, i in enumerate(texts):
        share = max(0, room) // (len(texts) - k)
        widths[i] = max(min(widths[i], floors[i]), min(widths[i], share))
        room -= widths[i]
    return widths


def column_widths(columns: Sequence[str], total: int, index_width: int = 6) -> list[int]:
    """Widths of the event table's columns (canonical field names) for a line of `total` characters."""
    preferred = dict(_PREFERRED_WIDTHS, event_index=max(1, index_width))
    soft = [i for i, c in enumerate(columns) if c not in preferred or c in _SOFT]
    return fit_widths([None if c in _SHARED else preferred.get(c, _OTHER_WIDTH) for c in columns], total, soft=soft)


PIPE_WIDTH = 160
"""Width of tables written to a file or a pipe (a terminal's own width is used otherwise)."""


class _TrimmedLines:
    """A text stream that drops the spaces rich pads table lines with.

    Used only for plain (non-terminal) output, which carries no escape codes.
    """

    def __init__(self, stream: IO[str]):
        self._stream = stream
        self._pending = ""

    def write(self, text: str) -> int:
        lines = (self._pending + text).split("\n")
        self._pending = lines.pop()
        if lines:
            self._stream.write("".join(line.rstrip(" ") + "\n" for line in lines))
        return len(text)

    def flush(self) -> None:
        if self._pending:
            self._stream.write(self._pending)
            self._pending = ""
        self._stream.flush()

    def isatty(self) -> bool:
        return False


class _PrintableConsole(Console):
    """A rich console that shows every text it renders as `cell_text` shows it.

    The texts of tables, trees and their titles reach `render` one by one
    (rich renders a table's cells and a tree's labels through it), so
    replacing their control characters here covers every table and tree
    printed, whoever built it. A text with styled spans keeps its spans:
    each control character becomes one character, as `cell_text` makes it,
    without joining blanks. (Rich itself leaves BEL, backspace, CR, vertical
    tab and form feed out of a Text when it is made. A table measures a cell
    before it is rendered, counting control characters as no width, so a
    replaced text may fold onto one more line of its column.)
    """

    def render(self, renderable: RenderableType, options: ConsoleOptions | None = None) -> Iterable[Segment]:
        if isinstance(renderable, str):
            renderable = cell_text(renderable)
        elif isinstance(renderable, Text):
            renderable = printable_text(renderable)
        return super().render(renderable, options)


def printable_text(text: Text) -> Text:
    """`text` without control characters: as `cell_text` makes it, its styled spans kept."""
    plain = text.plain
    if plain.isprintable():
        return text
    shown = text.copy()
    shown.plain = plain.translate(_CONTROLS) if text.spans else cell_text(plain)
    return shown


def make_console(stream: IO[str]) -> Console:
    """A rich console on `stream`.

    On a terminal it takes the terminal's width and colours; elsewhere
    (a file, a pipe) it writes plain lines without trailing blanks, PIPE_WIDTH
    (or $COLUMNS) wide. Either way the texts it prints carry no control
    characters (see `cell_text`).
    """
    if hasattr(stream, "isatty") and stream.isatty():
        return _PrintableConsole(file=stream, highlight=False)
    width = None if "COLUMNS" in os.environ else PIPE_WIDTH
    return _PrintableConsole(file=_TrimmedLines(stream), width=width, highlight=False)  # type: ignore[arg-type]


def console_for(out: Output) -> Console:
    """The console of `make_console` on a destination's stream."""
    return make_console(out.stream)


def write_json(out: Output, value: Any) -> None:
    """`value` as indented JSON, on a line of its own."""
    out.stream.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")


def print_title(out: Output, title: str) -> None:
    """A title line and a blank line above a plain table."""
    out.stream.write(cell_text(title) + "\n\n")


def column_title(field: str) -> str:
    """Display title of a canonical field name ("process_name" -> "Process Name")."""
    return _TITLES.get(field) or field.replace("_", " ").title()


def table_width(stream: IO[str]) -> int:
    """Width of a table on `stream`: $COLUMNS, else the terminal's width, else PIPE_WIDTH."""
    columns = os.environ.get("COLUMNS", "")
    if columns.isdigit() and int(columns) > 0:
        return int(columns)
    try:
        if stream.isatty():
            return os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError, AttributeError):
        pass
    return PIPE_WIDTH


# Control characters would move the cursor or change colours on a terminal:
# line breaks and tabs become blanks, the others a visible replacement.
_CONTROLS = {i: " " if chr(i) in "\t\n\r\v\f" else "\ufffd" for i in [*range(0x20), *range(0x7F, 0xA0)]}


def cell_text(text: str) -> str:
    """One line of printable text: no control characters, runs of blanks and breaks as one blank."""
    if text.isprintable():
        return text
    return " ".join(text.translate(_CONTROLS).split())


def _fold(text: str, width: int) -> list[str]:
    """`text` cut into lines of at most `width` terminal cells.

    A line breaks after the last blank, backslash, comma or dot that leaves it at
    least a third full, so words and path components stay whole where they
    can; a longer word is cut where the line is full.
    """
    lines = []
    while True:
        if text.isascii():
            if len(text) <= width:
                break
            cut = width
        else:
            if cell_len(text) <= width:
                break
            cut = max(1, len(chop_cells(text, width)[0]))
        head = text[:cut]
        brk = max(head.rfind(" "), head.rfind("\\"), head.rfind(","), head.rfind("."))
        if brk + 1 >= max(1, width // 3):
            cut = brk + 1
        lines.append(text[:cut].rstrip(" "))
        text = text[cut:].lstrip(" ")
    lines.append(text)
    return lines


def _ascii_folder(width: int) -> Any:
    """`_fold` for ASCII text in one regular-expression pass: the same breaks, at C speed."""
    low = max(1, width // 3)
    # Leading blanks are skipped; a piece ends after a break character only
    # while more than a line remains, as in `_fold`.
    pattern = re.compile(rf" *((?=.{{{width + 1}}}).{{{low - 1},{width - 1}}}[ \\\\,.]|.{{1,{width}}})", re.S)
    return pattern.findall


def _clip(text: str, width: int) -> str:
    """`text` cut to `width` terminal cells, ending with an ellipsis when cut."""
    if text.isascii():
        return text if len(text) <= width else text[: width - 1] + "\u2026"
    if cell_len(text) <= width:
        return text
    return chop_cells(text, max(1, width - 1))[0] + "\u2026"


class PlainTable:
    """A plain-text table of fixed column widths, written row by row.

    Cells are one-line texts (see `cell_text`). With `wrap`, one longer than
    its column folds onto the following lines of its row (see `_fold`), so
    nothing is cut off; without, each row is one line and a longer value is
    cut, ending with an ellipsis. Columns whose index is in `right` are
    right-aligned; those in `whole` (numbers, times) are never folded or
    cut: a longer value runs on past its column. Lines carry no trailing
    blanks.
    """

    GAP = " " * _COLUMN_GAP

    def __init__(self, stream: IO[str], widths: Sequence[int], right: Iterable[int] = (), *, wrap: bool = True,
                 whole: Iterable[int] = ()):
        self.stream = stream
        self.widths = list(widths)
        self._right = frozenset(right)
        self._whole = frozenset(whole)
        if not wrap:
            self.lines = self._line  # type: ignore[method-assign]
        self._blanks = [" " * w for w in self.widths]
        self._folders = {w: _ascii_folder(w) for w in set(self.widths)}

    def _pad(self, i: int, text: str, width: int) -> str:
        if text.isascii():
            return text.rjust(width) if i in self._right else text.ljust(width)
        fill = " " * max(0, width - cell_len(text))
        return fill + text if i in self._right else text + fill

    def cell(self, i: int, text: str) -> str:
        """Column `i`'s cell of one-line `text` in a line of a table without wrap: cut or padded to its width."""
        width = self.widths[i]
        if text.isascii():
            if len(text) > width and i not in self._whole:
                return text[: width - 1] + "\u2026"
            return text.rjust(width) if i in self._right else text.ljust(width)
        return self._pad(i, text if i in self._whole else _clip(text, width), width)

    def _line(self, cells: Sequence[str]) -> str:
        """One row as one line; longer values cut (the `lines` of a table without wrap)."""
        cell = self.cell
        return self.GAP.join([cell(i, text) for i, text in enumerate(cells)]).rstrip() + "\n"

    def lines(self, cells: Sequence[str]) -> str:
        """The lines of one row, each ending with a newline."""
        widths = self.widths
        first = []
        folded: list[tuple[int, list[str]]] | None = None
        for i, text in enumerate(cells):
            width = widths[i]
            if text.isascii():
                if len(text) <= width:
                    first.append(text.rjust(width) if i in self._right else text.ljust(width))
                    continue
                if i in self._whole:
                    first.append(text)
                    continue
                pieces = self._folders[width](text)
            else:
                if cell_len(text) <= width or i in self._whole:
                    first.append(self._pad(i, text, width))
                    continue
                pieces = _fold(text, width)
            first.append(self._pad(i, pieces[0], width))
            if folded is None:
                folded = []
            folded.append((i, pieces))
        out = self.GAP.join(first).rstrip() + "\n"
        if folded is None:
            return out
        # The following lines, column by column: the rest of each folded
        # cell, blanks elsewhere.
        depth = max(len(p) for _, p in folded) - 1
        columns = [[blank] * depth for blank in self._blanks]
        pad = self._pad
        for i, pieces in folded:
            width = widths[i]
            rest = [p.ljust(width) if p.isascii() else pad(i, p, width) for p in pieces[1:]]
            columns[i] = rest + columns[i][len(rest):]
        gap = self.GAP
        return out + "".join([gap.join(row).rstrip() + "\n" for row in zip(*columns)])

    def write_header(self, titles: Sequence[str]) -> None:
        rule = "\u2500" * (sum(self.widths) + len(self.GAP) * (len(self.widths) - 1))
        self.stream.write(PlainTable.lines(self, titles) + rule + "\n")  # titles fold in any case

    def write_rows(self, rows: Iterable[Sequence[str]]) -> None:
        lines = self.lines
        self.stream.write("".join([lines(cells) for cells in rows]))


class TableWriter(EventWriter):
    """Events as a `PlainTable` under one header: one line per event, or folded with `wrap`.

    The column widths are fixed when the writer is made (from the line
    width: the terminal's, $COLUMNS or PIPE_WIDTH), so every batch lines up
    with the first and each is written as soon as it is read.
    """

    def __init__(
        self, stream: IO[str], columns: Sequence[str], *, index_width: int = 6, width: int | None = None,
        wrap: bool = False,
    ):
        super().__init__(stream, columns)
        total = width if width is not None else table_width(stream)
        self._table = PlainTable(stream, column_widths(self.columns, total, index_width), wrap=wrap)
        self._header = False

    def _write_header(self) -> None:
        self._header = True
        self._table.write_header([column_title(c) for c in self.columns])

    def write(self, events: Sequence[dict[str, Any]]) -> None:
        if not events:
            return
        if not self._header:
            self._write_header()
        lines = self._table.lines
        convert = [(c, render_detail if c == "detail" else functools.partial(plain_value, c)) for c in self.columns]
        out = []
        for e in events:
            cells = []
            for c, to_text in convert:
                value = e.get(c)
                text = value if value.__class__ is str else to_text(value)
                cells.append(text if text.isprintable() else cell_text(text))
            out.append(lines(cells))
        self.stream.write("".join(out))

    def close(self) -> None:
        if not self._header:  # nothing was written: still show the columns
            self._write_header()
        super().close()


def make_writer(
    fmt: str, stream: IO[str], columns: Sequence[str], *, event_count: int = 0, wrap: bool = False,
    locale: str = "en-US",
) -> EventWriter:
    """The writer of output format `fmt` (one of EVENT_FORMATS); `wrap` folds long values in a table;
    `locale` is the reader's, for the times of viewer-csv."""
    if fmt == "table":
        return TableWriter(stream, columns, index_width=len(str(max(0, event_count - 1))), wrap=wrap)
    if fmt == "viewer-csv":  # its fixed columns whatever `columns` holds
        return ViewerCsvWriter(stream, locale=locale)
    if fmt in TEXT_WRITERS:
        return TEXT_WRITERS[fmt](stream, columns)
    raise ValueError(f"unknown format {fmt!r}")
