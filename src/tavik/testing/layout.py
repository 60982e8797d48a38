"""Where everything lies in a PML log file, as the writer places it.

`FIELDS` names every field of the file header, the event offsets array, the
strings, process, host and port tables and the event record, with its offset
and size. Offsets count from the start of their structure: the file for the
header, a table's start for its count, an entry's or record's start for its
fields. Fields of records that hold pointers (processes, modules, stack
frames, file-system details) move by `offset_pointers` pointer-sized units
and grow by `size_pointers` of them: 8 bytes each in a 64-bit log, 4 in a
32-bit one. A size of 0 marks text or data whose length a field before it
gives.

This is the module's own table (`_tavik_core.layout()`), kept here as data so
that the writer works without the module; `tests/test_layout.py` holds the
two equal, so a log the writer makes is laid out as the reader reads it.
"""

from __future__ import annotations

from typing import Mapping, NamedTuple

__all__ = ["FIELDS", "Field", "layout"]


class Field(NamedTuple):
    """One field: `offset` bytes plus `offset_pointers` pointers in, `size` bytes plus `size_pointers` long."""

    offset: int
    size: int
    offset_pointers: int = 0
    size_pointers: int = 0

    def at(self, pointer_size: int = 8) -> int:
        """Offset of the field in a log whose pointers take `pointer_size` bytes."""
        return self.offset + self.offset_pointers * pointer_size

    def width(self, pointer_size: int = 8) -> int:
        """Size of the field in a log whose pointers take `pointer_size` bytes."""
        return self.size + self.size_pointers * pointer_size

    def end(self, pointer_size: int = 8) -> int:
        """Offset just past the field."""
        return self.at(pointer_size) + self.width(pointer_size)


_HEADER_SIZE = 936
_EVENT_HEADER_SIZE = 52

FIELDS: Mapping[str, Field] = {
    # The file header, at offset 0.
    "header": Field(0, _HEADER_SIZE),
    "header.signature": Field(0, 4),
    "header.version": Field(4, 4),
    "header.is_64bit": Field(8, 4),
    "header.computer_name": Field(12, 32),
    "header.system_root": Field(44, 520),
    "header.number_of_events": Field(564, 4),
    "header.events_offset": Field(576, 8),
    "header.events_offsets_array_offset": Field(584, 8),
    "header.process_table_offset": Field(592, 8),
    "header.strings_table_offset": Field(600, 8),
    "header.icon_table_offset": Field(608, 8),
    "header.windows_major_number": Field(628, 4),
    "header.windows_minor_number": Field(632, 4),
    "header.windows_build_number": Field(636, 4),
    "header.windows_build_number_after_decimal": Field(640, 4),
    "header.service_pack_name": Field(644, 50),
    "header.number_of_logical_processors": Field(908, 4),
    "header.ram_memory_size": Field(912, 8),
    "header.header_size": Field(920, 8),
    "header.hosts_and_ports_tables_offset": Field(928, 8),
    # One entry per event of the event offsets array.
    "offset_entry": Field(0, 5),
    "offset_entry.offset": Field(0, 4),
    "offset_entry.flags": Field(4, 1),
    # The strings table: count, offset slots, then (length, text) strings.
    "strings.count": Field(0, 4),
    "strings.offset_slot": Field(4, 4),
    "string.length": Field(0, 4),
    "string.text": Field(4, 0),
    # The process table: count, index slots, as many offset slots, records.
    "processes.count": Field(0, 4),
    "processes.slot": Field(4, 4),
    "process.process_index": Field(0, 4),
    "process.process_id": Field(4, 4),
    "process.parent_process_id": Field(8, 4),
    "process.parent_process_index": Field(12, 4),
    "process.authentication_id": Field(16, 8),
    "process.session_number": Field(24, 4),
    "process.start_time": Field(32, 8),
    "process.end_time": Field(40, 8),
    "process.is_virtualized": Field(48, 4),
    "process.is_64bit": Field(52, 4),
    "process.integrity": Field(56, 4),
    "process.user": Field(60, 4),
    "process.process_name": Field(64, 4),
    "process.image_path": Field(68, 4),
    "process.command_line": Field(72, 4),
    "process.company": Field(76, 4),
    "process.version": Field(80, 4),
    "process.description": Field(84, 4),
    "process.module_count": Field(96, 4, 1),
    "process.modules": Field(100, 0, 1),
    # A module record; they follow the module count one after the other.
    "module": Field(0, 48, 0, 2),
    "module.base_address": Field(0, 0, 1, 1),
    "module.size": Field(0, 4, 2),
    "module.path": Field(4, 4, 2),
    "module.version": Field(8, 4, 2),
    "module.company": Field(12, 4, 2),
    "module.description": Field(16, 4, 2),
    "module.timestamp": Field(20, 4, 2),
    # The hosts table, then the ports table: a count, then the entries.
    "hosts.count": Field(0, 4),
    "host.address": Field(0, 16),
    "host.name_length": Field(16, 4),
    "host.name": Field(20, 0),
    "ports.count": Field(0, 4),
    "port.port": Field(0, 2),
    "port.is_tcp": Field(2, 2),
    "port.name_length": Field(4, 4),
    "port.name": Field(8, 0),
    # An event record: header, stack frames, details, extra details.
    "event.header": Field(0, _EVENT_HEADER_SIZE),
    "event.process_index": Field(0, 4),
    "event.tid": Field(4, 4),
    "event.event_class": Field(8, 4),
    "event.operation": Field(12, 2),
    "event.duration": Field(20, 8),
    "event.date": Field(28, 8),
    "event.result": Field(36, 4),
    "event.stack_depth": Field(40, 2),
    "event.details_size": Field(44, 4),
    "event.extra_details_offset": Field(48, 4),
    "event.stack_frame": Field(_EVENT_HEADER_SIZE, 0, 0, 1),
    "extra.length": Field(0, 2),
    "extra.data": Field(2, 0),
    # The start of every file-system details block.
    "fs_detail.sub_operation": Field(0, 1),
    "fs_detail.io_parameters": Field(4, 20, 0, 5),
    "fs_detail.path_info": Field(24, 2, 5),
    "fs_detail.path": Field(28, 0, 5),
}
"""Every field by name (the module's names), in the module's order."""


def layout(pointer_size: int = 8) -> dict[str, tuple[int, int]]:
    """name -> (offset, size) for pointers of `pointer_size` bytes, as `_tavik_core.layout()` gives it."""
    if pointer_size not in (4, 8):
        raise ValueError("pointer_size must be 4 or 8")
    return {name: (f.at(pointer_size), f.width(pointer_size)) for name, f in FIELDS.items()}
