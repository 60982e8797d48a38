"""Builders of Registry event detail blocks and of the key and value
information records carried in their extra-details blocks.

Every detail block starts with the path-information word (bit 15 set: 8-bit
characters; bits 0-14: character count), then operation-specific fields, then
the key path. The per-operation functions return the `details=` bytes for
`PmlWriter.add_event(event_class=EVENT_CLASS_REGISTRY, operation=...)`; the
record builders return the `extra=` bytes. Keyword overrides (`count`,
`name_length`, `data_length`, ...) let a test store a field that disagrees
with the bytes written.
"""

from __future__ import annotations

import struct
from typing import Iterable, Union

from .details_common import counted_text, info_and_text

__all__ = [
    "OP_REG_OPEN_KEY", "OP_REG_CREATE_KEY", "OP_REG_CLOSE_KEY", "OP_REG_QUERY_KEY",
    "OP_REG_SET_VALUE", "OP_REG_QUERY_VALUE", "OP_REG_ENUM_VALUE", "OP_REG_ENUM_KEY",
    "OP_REG_SET_INFO_KEY", "OP_REG_DELETE_KEY", "OP_REG_DELETE_VALUE", "OP_REG_LOAD_KEY",
    "OP_REG_RENAME_KEY",
    "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN",
    "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
    "reg_detail", "open_key", "create_key", "query_key", "enum_key", "query_value",
    "enum_value", "set_value", "set_info_key", "load_key", "rename_key",
    "open_result", "open_disposition",
    "key_basic_info", "key_node_info", "key_full_info", "key_name_info", "key_cached_info",
    "key_flags_info", "key_handle_tags_info",
    "value_basic_info", "value_full_info", "value_partial_info",
    "reg_sz", "reg_multi_sz", "reg_dword", "reg_qword",
]

OP_REG_OPEN_KEY = 0
OP_REG_CREATE_KEY = 1
OP_REG_CLOSE_KEY = 2
OP_REG_QUERY_KEY = 3
OP_REG_SET_VALUE = 4
OP_REG_QUERY_VALUE = 5
OP_REG_ENUM_VALUE = 6
OP_REG_ENUM_KEY = 7
OP_REG_SET_INFO_KEY = 8
OP_REG_DELETE_KEY = 9
OP_REG_DELETE_VALUE = 10
OP_REG_LOAD_KEY = 12
OP_REG_RENAME_KEY = 14

REG_NONE = 0
REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_DWORD_BIG_ENDIAN = 5
REG_LINK = 6
REG_MULTI_SZ = 7
REG_RESOURCE_LIST = 8
REG_FULL_RESOURCE_DESCRIPTOR = 9
REG_RESOURCE_REQUIREMENTS_LIST = 10
REG_QWORD = 11

Text = Union[str, bytes]

_U16 = struct.Struct("<H")
_U32 = struct.Struct("<I")
_U64 = struct.Struct("<Q")


def _u16(v: int) -> bytes:
    return _U16.pack(v & 0xFFFF)


def _u32(v: int) -> bytes:
    return _U32.pack(v & 0xFFFFFFFF)


def _u64(v: int) -> bytes:
    return _U64.pack(v & 0xFFFFFFFFFFFFFFFF)


def _utf16(text: Text) -> bytes:
    """UTF-16LE of a `str` (lone surrogates kept); `bytes` are taken as they are."""
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    return text.encode("utf-16-le", "surrogatepass")


def reg_detail(path: Text, fields: bytes = b"", tail: bytes = b"", *, ascii: bool = False,
               nuls: int = 0, count: int | None = None) -> bytes:
    """Path-information word, `fields` (the bytes between the word and the key
    path), the key path, then `tail`."""
    return info_and_text(path, ascii=ascii, skip=bytes(fields), nuls=nuls, count=count) + bytes(tail)


def open_key(path: Text, desired_access: int, **kw) -> bytes:
    """RegOpenKey / RegCreateKey: 4 desired access, 8 key path."""
    return reg_detail(path, _u16(0) + _u32(desired_access), **kw)


create_key = open_key


def query_key(path: Text, info_class: int, length: int = 0, **kw) -> bytes:
    """RegQueryKey: 4 length, 8 information class, 12 key path."""
    return reg_detail(path, _u16(0) + _u32(length) + _u32(info_class), **kw)


def enum_key(path: Text, index: int, info_class: int, length: int = 0, **kw) -> bytes:
    """RegEnumKey: 4 length, 8 index, 12 information class, 16 key path."""
    return reg_detail(path, _u16(0) + _u32(length) + _u32(index) + _u32(info_class), **kw)


def query_value(path: Text, info_class: int, length: int = 0, **kw) -> bytes:
    """RegQueryValue: 4 length, 8 information class, 12 key path."""
    return reg_detail(path, _u16(0) + _u32(length) + _u32(info_class), **kw)


def enum_value(path: Text, index: int, info_class: int, length: int = 0, **kw) -> bytes:
    """RegEnumValue: 4 length, 8 index, 12 information class, 16 key path."""
    return reg_detail(path, _u16(0) + _u32(length) + _u32(index) + _u32(info_class), **kw)


def set_value(path: Text, value_type: int, data: bytes = b"", *, data_length: int | None = None,
              captured: int | None = None, in_block: bool = True, **kw) -> bytes:
    """RegSetValue: 4 value type, 8 data length, 12 u16 bytes captured, 16 key
    path, then `data` when `in_block` (otherwise it goes to the extra block)."""
    data = bytes(data)
    fields = (_u16(0) + _u32(value_type) + _u32(len(data) if data_length is None else data_length)
              + _u16(len(data) if captured is None else captured) + _u16(0))
    return reg_detail(path, fields, data if in_block else b"", **kw)


def set_info_key(path: Text, info_class: int, length: int, value: bytes = b"", *,
                 word8: int = 0, reserved2: int = 0, reserved14: int = 0, **kw) -> bytes:
    """RegSetInfoKey: 4 information class, 8 a word not shown, 12 u16 length,
    16 key path, then the new value."""
    fields = (_u16(reserved2) + _u32(info_class) + _u32(word8) + _u16(length)
              + _u16(reserved14))
    return reg_detail(path, fields, value, **kw)


def _two_strings(path: Text, second: Text, *, ascii: bool, second_ascii: bool,
                 count: int | None, second_count: int | None) -> bytes:
    word2, raw2 = counted_text(second, ascii=second_ascii, count=second_count)
    return reg_detail(path, _u16(word2), raw2, ascii=ascii, count=count)


def load_key(path: Text, hive_path: Text, *, ascii: bool = False, second_ascii: bool = False,
             count: int | None = None, second_count: int | None = None) -> bytes:
    """RegLoadKey: 2 information word of the hive path, 4 key path, then the hive path."""
    return _two_strings(path, hive_path, ascii=ascii, second_ascii=second_ascii,
                        count=count, second_count=second_count)


def rename_key(path: Text, new_name: Text, *, ascii: bool = False, second_ascii: bool = False,
               count: int | None = None, second_count: int | None = None) -> bytes:
    """RegRenameKey: 2 information word of the new name, 4 key path, then the new name."""
    return _two_strings(path, new_name, ascii=ascii, second_ascii=second_ascii,
                        count=count, second_count=second_count)


# -- extra-details records -------------------------------------------------


def open_result(granted_access: int, disposition: int) -> bytes:
    """Open/create result of 8 bytes: granted access, disposition."""
    return _u32(granted_access) + _u32(disposition)


def open_disposition(disposition: int) -> bytes:
    """Open/create result of 4 bytes: the disposition alone."""
    return _u32(disposition)


def _name_len(name: bytes, override: int | None) -> int:
    return len(name) if override is None else override


def key_basic_info(name: Text, *, name_length: int | None = None, last_write: int = 0) -> bytes:
    """Key basic information: 0 last write time, 8 title index, 12 name length, 16 name."""
    raw = _utf16(name)
    return _u64(last_write) + _u32(0) + _u32(_name_len(raw, name_length)) + raw


def key_node_info(name: Text, class_name: Text = "", *, name_length: int | None = None) -> bytes:
    """Key node information: 12 class offset, 16 class length, 20 name length, 24 name, class."""
    raw, cls = _utf16(name), _utf16(class_name)
    return (_u64(0) + _u32(0) + _u32(24 + len(raw) if cls else 0xFFFFFFFF) + _u32(len(cls))
            + _u32(_name_len(raw, name_length)) + raw + cls)


def key_full_info(subkeys: int, values: int) -> bytes:
    """Key full information (44 bytes): 20 sub-key count, 32 value count."""
    return (_u64(0) + _u32(0) + _u32(44) + _u32(0) + _u32(subkeys) + _u32(0) + _u32(0)
            + _u32(values) + _u32(0) + _u32(0))


def key_name_info(name: Text, *, name_length: int | None = None) -> bytes:
    """Key name information: 0 name length, 4 name."""
    raw = _utf16(name)
    return _u32(_name_len(raw, name_length)) + raw


def key_cached_info(subkeys: int, values: int) -> bytes:
    """Key cached information (36 bytes): 12 sub-key count, 20 value count."""
    return (_u64(0) + _u32(0) + _u32(subkeys) + _u32(0) + _u32(values) + _u32(0) + _u32(0)
            + _u32(0))


def key_flags_info(user_flags: int) -> bytes:
    """Key flags information: 0 user flags."""
    return _u32(user_flags)


def key_handle_tags_info(handle_tags: int) -> bytes:
    """Key handle tags information: 0 handle tags."""
    return _u32(handle_tags)


def value_basic_info(name: Text, value_type: int) -> bytes:
    """Value basic information: 4 type, 8 name length, 12 name."""
    raw = _utf16(name)
    return _u32(0) + _u32(value_type) + _u32(len(raw)) + raw


def value_full_info(name: Text, value_type: int, data: bytes = b"", *,
                    data_offset: int | None = None, data_length: int | None = None,
                    name_length: int | None = None, trailer: bytes = b"") -> bytes:
    """Value full information: 4 type, 8 data offset, 12 data length, 16 name
    length, 20 name, data at the data offset (by default the first multiple of
    4 after the name), then `trailer`."""
    raw, data = _utf16(name), bytes(data)
    if data_offset is None:
        data_offset = (20 + len(raw) + 3) & ~3
    head = (_u32(0) + _u32(value_type) + _u32(data_offset)
            + _u32(len(data) if data_length is None else data_length)
            + _u32(_name_len(raw, name_length)) + raw)
    if data_offset < len(head):
        raise ValueError(f"data offset {data_offset} lies inside the {len(head)}-byte record head")
    return head + bytes(data_offset - len(head)) + data + bytes(trailer)


def value_partial_info(value_type: int, data: bytes = b"", *, data_length: int | None = None,
                       trailer: bytes = b"") -> bytes:
    """Value partial information: 4 type, 8 data length, 12 data, then `trailer`."""
    data = bytes(data)
    return (_u32(0) + _u32(value_type) + _u32(len(data) if data_length is None else data_length)
            + data + bytes(trailer))


# -- value data ------------------------------------------------------------


def reg_sz(text: Text, *, terminate: bool = True) -> bytes:
    """REG_SZ / REG_EXPAND_SZ data: UTF-16LE, with a NUL unit when `terminate`."""
    return _utf16(text) + (b"\0\0" if terminate else b"")


def reg_multi_sz(entries: Iterable[Text], *, terminate: bool = True) -> bytes:
    """REG_MULTI_SZ data: each entry followed by a NUL unit, then one more NUL
    unit when `terminate`."""
    return b"".join(_utf16(e) + b"\0\0" for e in entries) + (b"\0\0" if terminate else b"")


def reg_dword(value: int) -> bytes:
    return _u32(value)


def reg_qword(value: int) -> bytes:
    return _u64(value)
