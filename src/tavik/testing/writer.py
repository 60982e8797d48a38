"""Synthetic PML (format version 9) log writer for tests, benchmarks and demos.

`PmlWriter` collects a machine description, processes with their modules,
host and port names and event records, and `PmlWriter.build()` turns them into
a byte-exact log held by a `PmlImage`. The image records where every part was
placed (`PmlLayout`) and offers damage helpers, so a test can start from a
well-formed log and break exactly one thing.

File order produced by `build()`:

    header (936 bytes) | event records | event offsets array |
    process table | strings table | icon table | hosts and ports tables

The process table ends where the strings table starts and the strings table
ends where the icon table starts, which is how a reader bounds those regions;
the hosts and ports tables run to the end of the file.

`write_bulk()` streams logs of millions of events straight to disk from a few
event templates, using numpy when it is installed and plain `struct` otherwise.

All integers are little-endian. Text arguments are `str` (encoded as UTF-16LE
with the 'surrogatepass' handler, so lone surrogates are written as such, and
followed by a zero unit as real captures do) or `bytes` (written unchanged,
for texts that no `str` can express). Empty `str` texts are stored with
length 0.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Mapping, Sequence, Union

from .layout import FIELDS

try:  # numpy only speeds up write_bulk(); everything works without it.
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the environment
    _np = None

__all__ = [
    "DEFAULT_TIMESTAMP",
    "EVENT_CLASS_FILE_SYSTEM",
    "EVENT_CLASS_NETWORK",
    "EVENT_CLASS_PROCESS",
    "EVENT_CLASS_PROFILING",
    "EVENT_CLASS_REGISTRY",
    "EVENT_HEADER_SIZE",
    "HEADER_FIELDS",
    "HEADER_SIZE",
    "OFFSET_ENTRY_SIZE",
    "EventTemplate",
    "HeaderField",
    "Module",
    "PmlImage",
    "PmlLayout",
    "PmlWriter",
    "encode_text",
    "write_bulk",
    "write_log",
]

HEADER_SIZE = FIELDS["header"].size
"""Size of the file header; also the value the header_size field must hold."""

EVENT_HEADER_SIZE = FIELDS["event.header"].size
"""Size of the fixed header that starts every event record."""

OFFSET_ENTRY_SIZE = FIELDS["offset_entry"].size
"""Size of one entry of the event offsets array (32-bit low part + flags byte)."""

DEFAULT_TIMESTAMP = 132_000_000_000_000_000
"""A FILETIME in 2019, used when a caller gives no timestamp."""

EVENT_CLASS_PROCESS = 1
EVENT_CLASS_REGISTRY = 2
EVENT_CLASS_FILE_SYSTEM = 3
EVENT_CLASS_PROFILING = 4
EVENT_CLASS_NETWORK = 5



def _record_struct(prefix: str, fields: Sequence[tuple[str, str]], *, size: int | None = None) -> struct.Struct:
    """Little-endian struct of the fields `prefix.<name>` (struct codes given), each at its offset in `FIELDS`.

    Bytes between the fields (and up to `size`) are zeros. Pointer units of
    the offsets are left out, so the fields must share them (as the module
    fields after the two pointers do); the struct then starts where they put
    the first field's structure.
    """
    fmt, pos = "<", 0
    for name, code in fields:
        f = FIELDS[f"{prefix}.{name}"]
        if f.offset < pos or struct.calcsize("<" + code) != f.size:
            raise AssertionError(f"{prefix}.{name} does not fit after {pos} as {code!r}")
        fmt += f"{f.offset - pos}x" * (f.offset > pos) + code
        pos = f.offset + f.size
    if size is not None and size > pos:
        fmt += f"{size - pos}x"
    return struct.Struct(fmt)


_PROCESS_TEXTS = ("integrity", "user", "process_name", "image_path", "command_line", "company", "version",
                  "description")
# A process record: the fixed fields up to the description's string index,
# unread bytes up to the module count, then the modules.
_PROCESS_FIXED = _record_struct("process", [
    ("process_index", "I"), ("process_id", "I"), ("parent_process_id", "I"), ("parent_process_index", "I"),
    ("authentication_id", "Q"), ("session_number", "I"), ("start_time", "Q"), ("end_time", "Q"),
    ("is_virtualized", "I"), ("is_64bit", "I"), *((name, "I") for name in _PROCESS_TEXTS),
])
# A module record: an unread pointer, the base address, then these fields
# (after the two pointers) and unread bytes up to the record's size.
_MODULE_FIELDS = _record_struct("module", [
    ("size", "I"), ("path", "I"), ("version", "I"), ("company", "I"), ("description", "I"), ("timestamp", "I"),
])
_MODULE_TAIL = FIELDS["module"].width(0) - _MODULE_FIELDS.size  # unread bytes at the end of each module record
_EVENT_HEADER = _record_struct("event", [
    ("process_index", "I"), ("tid", "I"), ("event_class", "I"), ("operation", "H"), ("duration", "Q"),
    ("date", "Q"), ("result", "I"), ("stack_depth", "H"), ("details_size", "I"), ("extra_details_offset", "I"),
], size=EVENT_HEADER_SIZE)
_EVENT_DATE = FIELDS["event.date"].offset
_OFFSET_ENTRY = _record_struct("offset_entry", [("offset", "I"), ("flags", "B")])
_PORT_ENTRY = _record_struct("port", [("port", "H"), ("is_tcp", "H"), ("name_length", "I")])
_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")

_MAX_EVENT_OFFSET = (1 << 33) - 1  # what the 33-bit offset entries can address

Text = Union[str, bytes, bytearray, memoryview]


def encode_text(value: Text, *, terminate: bool = True) -> bytes:
    """Encode a text argument the way the tables store it.

    `str` becomes UTF-16LE ('surrogatepass', so lone surrogates survive),
    followed by one zero unit when `terminate` is set and the text is not
    empty. `bytes`-like values are returned unchanged (raw escape hatch).
    """
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if not isinstance(value, str):
        raise TypeError(f"text must be str or bytes, not {type(value).__name__}")
    if value == "":
        return b""
    data = value.encode("utf-16-le", "surrogatepass")
    return data + b"\0\0" if terminate else data


def _unsigned(value: int, bits: int) -> int:
    """`value` as an unsigned `bits`-wide integer; negatives wrap (two's complement).

    Lets damage tests write e.g. -1 into a 64-bit offset to get a value that
    is negative when read back as signed.
    """
    value = int(value)
    if not -(1 << (bits - 1)) <= value < (1 << bits):
        raise ValueError(f"{value} does not fit in {bits} bits")
    return value & ((1 << bits) - 1)


# --------------------------------------------------------------------------
# Header
# --------------------------------------------------------------------------


@dataclass(frozen=True)
class HeaderField:
    """Position and kind of one header field.

    `kind` is "u32", "u64", "text" (fixed-width UTF-16LE, zero padded) or
    "raw" (bytes written as given, zero padded to `size`).
    """

    offset: int
    size: int
    kind: str


_HEADER_KINDS = {
    "signature": "raw",
    "version": "u32",
    "is_64bit": "u32",
    "computer_name": "text",
    "system_root": "text",
    "number_of_events": "u32",
    "events_offset": "u64",
    "events_offsets_array_offset": "u64",
    "process_table_offset": "u64",
    "strings_table_offset": "u64",
    "icon_table_offset": "u64",
    "windows_major_number": "u32",
    "windows_minor_number": "u32",
    "windows_build_number": "u32",
    "windows_build_number_after_decimal": "u32",
    "service_pack_name": "text",
    "number_of_logical_processors": "u32",
    "ram_memory_size": "u64",
    "header_size": "u64",
    "hosts_and_ports_tables_offset": "u64",
}

HEADER_FIELDS: Mapping[str, HeaderField] = {
    name: HeaderField(FIELDS[f"header.{name}"].offset, FIELDS[f"header.{name}"].size, kind)
    for name, kind in _HEADER_KINDS.items()
}
"""Every header field by name, with its offset, width and kind."""


def _header_field(name: str) -> HeaderField:
    try:
        return HEADER_FIELDS[name]
    except KeyError:
        raise KeyError(f"unknown header field {name!r}") from None


def _encode_header_value(name: str, value) -> bytes:
    """Bytes of header field `name` holding `value`, exactly the field's width."""
    hf = _header_field(name)
    if hf.kind in ("u32", "u64"):
        bits = hf.size * 8
        return _unsigned(value, bits).to_bytes(hf.size, "little")
    if hf.kind == "raw" and isinstance(value, int):
        return _unsigned(value, hf.size * 8).to_bytes(hf.size, "little")
    data = encode_text(value, terminate=False)
    if len(data) > hf.size:
        raise ValueError(f"{name} takes at most {hf.size} bytes, got {len(data)}")
    return data.ljust(hf.size, b"\0")


def _decode_header_value(name: str, raw: bytes):
    hf = _header_field(name)
    if hf.kind in ("u32", "u64"):
        return int.from_bytes(raw, "little")
    if hf.kind == "raw":
        return bytes(raw)
    units = raw.decode("utf-16-le", "surrogatepass")
    return units.split("\0", 1)[0]


# --------------------------------------------------------------------------
# Records
# --------------------------------------------------------------------------


@dataclass
class Module:
    """One module of a process (an executable image loaded into it)."""

    base_address: int = 0
    size: int = 0
    path: Text = ""
    version: Text = ""
    company: Text = ""
    description: Text = ""
    timestamp: int = 0


@dataclass
class EventTemplate:
    """An event described by the same fields as `PmlWriter.add_event`.

    Used by `write_bulk` as a pattern; `add_event(**vars(template))` adds the
    same event to a writer.
    """

    process_index: int = 1
    tid: int = 0
    event_class: int = EVENT_CLASS_FILE_SYSTEM
    operation: int = 20
    duration: int = 0
    timestamp: int = DEFAULT_TIMESTAMP
    result: int = 0
    stack: Sequence[int] = ()
    details: bytes = b""
    extra: bytes | None = None
    stack_depth: int | None = None
    details_size: int | None = None
    extra_det_off: int | None = None
    extra_size: int | None = None


@dataclass
class _Event:
    """An encoded event record and where its parts sit relative to its start."""

    data: bytes
    detail_rel: int | None
    extra_rel: int | None


def _encode_event(
    pvoid_size: int,
    *,
    process_index: int = 1,
    tid: int = 0,
    event_class: int = EVENT_CLASS_FILE_SYSTEM,
    operation: int = 20,
    duration: int = 0,
    timestamp: int = DEFAULT_TIMESTAMP,
    result: int = 0,
    stack: Sequence[int] = (),
    details: bytes = b"",
    extra: bytes | None = None,
    stack_depth: int | None = None,
    details_size: int | None = None,
    extra_det_off: int | None = None,
    extra_size: int | None = None,
) -> _Event:
    """Encode one event record: header, stack, details, optional extra block."""
    details = bytes(details)
    stack_fmt = "<%d%s" % (len(stack), "Q" if pvoid_size == 8 else "I")
    stack_bytes = struct.pack(stack_fmt, *(_unsigned(a, pvoid_size * 8) for a in stack))
    detail_rel = EVENT_HEADER_SIZE + len(stack_bytes)
    extra_rel = None
    extra_bytes = b""
    if extra is not None:
        extra = bytes(extra)
        extra_rel = detail_rel + len(details)
        size_field = len(extra) if extra_size is None else extra_size
        extra_bytes = _U16.pack(_unsigned(size_field, 16)) + extra
    header = _EVENT_HEADER.pack(
        _unsigned(process_index, 32),
        _unsigned(tid, 32),
        _unsigned(event_class, 32),
        _unsigned(operation, 16),
        _unsigned(duration, 64),
        _unsigned(timestamp, 64),
        _unsigned(result, 32),
        _unsigned(len(stack) if stack_depth is None else stack_depth, 16),
        _unsigned(len(details) if details_size is None else details_size, 32),
        _unsigned((extra_rel or 0) if extra_det_off is None else extra_det_off, 32),
    )
    return _Event(header + stack_bytes + details + extra_bytes, detail_rel, extra_rel)


def _raw_event(pvoid_size: int, data: bytes) -> _Event:
    """Wrap raw record bytes; part positions follow from its header when present."""
    data = bytes(data)
    if len(data) < EVENT_HEADER_SIZE:
        return _Event(data, None, None)
    depth = _U16.unpack_from(data, FIELDS["event.stack_depth"].offset)[0]
    extra = _U32.unpack_from(data, FIELDS["event.extra_details_offset"].offset)[0]
    return _Event(data, EVENT_HEADER_SIZE + depth * pvoid_size, extra or None)


def _template_event(pvoid_size: int, template) -> _Event:
    """Encode a bulk template given as EventTemplate, dict or raw bytes."""
    if isinstance(template, EventTemplate):
        return _encode_event(pvoid_size, **vars(template))
    if isinstance(template, Mapping):
        return _encode_event(pvoid_size, **template)
    if isinstance(template, (bytes, bytearray, memoryview)):
        if len(template) < EVENT_HEADER_SIZE:
            raise ValueError("a raw bulk template must hold at least the 52-byte event header")
        return _raw_event(pvoid_size, template)
    raise TypeError(f"unsupported event template: {type(template).__name__}")


class _StringTable:
    """The strings table under construction: texts numbered in order of first use."""

    def __init__(self, initial: Iterable[Text]):
        self.entries: list[bytes] = []
        self._index: dict[object, int] = {}
        for text in initial:
            self.add(text)

    def add(self, value: Text | int) -> int:
        """Index of `value`, adding it when new.

        An `int` is taken as a string index and returned unchanged (so a
        record can refer to an index that does not exist); `str` texts are
        de-duplicated, and so are identical raw `bytes`.
        """
        if isinstance(value, bool) or not isinstance(value, (int, str, bytes, bytearray, memoryview)):
            raise TypeError(f"text must be str, bytes or a string index, not {type(value).__name__}")
        if isinstance(value, int):
            return _unsigned(value, 32)
        key = value if isinstance(value, str) else ("raw", bytes(value))
        index = self._index.get(key)
        if index is None:
            index = len(self.entries)
            self.entries.append(encode_text(value))
            self._index[key] = index
        return index


# --------------------------------------------------------------------------
# Layout and image
# --------------------------------------------------------------------------


@dataclass
class PmlLayout:
    """Absolute file positions of everything `PmlWriter.build()` placed.

    Per-item lists are in the order the items were added to the writer.
    Positions describe where the writer put things; after damage (e.g. a
    header override or a truncation) they still name the original places.
    """

    events: list[int] = field(default_factory=list)
    """Start of each event record."""
    details: list[int | None] = field(default_factory=list)
    """Start of each event's details block (None for a raw record too short to have one)."""
    extras: list[int | None] = field(default_factory=list)
    """Position of each event's 16-bit extra size (None when it has no extra block)."""
    offsets_array: int = 0
    """Start of the event offsets array (5 bytes per event)."""
    process_table: int = 0
    """Start of the process table (its num_processes field)."""
    process_offset_slots: list[int] = field(default_factory=list)
    """Position of each process's entry in the table's record-offsets array."""
    process_records: list[int] = field(default_factory=list)
    """Start of each process record."""
    module_counts: list[int | None] = field(default_factory=list)
    """Position of each process's num_modules field (None for raw records)."""
    module_records: list[list[int]] = field(default_factory=list)
    """Start of each module record, per process."""
    strings_table: int = 0
    """Start of the strings table (its num_strings field)."""
    string_offset_slots: list[int] = field(default_factory=list)
    """Position of each string's entry in the strings offsets array."""
    string_records: list[int] = field(default_factory=list)
    """Position of each string's byte-length field (its text follows)."""
    icon_table: int = 0
    """Start of the icon table, which is also the end of the strings table."""
    hosts_table: int = 0
    """Start of the hosts and ports tables (the num_hostnames field)."""
    host_records: list[int] = field(default_factory=list)
    """Start of each host entry."""
    ports_table: int = 0
    """Position of the num_ports field."""
    port_records: list[int] = field(default_factory=list)
    """Start of each port entry."""
    file_size: int = 0
    """Size of the file as built."""

    @staticmethod
    def header_field(name: str) -> HeaderField:
        """Offset, width and kind of the header field `name`."""
        return _header_field(name)


class PmlImage:
    """A complete PML file in memory (`data`) plus where its parts are (`layout`).

    The set_*/patch/truncate helpers change `data` in place, for building
    damaged logs; `layout` is left as built.
    """

    def __init__(self, data: bytes | bytearray, layout: PmlLayout | None = None):
        self.data = bytearray(data)
        self.layout = layout if layout is not None else PmlLayout(file_size=len(self.data))

    def __len__(self) -> int:
        return len(self.data)

    def __bytes__(self) -> bytes:
        return bytes(self.data)

    # -- positions ---------------------------------------------------------

    @property
    def event_count(self) -> int:
        """Number of events the writer placed."""
        return len(self.layout.events)

    def event_offset(self, i: int) -> int:
        """Start of event record `i`."""
        return self.layout.events[i]

    def stack_offset(self, i: int) -> int:
        """Start of event `i`'s stack trace (right after its 52-byte header)."""
        return self.layout.events[i] + EVENT_HEADER_SIZE

    def detail_offset(self, i: int) -> int | None:
        """Start of event `i`'s details block."""
        return self.layout.details[i]

    def extra_offset(self, i: int) -> int | None:
        """Position of event `i`'s 16-bit extra size, or None when it has no extra block."""
        return self.layout.extras[i]

    def offset_entry(self, i: int) -> int:
        """Position of event `i`'s entry in the event offsets array."""
        return self.layout.offsets_array + OFFSET_ENTRY_SIZE * i

    # -- reading -------------------------------------------------------------

    def u8(self, pos: int) -> int:
        return self.data[pos]

    def u16(self, pos: int) -> int:
        return _U16.unpack_from(self.data, pos)[0]

    def u32(self, pos: int) -> int:
        return _U32.unpack_from(self.data, pos)[0]

    def u64(self, pos: int) -> int:
        return _U64.unpack_from(self.data, pos)[0]

    def get_header(self, name: str):
        """Current value of header field `name` (int, or str for text fields, bytes for raw ones)."""
        hf = _header_field(name)
        return _decode_header_value(name, bytes(self.data[hf.offset : hf.offset + hf.size]))

    # -- damage --------------------------------------------------------------

    def _put(self, pos: int, raw: bytes) -> None:
        if pos < 0 or pos + len(raw) > len(self.data):
            raise IndexError(f"write of {len(raw)} bytes at {pos} outside the {len(self.data)}-byte image")
        self.data[pos : pos + len(raw)] = raw

    def set_u8(self, pos: int, value: int) -> None:
        self._put(pos, bytes([_unsigned(value, 8)]))

    def set_u16(self, pos: int, value: int) -> None:
        self._put(pos, _U16.pack(_unsigned(value, 16)))

    def set_u32(self, pos: int, value: int) -> None:
        self._put(pos, _U32.pack(_unsigned(value, 32)))

    def set_u64(self, pos: int, value: int) -> None:
        """Write a 64-bit value; negative values wrap, so -1 gives FF..FF."""
        self._put(pos, _U64.pack(_unsigned(value, 64)))

    def patch(self, pos: int, data: bytes) -> None:
        """Overwrite bytes at `pos` (the image does not grow; see `append`)."""
        self._put(pos, bytes(data))

    def append(self, data: bytes) -> int:
        """Add bytes at the end of the file; returns where they start."""
        pos = len(self.data)
        self.data += data
        return pos

    def truncate(self, size: int) -> None:
        """Cut the file to `size` bytes (a negative size counts from the end)."""
        if size < 0:
            size = max(0, len(self.data) + size)
        del self.data[size:]

    def set_header(self, name: str, value) -> None:
        """Overwrite header field `name`.

        Numbers may be negative (two's complement). Text fields take `str`
        (UTF-16LE, zero padded to the field width, no terminator needed) or
        raw bytes; the signature takes 4 bytes or an int.
        """
        hf = _header_field(name)
        self._put(hf.offset, _encode_header_value(name, value))

    def set_event_offset(self, i: int, value: int, flags: int | None = None) -> None:
        """Overwrite entry `i` of the event offsets array.

        The low 32 bits of `value` go to the 32-bit part and bits 32..39 to the
        flags byte, so `value` 0x1_0000_0010 sets bit 0 (offset bit 32) and
        `16 | 0xFE << 32` sets only the ignored flag bits. `flags`, when given,
        replaces the flags byte.
        """
        value = _unsigned(value, 40)
        flag_byte = value >> 32 if flags is None else _unsigned(flags, 8)
        self._put(self.offset_entry(i), _OFFSET_ENTRY.pack(value & 0xFFFFFFFF, flag_byte))

    def write(self, path: str | os.PathLike) -> Path:
        """Write the image to `path`; returns the path."""
        path = Path(path)
        path.write_bytes(self.data)
        return path


# --------------------------------------------------------------------------
# Writer
# --------------------------------------------------------------------------


def _check_event_offset(offset: int) -> None:
    if offset > _MAX_EVENT_OFFSET:
        raise ValueError(f"event offset {offset} cannot be expressed in a 33-bit offsets entry")


class PmlWriter:
    """Collects the content of one log and builds it with `build()`.

    The header values given here are the ones a log of a real machine would
    carry; every header field can still be overridden per build
    (`build(header={...})`) or afterwards on the image (`set_header`).
    `strings` seeds the strings table in order; by default string 0 is the
    empty text, as in real captures.
    """

    def __init__(
        self,
        is_64bit: bool = True,
        computer_name: Text = "HOST",
        system_root: Text = "C:\\Windows",
        os_version: tuple[int, int, int, int] = (10, 0, 19045, 0),
        service_pack: Text = "",
        processors: int = 4,
        ram_bytes: int = 17179869184,
        *,
        strings: Iterable[Text] = ("",),
    ):
        self.is_64bit = bool(is_64bit)
        self.computer_name = computer_name
        self.system_root = system_root
        self.os_version = tuple(os_version)
        if len(self.os_version) != 4:
            raise ValueError("os_version is (major, minor, build, build after decimal)")
        self.service_pack = service_pack
        self.processors = processors
        self.ram_bytes = ram_bytes
        self._strings = _StringTable(strings)
        self._processes: list[tuple[int, bytes, int | None, list[int]]] = []
        self._hosts: list[bytes] = []
        self._ports: list[bytes] = []
        self._events: list[_Event] = []

    @property
    def pvoid_size(self) -> int:
        """Width of pointer-sized values in records: 8 for a 64-bit log, else 4."""
        return 8 if self.is_64bit else 4

    @property
    def event_count(self) -> int:
        """Number of events added so far."""
        return len(self._events)

    # -- strings -------------------------------------------------------------

    def add_string(self, value: Text | int) -> int:
        """Index of a text in the strings table, adding it when new.

        `str` texts are de-duplicated; raw `bytes` are stored as given (the
        byte-length field is their length); an `int` is returned unchanged,
        to refer to any index, existing or not.
        """
        return self._strings.add(value)

    @property
    def strings(self) -> list[bytes]:
        """The encoded strings in table order (a copy)."""
        return list(self._strings.entries)

    # -- processes -----------------------------------------------------------

    def encode_process(
        self,
        process_index: int = 1,
        pid: int = 100,
        parent_pid: int = 4,
        parent_process_index: int = 0,
        authentication_id: int = 0x3E7,
        session: int = 0,
        start_time: int = 0,
        end_time: int = 0,
        virtualized: int = 0,
        is_64bit: bool | None = None,
        integrity: Text | int = "High",
        user: Text | int = "NT AUTHORITY\\SYSTEM",
        process_name: Text | int = "a.exe",
        image_path: Text | int = "C:\\a.exe",
        command_line: Text | int = "a.exe",
        company: Text | int = "",
        version: Text | int = "",
        description: Text | int = "",
        modules: Sequence[Module] = (),
        num_modules: int | None = None,
    ) -> bytes:
        """Bytes of one process record (texts are added to the strings table).

        Takes the arguments of `add_process`; useful to cut or alter a record
        before handing it to `add_raw_process`.
        """
        fields = dict(locals())
        del fields["self"]
        record, _ = self._encode_process(**fields)
        return record

    def _encode_process(self, *, modules: Sequence[Module], num_modules: int | None, is_64bit, **f):
        """Encode a process record; returns it and its modules' relative starts."""
        pv = self.pvoid_size
        s = self._strings.add
        text_indices = [s(f[name]) for name in _PROCESS_TEXTS]
        proc_64 = self.is_64bit if is_64bit is None else is_64bit
        fixed = _PROCESS_FIXED.pack(
            _unsigned(f["process_index"], 32),
            _unsigned(f["pid"], 32),
            _unsigned(f["parent_pid"], 32),
            _unsigned(f["parent_process_index"], 32),
            _unsigned(f["authentication_id"], 64),
            _unsigned(f["session"], 32),
            _unsigned(f["start_time"], 64),
            _unsigned(f["end_time"], 64),
            _unsigned(f["virtualized"], 32),
            _unsigned(int(proc_64), 32),
            *text_indices,
        )
        count = len(modules) if num_modules is None else num_modules
        parts = [fixed, bytes(FIELDS["process.module_count"].at(pv) - len(fixed)), _U32.pack(_unsigned(count, 32))]
        module_rel: list[int] = []
        pos = FIELDS["process.modules"].at(pv)
        ptr = "<Q" if pv == 8 else "<I"
        for m in modules:
            module_rel.append(pos)
            parts.append(bytes(FIELDS["module.base_address"].at(pv)))
            parts.append(struct.pack(ptr, _unsigned(m.base_address, pv * 8)))
            parts.append(
                _MODULE_FIELDS.pack(
                    _unsigned(m.size, 32),
                    s(m.path), s(m.version), s(m.company), s(m.description),
                    _unsigned(m.timestamp, 32),
                )
            )
            parts.append(bytes(_MODULE_TAIL))
            pos += FIELDS["module"].width(pv)
        return b"".join(parts), module_rel

    def add_process(
        self,
        process_index: int | None = None,
        pid: int = 100,
        parent_pid: int = 4,
        parent_process_index: int = 0,
        authentication_id: int = 0x3E7,
        session: int = 0,
        start_time: int = 0,
        end_time: int = 0,
        virtualized: int = 0,
        is_64bit: bool | None = None,
        integrity: Text | int = "High",
        user: Text | int = "NT AUTHORITY\\SYSTEM",
        process_name: Text | int = "a.exe",
        image_path: Text | int = "C:\\a.exe",
        command_line: Text | int = "a.exe",
        company: Text | int = "",
        version: Text | int = "",
        description: Text | int = "",
        modules: Sequence[Module] = (),
        num_modules: int | None = None,
    ) -> int:
        """Add a process record; returns its process index.

        `process_index` None picks one above every index used so far.
        `is_64bit` None copies the log's flag. Texts may be `str`, raw bytes
        or an int string index. `num_modules` overrides the stored module
        count (the given `modules` are written regardless).
        """
        if process_index is None:
            process_index = 1 + max((p[0] for p in self._processes), default=0)
        fields = dict(locals())
        del fields["self"]
        record, module_rel = self._encode_process(**fields)
        count_rel = FIELDS["process.module_count"].at(self.pvoid_size)
        self._processes.append((_unsigned(process_index, 32), record, count_rel, module_rel))
        return process_index

    def add_raw_process(self, record: bytes, process_index: int | None = None) -> None:
        """Add a process record given as raw bytes (e.g. cut short or garbled).

        `process_index` only fills the table's first (unread) array; by
        default it is taken from the record's first 4 bytes.
        """
        record = bytes(record)
        if process_index is None:
            process_index = _U32.unpack_from(record)[0] if len(record) >= 4 else 0
        self._processes.append((_unsigned(process_index, 32), record, None, []))

    # -- hosts and ports -----------------------------------------------------

    def add_host(self, addr16: bytes, name: Text) -> None:
        """Add a host name for an address: 16 raw bytes (4 bytes are zero padded)."""
        addr = bytes(addr16)
        if len(addr) == 4:
            addr += bytes(12)
        if len(addr) != 16:
            raise ValueError("a host address is 16 bytes (or 4 for IPv4)")
        data = encode_text(name)
        self._hosts.append(addr + _U32.pack(len(data)) + data)

    def add_port(self, port: int, is_tcp: bool, name: Text) -> None:
        """Add a service name for a port and protocol."""
        data = encode_text(name)
        self._ports.append(
            _PORT_ENTRY.pack(_unsigned(port, 16), int(bool(is_tcp)), len(data)) + data
        )

    # -- events --------------------------------------------------------------

    def add_event(
        self,
        process_index: int = 1,
        tid: int = 0,
        event_class: int = EVENT_CLASS_FILE_SYSTEM,
        operation: int = 20,
        duration: int = 0,
        timestamp: int = DEFAULT_TIMESTAMP,
        result: int = 0,
        stack: Sequence[int] = (),
        details: bytes = b"",
        extra: bytes | None = None,
        *,
        stack_depth: int | None = None,
        details_size: int | None = None,
        extra_det_off: int | None = None,
        extra_size: int | None = None,
    ) -> int:
        """Add an event record; returns its event index.

        `stack` holds return addresses (pointer-width each); `details` is the
        details block; `extra` the extra-details data WITHOUT its 16-bit size
        (None: no block, and extra_det_off 0). The block follows the details
        and extra_det_off points at it, relative to the event start.

        The keyword-only overrides replace the stored stacktrace_depth,
        details_size, extra_det_off and 16-bit extra size while the parts are
        written as given.
        """
        fields = dict(locals())
        del fields["self"]
        self._events.append(_encode_event(self.pvoid_size, **fields))
        return len(self._events) - 1

    def add_raw_event(self, record: bytes) -> int:
        """Add an event record given as raw bytes (any length); returns its index."""
        self._events.append(_raw_event(self.pvoid_size, record))
        return len(self._events) - 1

    def encode_event(self, **fields) -> bytes:
        """Bytes of the event record `add_event(**fields)` would add."""
        return _encode_event(self.pvoid_size, **fields).data

    # -- building ------------------------------------------------------------

    def _header_values(self, n_events: int, events_offset: int, offsets_array: int, layout: PmlLayout) -> dict:
        major, minor, build, after = self.os_version
        return {
            "signature": b"PML_",
            "version": 9,
            "is_64bit": int(self.is_64bit),
            "computer_name": self.computer_name,
            "system_root": self.system_root,
            "number_of_events": n_events,
            "events_offset": events_offset,
            "events_offsets_array_offset": offsets_array,
            "process_table_offset": layout.process_table,
            "strings_table_offset": layout.strings_table,
            "icon_table_offset": layout.icon_table,
            "windows_major_number": major,
            "windows_minor_number": minor,
            "windows_build_number": build,
            "windows_build_number_after_decimal": after,
            "service_pack_name": self.service_pack,
            "number_of_logical_processors": self.processors,
            "ram_memory_size": self.ram_bytes,
            "header_size": HEADER_SIZE,
            "hosts_and_ports_tables_offset": layout.hosts_table,
        }

    def _encode_header(self, values: Mapping[str, object], overrides: Mapping[str, object] | None) -> bytearray:
        header = bytearray(HEADER_SIZE)
        merged = dict(values)
        if overrides:
            for name in overrides:
                _header_field(name)
            merged.update(overrides)
        for name, value in merged.items():
            hf = HEADER_FIELDS[name]
            header[hf.offset : hf.offset + hf.size] = _encode_header_value(name, value)
        return header

    def _encode_tables(self, base: int, layout: PmlLayout) -> bytes:
        """Process, strings, icon, hosts and ports tables starting at `base`.

        Fills the table positions of `layout`. An empty process or strings
        table is followed by 4 zero bytes, so that its region is still a
        valid one (a region of 4 bytes or less is rejected when read).
        """
        parts: list[bytes] = []

        # Process table: count, process indices (unread), record offsets, records.
        n = len(self._processes)
        layout.process_table = base
        rel = 4 + 8 * n
        offsets = []
        for i, (_, record, count_rel, module_rel) in enumerate(self._processes):
            offsets.append(rel)
            layout.process_offset_slots.append(base + 4 + 4 * n + 4 * i)
            layout.process_records.append(base + rel)
            layout.module_counts.append(None if count_rel is None else base + rel + count_rel)
            layout.module_records.append([base + rel + m for m in module_rel])
            rel += len(record)
        parts.append(struct.pack(f"<I{n}I{n}I", n, *(p[0] for p in self._processes), *offsets))
        parts.extend(p[1] for p in self._processes)
        if n == 0:  # keep an empty table's region above 4 bytes, the least a reader accepts
            parts.append(bytes(4))
            rel += 4
        strings_base = base + rel

        # Strings table: count, offsets relative to the table, (length, text) entries.
        entries = self._strings.entries
        layout.strings_table = strings_base
        rel = 4 + 4 * len(entries)
        offsets = []
        for i, data in enumerate(entries):
            offsets.append(rel)
            layout.string_offset_slots.append(strings_base + 4 + 4 * i)
            layout.string_records.append(strings_base + rel)
            rel += 4 + len(data)
        parts.append(struct.pack(f"<I{len(entries)}I", len(entries), *offsets))
        for data in entries:
            parts.append(_U32.pack(len(data)))
            parts.append(data)
        if not entries:  # same minimum region size as the process table
            parts.append(bytes(4))
            rel += 4

        # Icon table: an empty one (count 0); it only bounds the strings table.
        layout.icon_table = strings_base + rel
        parts.append(bytes(4))

        # Hosts and ports tables, running to the end of the file.
        pos = layout.icon_table + 4
        layout.hosts_table = pos
        parts.append(_U32.pack(len(self._hosts)))
        pos += 4
        for entry in self._hosts:
            layout.host_records.append(pos)
            parts.append(entry)
            pos += len(entry)
        layout.ports_table = pos
        parts.append(_U32.pack(len(self._ports)))
        pos += 4
        for entry in self._ports:
            layout.port_records.append(pos)
            parts.append(entry)
            pos += len(entry)
        return b"".join(parts)

    def build(
        self,
        *,
        header: Mapping[str, object] | None = None,
        num_strings: int | None = None,
        num_processes: int | None = None,
        num_hostnames: int | None = None,
        num_ports: int | None = None,
    ) -> PmlImage:
        """Build the log. Returns a `PmlImage` with the bytes and their layout.

        `header` overrides header fields by name (see `HEADER_FIELDS`); the
        num_* arguments override the stored counts of the tables. Entries are
        written as added either way.
        """
        layout = PmlLayout()
        pos = HEADER_SIZE
        for event in self._events:
            _check_event_offset(pos)
            layout.events.append(pos)
            layout.details.append(None if event.detail_rel is None else pos + event.detail_rel)
            layout.extras.append(None if event.extra_rel is None else pos + event.extra_rel)
            pos += len(event.data)
        layout.offsets_array = pos
        offsets = b"".join(_OFFSET_ENTRY.pack(o & 0xFFFFFFFF, o >> 32) for o in layout.events)
        tables = self._encode_tables(pos + len(offsets), layout)
        values = self._header_values(len(self._events), HEADER_SIZE, layout.offsets_array, layout)
        data = self._encode_header(values, header)
        data += b"".join(e.data for e in self._events)
        data += offsets
        data += tables
        layout.file_size = len(data)

        image = PmlImage(data, layout)
        for value, pos in (
            (num_strings, layout.strings_table),
            (num_processes, layout.process_table),
            (num_hostnames, layout.hosts_table),
            (num_ports, layout.ports_table),
        ):
            if value is not None:
                image.set_u32(pos, value)
        return image


# --------------------------------------------------------------------------
# Output
# --------------------------------------------------------------------------


def write_log(path: str | os.PathLike, log: PmlWriter | PmlImage | bytes | bytearray) -> Path:
    """Write a writer (built first), an image or raw bytes to `path`; returns the path."""
    if isinstance(log, PmlWriter):
        log = log.build()
    path = Path(path)
    path.write_bytes(log.data if isinstance(log, PmlImage) else bytes(log))
    return path


def _default_bulk_writer() -> PmlWriter:
    w = PmlWriter()
    w.add_process(process_index=1, pid=1000, process_name="bench.exe",
                  image_path="C:\\bench\\bench.exe", command_line="bench.exe --run")
    return w


def write_bulk(
    path: str | os.PathLike,
    n_events: int,
    templates: Sequence[EventTemplate | Mapping | bytes] = (EventTemplate(),),
    *,
    writer: PmlWriter | None = None,
    start_time: int = DEFAULT_TIMESTAMP,
    time_step: int = 10,
    tids: Sequence[int] | None = None,
    process_indices: Sequence[int] | None = None,
    header: Mapping[str, object] | None = None,
    use_numpy: bool | None = None,
    chunk_events: int = 1 << 16,
) -> Path:
    """Stream a log of `n_events` generated events to `path`; returns the path.

    Bulk event i is a copy of `templates[i % len(templates)]` (EventTemplate,
    a dict of `add_event` arguments, or raw record bytes) with:
      - timestamp = start_time + i * time_step,
      - tid = tids[i % len(tids)] when `tids` is given,
      - process_index = process_indices[i % len(process_indices)] when given.
    `writer` supplies the header, processes, hosts and ports (by default a
    64-bit log with process 1, "bench.exe"); events already added to it come
    first, before the bulk events. `header` overrides header fields by name,
    as in `PmlWriter.build`. Memory use is bounded by `chunk_events`.
    `use_numpy` None uses numpy when installed; False forces the pure-Python
    path (same bytes).
    """
    if writer is None:
        writer = _default_bulk_writer()
    if n_events < 0 or len(writer._events) + n_events > 0xFFFFFFFF:
        raise ValueError("the number of events must fit in 32 bits")
    if not templates:
        raise ValueError("write_bulk needs at least one event template")
    if use_numpy is None:
        use_numpy = _np is not None
    elif use_numpy and _np is None:
        raise RuntimeError("numpy is not installed")
    if use_numpy:
        write_events, write_offsets = _bulk_events_numpy, _bulk_offsets_numpy
    else:
        write_events, write_offsets = _bulk_events_python, _bulk_offsets_python

    pv = writer.pvoid_size
    encoded = [_template_event(pv, t) for t in templates]
    block = b"".join(e.data for e in encoded)
    bases = []
    rel = 0
    for e in encoded:
        bases.append(rel)
        rel += len(e.data)
    period = len(encoded)
    block_len = len(block)

    # Where everything goes: own events, bulk events, offsets array, tables.
    own_offsets = []
    pos = HEADER_SIZE
    for event in writer._events:
        own_offsets.append(pos)
        pos += len(event.data)
    bulk_start = pos
    full_cycles, rest = divmod(n_events, period)
    events_end = bulk_start + full_cycles * block_len + bases[rest]
    last_offset = (events_end - len(encoded[rest - 1].data)) if n_events else pos
    _check_event_offset(max(own_offsets + [last_offset]))
    total_events = len(own_offsets) + n_events
    offsets_array = events_end
    layout = PmlLayout(offsets_array=offsets_array)
    tables = writer._encode_tables(offsets_array + OFFSET_ENTRY_SIZE * total_events, layout)
    header_bytes = writer._encode_header(
        writer._header_values(total_events, HEADER_SIZE, offsets_array, layout), header
    )

    params = _BulkParams(
        n_events, period, block, bases, bulk_start, start_time, time_step,
        tuple(tids) if tids is not None else None,
        tuple(process_indices) if process_indices is not None else None,
        max(1, chunk_events // period),
    )
    own_entries = b"".join(_OFFSET_ENTRY.pack(o & 0xFFFFFFFF, o >> 32) for o in own_offsets)
    path = Path(path)
    with open(path, "wb") as f:
        f.write(header_bytes)
        f.write(b"".join(e.data for e in writer._events))
        write_events(f, params)
        f.write(own_entries)
        write_offsets(f, params)
        f.write(tables)
    return path


@dataclass
class _BulkParams:
    """What the bulk generators need: the template cycle and the varying fields."""

    n_events: int
    period: int
    block: bytes
    bases: list[int]
    bulk_start: int
    start_time: int
    time_step: int
    tids: tuple[int, ...] | None
    process_indices: tuple[int, ...] | None
    cycles_per_chunk: int

    def chunks(self):
        """(first cycle, number of cycles, events in this chunk) for each chunk."""
        total_cycles = -(-self.n_events // self.period)
        for c0 in range(0, total_cycles, self.cycles_per_chunk):
            cycles = min(self.cycles_per_chunk, total_cycles - c0)
            events = min(cycles * self.period, self.n_events - c0 * self.period)
            yield c0, cycles, events

    def positions(self, cycles: int, events: int) -> list[int]:
        """Start of each of the first `events` events within a chunk of `cycles` cycles."""
        block_len = len(self.block)
        return [c * block_len + b for c in range(cycles) for b in self.bases][:events]

    def chunk_bytes(self, events: int) -> int:
        """Byte length of the first `events` events of a chunk."""
        cycles, rest = divmod(events, self.period)
        return cycles * len(self.block) + (self.bases[rest] if rest else 0)


def _bulk_events_python(f, p: _BulkParams) -> None:
    """Write the bulk event records with struct.pack_into on a tiled chunk."""
    pack_u32 = _U32.pack_into
    pack_u64 = _U64.pack_into
    tids, procs = p.tids, p.process_indices
    for c0, cycles, events in p.chunks():
        buf = bytearray(p.block * cycles)
        first = c0 * p.period
        for k, at in enumerate(p.positions(cycles, events)):
            i = first + k
            if procs is not None:
                pack_u32(buf, at, procs[i % len(procs)])
            if tids is not None:
                pack_u32(buf, at + 4, tids[i % len(tids)])
            pack_u64(buf, at + _EVENT_DATE, (p.start_time + i * p.time_step) & 0xFFFFFFFFFFFFFFFF)
        f.write(memoryview(buf)[: p.chunk_bytes(events)])


def _bulk_offsets_python(f, p: _BulkParams) -> None:
    """Write the offsets-array entries of the bulk events with struct."""
    pack = _OFFSET_ENTRY.pack
    for c0, cycles, events in p.chunks():
        chunk_start = p.bulk_start + c0 * len(p.block)
        f.write(b"".join(
            pack((chunk_start + at) & 0xFFFFFFFF, (chunk_start + at) >> 32)
            for at in p.positions(cycles, events)
        ))


def _bulk_events_numpy(f, p: _BulkParams) -> None:
    """Write the bulk event records: tile the template cycle, patch field columns."""
    np = _np
    block = np.frombuffer(p.block, dtype=np.uint8)
    tids = np.asarray(p.tids, dtype="<u4") if p.tids is not None else None
    procs = np.asarray(p.process_indices, dtype="<u4") if p.process_indices is not None else None
    for c0, cycles, events in p.chunks():
        rows = np.tile(block, (cycles, 1))  # one row per cycle of templates
        first = (np.arange(c0, c0 + cycles, dtype=np.int64)) * p.period
        for j, base in enumerate(p.bases):
            idx = first + j
            if procs is not None:
                rows[:, base : base + 4] = procs[idx % len(procs)].view(np.uint8).reshape(cycles, 4)
            if tids is not None:
                rows[:, base + 4 : base + 8] = tids[idx % len(tids)].view(np.uint8).reshape(cycles, 4)
            ts = (idx.astype(np.uint64) * np.uint64(p.time_step & 0xFFFFFFFFFFFFFFFF)
                  + np.uint64(p.start_time & 0xFFFFFFFFFFFFFFFF)).astype("<u8")
            rows[:, base + _EVENT_DATE : base + _EVENT_DATE + 8] = ts.view(np.uint8).reshape(cycles, 8)
        f.write(memoryview(rows.reshape(-1))[: p.chunk_bytes(events)])


def _bulk_offsets_numpy(f, p: _BulkParams) -> None:
    """Write the offsets-array entries of the bulk events with numpy."""
    np = _np
    bases = np.asarray(p.bases, dtype=np.int64)
    block_len = len(p.block)
    for c0, cycles, events in p.chunks():
        i = np.arange(events, dtype=np.int64)
        offs = p.bulk_start + (c0 + i // p.period) * block_len + bases[i % p.period]
        entries = np.empty((events, OFFSET_ENTRY_SIZE), dtype=np.uint8)
        entries[:, :4] = (offs & 0xFFFFFFFF).astype("<u4").view(np.uint8).reshape(events, 4)
        entries[:, 4] = (offs >> 32).astype(np.uint8)
        f.write(memoryview(entries.reshape(-1)))
