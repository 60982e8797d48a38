"""Builders of File System (event class 3) detail blocks and extra-details blocks.

A file-system detail block is::

    sub-operation (1) | reserved (3) | I/O-parameter area (5 x P + 20) |
    path-information word (2) | reserved (2) | path | operation-specific tail

where P is the log's pointer size (4 or 8), so the I/O area is 40 bytes in
32-bit logs and 60 in 64-bit logs. `fs_detail` assembles one; the `*_io`
helpers place the fields each handler reads inside the I/O area, the `*_tail`
helpers build the bytes after the path, and the record builders below them
produce the Windows structures query results carry in the extra-details
block (pass them as `extra=` to `PmlWriter.add_event`, without a size word).

Every builder takes plain numbers and texts and returns `bytes`; overrides
such as `count=` or `name_length=` write inconsistent values on purpose, for
damage tests. Texts given as `str` are UTF-16LE (or Latin-1 for 8-bit paths);
`bytes` are written unchanged.
"""

from __future__ import annotations

import struct
from typing import Mapping, Sequence, Union

from .details_common import encode_chars, info_and_text
from .layout import FIELDS

__all__ = [
    "OP_READ_FILE", "OP_WRITE_FILE", "OP_READ_FILE2", "OP_WRITE_FILE2",
    "OP_CREATE_FILE", "OP_CREATE_FILE_MAPPING", "OP_QUERY_OPEN",
    "OP_MDL_WRITE_COMPLETE", "OP_MDL_READ_COMPLETE", "OP_CHECK_IF_POSSIBLE",
    "OP_ACQUIRE_FOR_MOD_WRITE", "OP_QUERY_INFORMATION_FILE", "OP_SET_INFORMATION_FILE",
    "OP_QUERY_VOLUME_INFORMATION", "OP_DIRECTORY_CONTROL", "OP_FILE_SYSTEM_CONTROL",
    "OP_DEVICE_IO_CONTROL", "OP_LOCK_UNLOCK_FILE", "OP_QUERY_SECURITY_FILE",
    "OP_SET_SECURITY_FILE",
    "DIR_INFO_NAME_FIELDS",
    "io_size", "fs_detail", "search_filter", "io_area",
    "create_file_io", "create_file_tail", "sid_bytes", "create_mapping_io",
    "read_write_io", "mdl_io", "check_if_possible_io", "lock_io", "ioctl_io",
    "security_io", "notify_io", "query_directory_io", "rename_tail",
    "basic_info", "standard_info", "internal_info", "name_info", "all_info",
    "network_open_info", "attribute_tag_info", "volume_info", "volume_size_info",
    "full_size_info", "device_info", "fs_attribute_info", "dir_entry", "dir_listing",
]

Text = Union[str, bytes, bytearray]

# Operation numbers of the File System class.
OP_WRITE_FILE2 = 3
OP_MDL_WRITE_COMPLETE = 2
OP_MDL_READ_COMPLETE = 4
OP_READ_FILE2 = 5
OP_QUERY_OPEN = 6
OP_CHECK_IF_POSSIBLE = 7
OP_ACQUIRE_FOR_MOD_WRITE = 17
OP_CREATE_FILE_MAPPING = 19
OP_CREATE_FILE = 20
OP_READ_FILE = 23
OP_WRITE_FILE = 24
OP_QUERY_INFORMATION_FILE = 25
OP_SET_INFORMATION_FILE = 26
OP_QUERY_VOLUME_INFORMATION = 30
OP_DIRECTORY_CONTROL = 32
OP_FILE_SYSTEM_CONTROL = 33
OP_DEVICE_IO_CONTROL = 34
OP_LOCK_UNLOCK_FILE = 37
OP_QUERY_SECURITY_FILE = 40
OP_SET_SECURITY_FILE = 41

# Directory information class -> (offset of the name length, offset of the name)
# within one listing entry.
DIR_INFO_NAME_FIELDS = {
    1: (60, 64),
    2: (60, 68),
    3: (60, 94),
    12: (8, 12),
    37: (60, 104),
    38: (60, 80),
}


def _pv(is_64bit: bool) -> int:
    return 8 if is_64bit else 4


def _u8(v: int) -> bytes:
    return struct.pack("<B", v & 0xFF)


def _u16(v: int) -> bytes:
    return struct.pack("<H", v & 0xFFFF)


def _u32(v: int) -> bytes:
    return struct.pack("<I", v & 0xFFFFFFFF)


def _u64(v: int) -> bytes:
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def _utf16(text: Text) -> bytes:
    return encode_chars(text)


def io_size(is_64bit: bool) -> int:
    """Size of the I/O-parameter area: 40 (32-bit log) or 60 (64-bit log)."""
    return FIELDS["fs_detail.io_parameters"].width(_pv(is_64bit))


def fs_detail(
    is_64bit: bool = True,
    *,
    sub_op: int = 0,
    io: bytes = b"",
    path: Text = "",
    ascii: bool = False,
    path_count: int | None = None,
    tail: bytes = b"",
) -> bytes:
    """A whole file-system detail block.

    `io` is padded with zeros to the I/O area's size (it may not be longer);
    `path` follows the path-information word and its 2 reserved bytes (bit
    15 of the word marks 8-bit characters, `ascii`; `path_count` overrides
    the stored character count); `tail` follows the path.
    """
    size = io_size(is_64bit)
    io = bytes(io)
    if len(io) > size:
        raise ValueError(f"I/O area is {size} bytes, got {len(io)}")
    pv = _pv(is_64bit)
    skip = FIELDS["fs_detail.path"].at(pv) - FIELDS["fs_detail.path_info"].end(pv)
    text = info_and_text(path, ascii=ascii, skip=skip, count=path_count)
    reserved = FIELDS["fs_detail.io_parameters"].offset - FIELDS["fs_detail.sub_operation"].end()
    return _u8(sub_op) + bytes(reserved) + io + bytes(size - len(io)) + text + bytes(tail)


def search_filter(pattern: Text, *, ascii: bool = False, count: int | None = None) -> bytes:
    """QueryDirectory tail: the search pattern as a path-information word and its characters."""
    return info_and_text(pattern, ascii=ascii, count=count)


def io_area(is_64bit: bool, fields: Mapping[int, bytes]) -> bytes:
    """A zeroed I/O area with raw `bytes` placed at the given offsets."""
    area = bytearray(io_size(is_64bit))
    for off, raw in fields.items():
        if off + len(raw) > len(area):
            raise ValueError(f"field at {off} runs past the I/O area")
        area[off:off + len(raw)] = raw
    return bytes(area)


# -- I/O areas and tails of the handlers ----------------------------------------


def create_file_io(
    is_64bit: bool,
    *,
    disposition: int = 1,
    options: int = 0,
    attributes: int = 0,
    share: int = 0,
    allocation: int = 0,
) -> bytes:
    """CreateFile: disposition (top byte) and options word, attributes, share access, allocation."""
    w = is_64bit
    return io_area(w, {
        20 if w else 16: _u32(((disposition & 0xFF) << 24) | (options & 0xFFFFFF)),
        28 if w else 20: _u16(attributes),
        30 if w else 22: _u16(share),
        52 if w else 36: _u32(allocation),
    })


def sid_bytes(authority: int, *subs: int, revision: int = 1, sub_count: int | None = None) -> bytes:
    """A binary SID: revision, sub-authority count, 48-bit big-endian authority, sub-authorities."""
    count = len(subs) if sub_count is None else sub_count
    return bytes([revision, count]) + authority.to_bytes(6, "big") + b"".join(_u32(s) for s in subs)


def create_file_tail(access: int, sid: bytes = b"", *, sid_length: int | None = None) -> bytes:
    """CreateFile tail: desired access, SID length byte, 3 reserved bytes, the SID."""
    n = len(sid) if sid_length is None else sid_length
    return _u32(access) + _u8(n) + bytes(3) + bytes(sid)


def create_mapping_io(is_64bit: bool, *, sync_type: int = 0, protection: int = 0) -> bytes:
    """CreateFileMapping: synchronization type at 12, page protection at 20 (both widths)."""
    return io_area(is_64bit, {12: _u32(sync_type), 20: _u32(protection)})


def read_write_io(is_64bit: bool, *, flags_word: int = 0, length: int = 0, offset: int = 0) -> bytes:
    """Read/write: flags-and-priority word at 4, length at 12, byte offset at 20 / 28."""
    return io_area(is_64bit, {4: _u32(flags_word), 12: _u32(length), (28 if is_64bit else 20): _u64(offset)})


def mdl_io(is_64bit: bool, mdl: int) -> bytes:
    """MDL completion: pointer-sized MDL address at 12."""
    return io_area(is_64bit, {12: _u64(mdl) if is_64bit else _u32(mdl)})


def check_if_possible_io(is_64bit: bool, *, offset: int = 0, length: int = 0, operation: int = 1) -> bytes:
    """Fast I/O check: byte offset at 12, length at 20 (signed 64), operation at 36."""
    return io_area(is_64bit, {12: _u64(offset), 20: _u64(length), 36: _u32(operation)})


def lock_io(is_64bit: bool, *, offset: int = 0, exclusive: bool = False, fail_immediately: bool = False) -> bytes:
    """Lock/unlock: byte offset at 3P+4, fail-immediately byte at 4P+12, exclusive at 4P+13."""
    p = _pv(is_64bit)
    return io_area(is_64bit, {
        3 * p + 4: _u64(offset),
        4 * p + 12: _u8(int(fail_immediately)),
        4 * p + 13: _u8(int(exclusive)),
    })


def ioctl_io(is_64bit: bool, code: int, *, write_length: int = 0, read_length: int = 0) -> bytes:
    """File-system/device control: write length at 8, read length at 12, code at 20 / 28."""
    return io_area(is_64bit, {8: _u32(write_length), 12: _u32(read_length), (28 if is_64bit else 20): _u32(code)})


def security_io(is_64bit: bool, information: int) -> bytes:
    """Query/set security: security-information word at 12."""
    return io_area(is_64bit, {12: _u32(information)})


def notify_io(is_64bit: bool, completion_filter: int) -> bytes:
    """NotifyChangeDirectory: completion filter at 16 / 20."""
    return io_area(is_64bit, {(20 if is_64bit else 16): _u32(completion_filter)})


def query_directory_io(is_64bit: bool, info_class: int) -> bytes:
    """QueryDirectory: information class at 20 / 28."""
    return io_area(is_64bit, {(28 if is_64bit else 20): _u32(info_class)})


def rename_tail(
    is_64bit: bool,
    name: Text,
    *,
    replace: bool = False,
    name_length: int | None = None,
    root: int = 0,
) -> bytes:
    """Rename/link tail: replace flag padded to a pointer, root handle, name length, UTF-16 name."""
    p = _pv(is_64bit)
    data = _utf16(name)
    n = len(data) if name_length is None else name_length
    handle = _u64(root) if is_64bit else _u32(root)
    return _u8(int(replace)) + bytes(p - 1) + handle + _u32(n) + data


# -- result records of the extra-details block ----------------------------------


def basic_info(creation: int = 0, last_access: int = 0, last_write: int = 0, change: int = 0,
               attributes: int = 0) -> bytes:
    """FILE_BASIC_INFORMATION (40 bytes with its padding)."""
    return _u64(creation) + _u64(last_access) + _u64(last_write) + _u64(change) + _u32(attributes) + bytes(4)


def standard_info(allocation: int = 0, end_of_file: int = 0, links: int = 0,
                  delete_pending: int = 0, directory: int = 0) -> bytes:
    """FILE_STANDARD_INFORMATION (24 bytes with its padding)."""
    return _u64(allocation) + _u64(end_of_file) + _u32(links) + _u8(delete_pending) + _u8(directory) + bytes(2)


def internal_info(index: int) -> bytes:
    """FILE_INTERNAL_INFORMATION: the 64-bit index number."""
    return _u64(index)


def name_info(name: Text, *, name_length: int | None = None) -> bytes:
    """FILE_NAME_INFORMATION: byte length, then the UTF-16 name."""
    data = _utf16(name)
    return _u32(len(data) if name_length is None else name_length) + data


def all_info(creation: int = 0, last_access: int = 0, last_write: int = 0, change: int = 0,
             attributes: int = 0, allocation: int = 0, end_of_file: int = 0, *, links: int = 0,
             delete_pending: int = 0, directory: int = 0, index: int = 0, ea_size: int = 0, access: int = 0,
             position: int = 0, mode: int = 0, alignment: int = 0, name: Text | None = None) -> bytes:
    """FILE_ALL_INFORMATION: basic (40), standard (24), internal (8), EA (4), access (4),
    position (8), mode (4) and alignment (4) information, then the name when given."""
    record = (basic_info(creation, last_access, last_write, change, attributes)
              + standard_info(allocation, end_of_file, links, delete_pending, directory)
              + _u64(index) + _u32(ea_size) + _u32(access) + _u64(position) + _u32(mode) + _u32(alignment))
    return record + (name_info(name) if name is not None else b"")


def network_open_info(creation: int = 0, last_access: int = 0, last_write: int = 0, change: int = 0,
                      allocation: int = 0, end_of_file: int = 0, attributes: int = 0) -> bytes:
    """FILE_NETWORK_OPEN_INFORMATION (56 bytes with its padding); also QueryOpen's record."""
    return (_u64(creation) + _u64(last_access) + _u64(last_write) + _u64(change)
            + _u64(allocation) + _u64(end_of_file) + _u32(attributes) + bytes(4))


def attribute_tag_info(attributes: int, reparse_tag: int) -> bytes:
    """FILE_ATTRIBUTE_TAG_INFORMATION."""
    return _u32(attributes) + _u32(reparse_tag)


def volume_info(creation: int = 0, serial: int = 0, label: Text = "", *,
                supports_objects: int = 0, label_length: int | None = None) -> bytes:
    """FILE_FS_VOLUME_INFORMATION: time, serial, label length, supports-objects, pad, label."""
    data = _utf16(label)
    n = len(data) if label_length is None else label_length
    return _u64(creation) + _u32(serial) + _u32(n) + _u8(supports_objects) + bytes(1) + data


def volume_size_info(total: int, available: int, sectors_per_unit: int, bytes_per_sector: int) -> bytes:
    """FILE_FS_SIZE_INFORMATION."""
    return _u64(total) + _u64(available) + _u32(sectors_per_unit) + _u32(bytes_per_sector)


def full_size_info(total: int, caller_available: int, actual_available: int,
                   sectors_per_unit: int, bytes_per_sector: int) -> bytes:
    """FILE_FS_FULL_SIZE_INFORMATION."""
    return (_u64(total) + _u64(caller_available) + _u64(actual_available)
            + _u32(sectors_per_unit) + _u32(bytes_per_sector))


def device_info(device_type: int, characteristics: int) -> bytes:
    """FILE_FS_DEVICE_INFORMATION."""
    return _u32(device_type) + _u32(characteristics)


def fs_attribute_info(attributes: int, max_component: int, name: Text = "", *,
                      name_length: int | None = None) -> bytes:
    """FILE_FS_ATTRIBUTE_INFORMATION: attributes, max component length (signed), name length, name."""
    data = _utf16(name)
    n = len(data) if name_length is None else name_length
    return _u32(attributes) + struct.pack("<i", max_component) + _u32(n) + data


def dir_entry(info_class: int, name: Text, *, next_offset: int = 0, name_length: int | None = None,
              pad_to: int | None = None) -> bytes:
    """One directory-listing entry of the given information class.

    The fixed part is zeroed except the next-entry offset (at 0) and the name
    length; the name follows at the class's name position. `pad_to` pads the
    entry with zeros to that many bytes.
    """
    len_pos, name_pos = DIR_INFO_NAME_FIELDS[info_class]
    data = _utf16(name)
    entry = bytearray(name_pos)
    entry[0:4] = _u32(next_offset)
    entry[len_pos:len_pos + 4] = _u32(len(data) if name_length is None else name_length)
    entry += data
    if pad_to is not None:
        if pad_to < len(entry):
            raise ValueError("entry is longer than pad_to")
        entry += bytes(pad_to - len(entry))
    return bytes(entry)


def dir_listing(info_class: int, names: Sequence[Text], *, name_lengths: Sequence[int | None] | None = None) -> bytes:
    """A listing of entries chained by next-entry offsets (8-byte aligned), the last one 0.

    Entries are at least 64 bytes long, so every class's fixed part fits.
    """
    lengths = list(name_lengths) if name_lengths is not None else [None] * len(names)
    bodies = []
    for name, n in zip(names, lengths):
        len_pos, name_pos = DIR_INFO_NAME_FIELDS[info_class]
        size = max(64, name_pos + len(_utf16(name)))
        bodies.append((name, n, (size + 7) // 8 * 8))
    out = b""
    for i, (name, n, size) in enumerate(bodies):
        nxt = size if i + 1 < len(bodies) else 0
        out += dir_entry(info_class, name, next_offset=nxt, name_length=n, pad_to=size)
    return out
