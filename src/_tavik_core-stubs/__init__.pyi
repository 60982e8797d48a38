"""Type stubs of the extension module `_tavik_core` (the PML v9 log reader)."""

from typing import Any, TypedDict, Union, overload

_FilterLeaf = Union[list[Any], tuple[Any, Any, Any]]
_FilterTree = Union[dict[str, Any], _FilterLeaf]

class _ProcessDict(TypedDict):
    process_index: int
    pid: int
    parent_pid: int
    parent_process_index: int
    authentication_id: int
    session: int
    start_time: str
    end_time: str
    virtualized: int
    is_64_bit: bool
    integrity: str
    user: str
    process_name: str
    image_path: str
    command_line: str
    company: str
    version: str
    description: str

class _ModuleDict(TypedDict):
    base_address: int
    size: int
    path: str
    version: str
    company: str
    description: str
    timestamp: int

class _ColumnDict(TypedDict):
    name: str
    type: str  # int64, uint32, bool, dictionary, large_string, timestamp, duration, frames or map
    length: int
    null_count: int
    validity: ColumnBuffer | None  # validity bits; None when no value is null
    values: ColumnBuffer | None
    offsets: ColumnBuffer | None
    dict_offsets: ColumnBuffer | None  # dictionary texts, or a map's keys
    dict_data: ColumnBuffer | None
    dict_length: int
    item_offsets: ColumnBuffer | None  # a map's items
    item_data: ColumnBuffer | None

class _FieldDict(TypedDict):
    name: str  # canonical name
    aliases: list[str]  # other accepted names (any case, blanks around them ignored)
    filterable: bool
    # canonical operator names (see operators()): those of texts ("is", "is not", "begins with", "ends with",
    # "contains", "excludes", "regex") or those of values ("is", "is not", "less than", "more than", "<=",
    # ">="); empty when not filterable
    operators: list[str]
    source: str  # "header", "process", "detail" or "stack"
    # "integer", "text", "boolean", "timestamp", "duration", "object" or "frames"; records show
    # timestamps and durations as texts, columns as typed times; "event_class" and "authentication_id"
    # are texts that filters compare as numbers; "object" (detail) is a dict of named values in records
    kind: str

def fields() -> list[_FieldDict]:
    """Every field in canonical order, as filters and projections take them."""

def locales() -> list[str]:
    """The names of the locales of detail display texts ("detail_text"), the default (en-US) first:
    en-US, en-GB, de-DE, fr-FR, it-IT."""

class _OperatorDict(TypedDict):
    name: str  # canonical name: "is", "is not", "less than", "more than", "<=", ">=", "begins with",
    # "ends with", "contains", "excludes" or "regex"
    spellings: list[str]  # every name it takes, the canonical one first ("is", "==", "=", "equals")
    texts: bool  # text fields take it: "is" compares whole texts, the others as named, all case-insensitively
    values: bool  # fields of numbers, times and flags take it

def operators() -> list[_OperatorDict]:
    """Every operator of filter leaves. A spelling is read in any letter case, with blanks around it ignored,
    "_" for a blank and blanks between words counting as one. Texts compare case-insensitively as Unicode
    simple case folding has it (the pattern engine's caseless matching); a text that is not UTF-8 compares
    byte for byte."""

def event_classes() -> list[tuple[int, str]]:
    """(number, name) of every event class in class order, from (0, "Unknown") to (5, "Network")."""

def layout(pointer_size: int = 8) -> dict[str, tuple[int, int]]:
    """Where everything lies in a log file: name -> (offset, size) in bytes.

    Names are "header.<field>" (and "header" for the whole header),
    "offset_entry[.offset|.flags]", "strings.count", "strings.offset_slot",
    "string.length", "string.text", "processes.count", "processes.slot",
    "process.<field>", "module[.<field>]", "hosts.count", "host.<field>",
    "ports.count", "port.<field>", "event.header", "event.<field>",
    "event.stack_frame", "extra.length", "extra.data" and "fs_detail.<field>".
    Offsets count from the start of their structure (the file for the
    header); fields of records that hold pointers move with `pointer_size`
    (8 for a 64-bit log, 4 for a 32-bit one; anything else raises
    ValueError). Size 0 marks text or data whose length a field before it
    gives.
    """

class ColumnBuffer:
    """Memory of one column buffer, exposed through the buffer protocol (bytes, read-only)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Not constructible from Python; the module makes these."""
    def __len__(self) -> int: ...

class RegexLimitWarning(RuntimeWarning):
    """A filter pattern reached the matching engine's limits on some events
    (or processes); those counted as not matching. The message names the
    pattern and the count."""

# The errors the module raises. Each is a TavikError and also the builtin
# exception the same failure is known by (except RuntimeError, ValueError,
# IndexError keep catching it); str() is the message.

class TavikError(Exception):
    """Base class of the errors the module raises."""

class OpenError(TavikError, RuntimeError, OSError):
    """The file cannot be opened or mapped: "Cannot open file: ", "Cannot stat file: ",
    "File is empty: ", "Cannot mmap file: " + path. `errno` and `strerror` are those of the
    failed system call (None when none failed), `filename` is the path."""

class InvalidLogError(TavikError, RuntimeError):
    """The file holds no readable log: "Not a PML log file (signature missing).", "PML version N
    is not supported (only v9).", a header or table region that does not fit."""

class FileChangedError(TavikError, RuntimeError):
    """"Log file changed size since it was opened: " + path; `filename` is the path."""
    filename: str

class UnreadableEventError(TavikError, RuntimeError):
    """One event of a batch cannot be read ("event N has invalid offset", or the decoder's message
    for a text that does not decode); `index` is the event's index."""
    index: int

class EventIndexError(TavikError, IndexError):
    """"event index N out of range [0, M)"; `index` is N."""
    index: int

class FieldError(TavikError, ValueError):
    """"Unknown field: '...'" in a field selection."""

class FilterError(TavikError, ValueError):
    """A filter tree that cannot be compiled: a field, an operator or a value ("Unknown field: 'x'",
    "Unknown operator: '~'", "Invalid integer for 'pid': 'x'", ...), or that cannot be converted: the
    wrong shape ("'AND' requires at least 2 children"), more than 1000 levels, a value that is no
    text, number or flag, an integer beyond 64 bits or a text with a lone surrogate (named in the
    message)."""

class PatternError(TavikError, RuntimeError):
    """"Invalid regular expression '...': ..." for a filter pattern the engine rejects."""

class ReaderClosedError(TavikError, RuntimeError):
    """"reader is closed": the call needs an open reader."""

class ThreadStartError(TavikError, RuntimeError):
    """"Could not start a ... thread: ..."."""

class LimitError(TavikError, ValueError):
    """"texts of one column chunk exceed 2 GiB": use fewer rows per chunk."""

class CallCancelled(TavikError):
    """"call cancelled": the call stopped because its CancelToken was cancelled."""

class CancelToken:
    """A flag that stops the calls given it (select_events, sort_events) from any thread:
    they end with CallCancelled soon after cancel(). On the main thread a signal (Ctrl-C)
    also cancels the token of the call it interrupts."""

    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    @property
    def cancelled(self) -> bool: ...

class IndexArray:
    """Event indices (signed 64-bit) through the buffer protocol: memoryview(a) has format "q"."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Not constructible from Python; the module makes these."""
    def __len__(self) -> int: ...

def positions_of(order: Any, members: Any) -> IndexArray:
    """The ascending positions p at which order[p] is one of `members` (both int64 buffers or
    sequences of integers); negative values match nothing."""

class Pattern:
    """A regular expression compiled by the pattern engine of filter trees, with the same options
    (case-insensitive, ECMAScript-like escapes, '$' only at the very end, UTF-8 with invalid
    sequences never matching) and the same match limit, for searches outside a scan. Inline
    options apply as in filter patterns: (*UCP) for \w, \d, \s and \b by Unicode properties,
    (?-i) for case-sensitive, (?m) for ^ and $ at line breaks, (?s) for '.' matching them.
    Making one compiles it (PatternError "Invalid regular expression '...': ..." when the engine
    rejects it); the first search compiles it for the JIT. Not for several threads at once."""

    def __init__(self, pattern: str) -> None: ...
    @property
    def pattern(self) -> str: ...
    def search(self, text: str) -> bool | None:
        """True when the pattern matches somewhere in text, False when not, None when the search
        reached the match limit (undecided). A lone surrogate in text is matched as the module
        keeps it (never by a pattern character). TypeError for anything but a str."""

class VeskoReaderCore:
    """An open PML log. Raises OpenError ("Cannot open file: ...") when the file cannot be opened
    and InvalidLogError when it is no readable log (both RuntimeError)."""

    def __init__(self, file_path: Union[str, bytes]) -> None: ...
    def close(self) -> None:
        """Release the file; afterwards the reader answers as an empty log."""
    def system_details(self) -> dict[str, str]:
        """"Computer Name", "Operating System", "System Root", "Logical Processors", "Memory (RAM)", "System Type"."""
    def processes(self, tz_offset_seconds: int) -> list[_ProcessDict]:
        """The process table, by process index; times shifted by the offset."""
    def process_modules(self, process_index: int) -> list[_ModuleDict]:
        """Modules of one process; IndexError "process_index N not found" for an unknown index."""
    @property
    def event_count(self) -> int: ...
    @property
    def locale(self) -> str:
        """The locale of the detail's display text ("detail_text" in records, columns and filters):
        date order, 12- or 24-hour clock, decimal and thousands separators; "en-US" until set.
        Setting takes any name of locales() in any case ("it_it"); ValueError "Unknown locale: ..."
        for another."""
    @locale.setter
    def locale(self, name: str) -> None: ...
    @property
    def closed(self) -> bool:
        """Whether close() has run (a closed reader answers filter_events and read_events_batch as an empty log)."""
    def filter_events(
        self, filter_tree: _FilterTree | None, tz_offset_seconds: int, num_threads: int = 0
    ) -> list[int]:
        """Ascending indices of the events matching the tree ({"AND": [...]}, {"OR": [...]},
        {"NOT": x}, leaves [field, operator, value]); None matches every event. Operators are
        those of operators() that the field takes (fields()); a timestamp value is a FILETIME
        integer or a local date and time text ("2024-07-10 10:45:30.5", read in
        tz_offset_seconds).

        Warns RegexLimitWarning for a pattern that could not decide some events. Raises
        FilterError (a ValueError) for a tree of the wrong shape or one it cannot convert or
        compile, PatternError (a RuntimeError) for a pattern the engine rejects,
        FileChangedError (a RuntimeError) "Log file changed size since it was opened: ..." when
        the file shrank, and KeyboardInterrupt (or what a signal handler raised) when interrupted."""
    def check_filter(self, filter_tree: _FilterTree, tz_offset_seconds: int) -> None:
        """Compile the tree as filter_events would, without scanning any event: raises the same
        errors for a tree it cannot take, on any log, also an empty one. Nothing to check once closed."""
    def filter_events_multi(
        self, filter_trees: list[_FilterTree | None], tz_offset_seconds: int, num_threads: int = 0
    ) -> list[list[int]]:
        """For each tree (as in filter_events; None matches every event), the ascending indices
        of its matching events, all found in one pass over the log: each event is decoded once
        for every tree, and a tree whose top-level AND holds ["event_class", "==", X] is
        evaluated only on events of that class (and ["operation", "is", name] of that
        operation). The literal relations ("is", "begins with", "ends with", "contains") of
        text fields are answered by one search per event and text field over all trees'
        literals, and a tree none of whose required literals occurs is skipped. Results are
        those of filter_events per tree. Trees are validated as filter_events validates them
        (ValueError before any scan).

        Warns, raises and is interrupted as filter_events."""
    def filter_paths(self, indices: list[int]) -> list[str]:
        """The path of each event as filters match it: network endpoints as numeric addresses
        and ports ("10.0.0.5:49152 -> 8.8.8.8:443"), where read_events_batch shows the host and
        port names the log recorded. "" for an index out of range or an unreadable event, and for
        every index once the reader is closed.

        Raises and is interrupted as read_events_batch."""
    def read_events_batch(
        self, indices: list[int], select_fields: list[str], tz_offset_seconds: int
    ) -> list[dict[str, Any]]:
        """One dict per index: "event_index", then the selected fields by canonical name.

        Raises FieldError (a ValueError) for an unknown field name, EventIndexError (an IndexError)
        for an index outside the log, UnreadableEventError (a RuntimeError) for an event it cannot
        read, FileChangedError (a RuntimeError) "Log file changed size since it was opened: ..."
        when the file shrank, and KeyboardInterrupt (or what a signal handler raised) when
        interrupted."""
    @overload
    def read_columns(
        self,
        select_fields: list[str],
        tz_offset_seconds: int,
        *,
        filter_tree: _FilterTree | None = None,
        indices: Any = None,
        start: int = 0,
        stop: int = ...,
        chunk_rows: int = 65536,
        num_threads: int = 0,
        detail: str = "json",
        times_as_text: bool = False,
        time_of_day: bool = False,
        cancel: CancelToken | None = None,
        max_bytes: None = None,
        chunk_bytes: int | None = None,
        detail_members: list[str] | dict[str, list[str] | None] | None = None,
    ) -> tuple[list[tuple[int, list[_ColumnDict], int]], list[tuple[int, str]]]:
        """Typed columns of the selected fields ("event_index" first) as Arrow buffers, in chunks of at most
        `chunk_rows` events: (rows, columns, lone surrogates replaced) per chunk, then the skipped events
        (index, reason). Events are those matching `filter_tree`, else `indices` (int64 buffer or sequence),
        else the range [start, stop). `detail` is json (the dict's JSON text), map, compact, pairs, python
        (forms of the dict), typed (typed JSON: one JSON type per key), text (the display text in the
        reader's locale) or text_map (a map of the members the display text shows). `time_of_day` with
        `times_as_text` gives "timestamp" as the locale's time of day. With `chunk_bytes` (> 0), a chunk
        also ends at the event that brings its buffers to that many bytes, and the next events go to a new
        chunk. `detail_members` adds, after the fields, a dictionary column "detail.KEY" per member key:
        the value the dict holds under it, null where it lacks it; as {key: operations} only for those
        operations (None: all), whose details alone are decoded for it. Warns RegexLimitWarning as
        filter_events does for `filter_tree`. Use tavik.to_arrow.

        Raises ReaderClosedError "reader is closed", FileChangedError "Log file changed size since it was
        opened: ..." when the file shrank (both RuntimeError), FieldError and FilterError as
        read_events_batch and filter_events, LimitError when a chunk's texts exceed 2 GiB,
        KeyboardInterrupt (or what a signal handler raised) when interrupted, and CallCancelled
        once `cancel` is cancelled."""
    @overload
    def read_columns(
        self,
        select_fields: list[str],
        tz_offset_seconds: int,
        *,
        filter_tree: _FilterTree | None = None,
        indices: Any = None,
        start: int = 0,
        stop: int = ...,
        chunk_rows: int = 65536,
        num_threads: int = 0,
        detail: str = "json",
        times_as_text: bool = False,
        cancel: CancelToken | None = None,
        max_bytes: int,
        chunk_bytes: None = None,
        detail_members: list[str] | dict[str, list[str] | None] | None = None,
    ) -> tuple[list[tuple[int, list[_ColumnDict], int]], list[tuple[int, str]], int | None]:
        """The same, bounded in bytes: the first event that brings a chunk's buffers to `max_bytes` (> 0)
        ends the chunk and the call (a chunk holds at least one event). The third item is the event to go
        on from, its index (its position in `indices` when given), or None when every event was filled;
        the skipped events are those before it. Use tavik.iter_arrow."""
    def select_events(
        self, filter_tree: _FilterTree | None, tz_offset_seconds: int, num_threads: int = 0, *,
        cancel: CancelToken | None = None
    ) -> tuple[IndexArray, list[tuple[str, int, bool]]]:
        """The events filter_events finds, as an IndexArray, and what it could not decide: one
        (pattern, count, counted processes rather than events) per pattern that reached the
        matching engine's limits, instead of a RegexLimitWarning. Raises as filter_events, and
        CallCancelled once `cancel` is cancelled."""
    def sort_events(
        self, indices: Any, field: str, tz_offset_seconds: int, *, descending: bool = False,
        num_threads: int = 0, cancel: CancelToken | None = None
    ) -> IndexArray:
        """`indices` (an int64 buffer or a sequence) reordered by the values of `field` as
        read_columns gives them: texts by their ASCII case-folded form, then byte by byte;
        numbers, times and flags by value; no value first (last when descending); the detail
        by its "Key: value" text. Equal values keep their order in `indices`, also when
        descending. Events that cannot be read, and indices outside the log, come last.

        Raises FieldError for an unknown field or one without an order ("stacktrace"),
        ReaderClosedError, FileChangedError, and CallCancelled once `cancel` is cancelled."""
