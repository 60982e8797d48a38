"""Counted texts of detail blocks, shared by the detail-block builders.

Detail blocks describe a text by a 16-bit path-information word (bit 15 set:
one byte per character, read as Latin-1; clear: UTF-16LE; bits 0-14: the
character count) and store the characters elsewhere, often right after the
word with a few bytes in between. `info_and_text` builds that common shape;
`counted_text` gives the word and the characters separately for blocks that
keep them apart.

Registry events place their key path this way at the start of the block,
with an operation-dependent number of bytes between the word and the path:
`registry_path_detail` builds that prefix.
"""

from __future__ import annotations

import struct
from typing import Union

__all__ = [
    "ASCII_FLAG",
    "MAX_CHARS",
    "REGISTRY_SKIP_BYTES",
    "counted_text",
    "encode_chars",
    "info_and_text",
    "path_info",
    "registry_path_detail",
    "registry_skip_bytes",
]

ASCII_FLAG = 0x8000
"""Bit of the path-information word marking 8-bit characters."""

MAX_CHARS = 0x7FFF
"""Largest character count a path-information word can hold."""

Text = Union[str, bytes, bytearray, memoryview]

REGISTRY_SKIP_BYTES = (6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6)
"""Bytes between the registry path-information word and the path, by operation 0-20."""


def registry_skip_bytes(operation: int) -> int:
    """Skip bytes of a registry operation; 0 above operation 20."""
    return REGISTRY_SKIP_BYTES[operation] if 0 <= operation < len(REGISTRY_SKIP_BYTES) else 0


def encode_chars(text: Text, ascii: bool = False) -> bytes:
    """Character bytes of `text`: Latin-1 when `ascii`, else UTF-16LE.

    UTF-16 uses 'surrogatepass' so lone surrogates can be written. Bytes are
    returned unchanged (for texts no `str` expresses in the chosen width).
    """
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    if ascii:
        return text.encode("latin-1")
    return text.encode("utf-16-le", "surrogatepass")


def path_info(char_count: int, ascii: bool = False) -> int:
    """The path-information word for `char_count` characters."""
    if not 0 <= char_count <= MAX_CHARS:
        raise ValueError(f"a path-information word counts 0..{MAX_CHARS} characters, not {char_count}")
    return char_count | (ASCII_FLAG if ascii else 0)


def counted_text(
    text: Text, *, ascii: bool = False, nuls: int = 0, count: int | None = None
) -> tuple[int, bytes]:
    """(path-information word, character bytes) of `text`.

    `nuls` NUL characters are appended and counted, as real captures often
    do; `count` overrides the stored character count (to describe more or
    fewer characters than are written).
    """
    width = 1 if ascii else 2
    raw = encode_chars(text, ascii) + bytes(width * nuls)
    n = len(raw) // width if count is None else count
    return path_info(n, ascii), raw


def info_and_text(
    text: Text,
    *,
    ascii: bool = False,
    skip: int | bytes = 0,
    nuls: int = 0,
    count: int | None = None,
) -> bytes:
    """Path-information word, then `skip` bytes (a count of zero bytes or the
    bytes themselves), then the characters of `text`."""
    word, raw = counted_text(text, ascii=ascii, nuls=nuls, count=count)
    return struct.pack("<H", word) + bytes(skip) + raw


def registry_path_detail(
    operation: int,
    path: Text,
    *,
    ascii: bool = False,
    nuls: int = 0,
    count: int | None = None,
    skip_fill: int = 0,
) -> bytes:
    """Start of a registry detail block: the path-information word, the
    operation's skip bytes (filled with `skip_fill`) and the key path."""
    skip = bytes([skip_fill]) * registry_skip_bytes(operation)
    return info_and_text(path, ascii=ascii, skip=skip, nuls=nuls, count=count)
