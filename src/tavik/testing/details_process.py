"""Detail blocks of Process-class events (class 1).

Each builder returns the `details=` bytes for `PmlWriter.add_event`; these
events carry no extra-details block. Texts are `str` (UTF-16LE, or Latin-1
with `ascii=True`) or raw bytes written as given; `nuls` appends counted NUL
characters and `count` overrides a stored character count.
"""

from __future__ import annotations

import struct
from typing import Iterable

from .details_common import Text, counted_text, encode_chars, info_and_text

__all__ = [
    "OP_LOAD_IMAGE",
    "OP_PROCESS_CREATE",
    "OP_PROCESS_DEFINED",
    "OP_PROCESS_EXIT",
    "OP_PROCESS_START",
    "OP_PROCESS_STATISTICS",
    "OP_SYSTEM_STATISTICS",
    "OP_THREAD_CREATE",
    "OP_THREAD_EXIT",
    "OP_THREAD_PROFILE",
    "environment_block",
    "load_image",
    "process_create",
    "process_exit",
    "process_start",
    "thread_create",
    "thread_exit",
]

OP_PROCESS_DEFINED = 0
OP_PROCESS_CREATE = 1
OP_PROCESS_EXIT = 2
OP_THREAD_CREATE = 3
OP_THREAD_EXIT = 4
OP_LOAD_IMAGE = 5
OP_THREAD_PROFILE = 6
OP_PROCESS_START = 7
OP_PROCESS_STATISTICS = 8
OP_SYSTEM_STATISTICS = 9


def process_create(
    pid: int = 100,
    image_path: Text = "C:\\a.exe",
    command_line: Text = "",
    *,
    ascii_image: bool = False,
    ascii_command: bool = False,
    image_nuls: int = 0,
    command_nuls: int = 0,
    image_count: int | None = None,
    command_count: int | None = None,
    field_a: bytes = b"",
    field_b: bytes = b"",
) -> bytes:
    """Process Defined / Process Create block.

    Layout: PID at 4, the lengths of two variable fields (`field_a`,
    `field_b`) at 44 and 45, the image-path and command-line words at 46 and
    48, then from 52 the two fields, the image path and the command line.
    An empty text is stored with count 0 unless a count is given.
    """
    if len(field_a) > 255 or len(field_b) > 255:
        raise ValueError("the variable fields are at most 255 bytes each")
    image_word, image_raw = counted_text(image_path, ascii=ascii_image, nuls=image_nuls, count=image_count)
    cmd_word, cmd_raw = counted_text(command_line, ascii=ascii_command, nuls=command_nuls, count=command_count)
    head = struct.pack("<II36xBBHH2x", 0, pid, len(field_a), len(field_b), image_word, cmd_word)
    return head + bytes(field_a) + bytes(field_b) + image_raw + cmd_raw


def environment_block(entries: Iterable[Text], *, terminate: bool = True) -> bytes:
    """UTF-16LE entries, each NUL-terminated, then the empty terminating entry."""
    parts = [encode_chars(e) + b"\0\0" for e in entries]
    if terminate:
        parts.append(b"\0\0")
    return b"".join(parts)


def process_start(
    parent_pid: int = 4,
    command_line: Text = "",
    current_directory: Text = "",
    environment: Iterable[Text] | bytes | None = None,
    *,
    ascii: bool = False,
    command_count: int | None = None,
    directory_count: int | None = None,
    environment_units: int | None = None,
) -> bytes:
    """Process Start block: parent PID, command-line and current-directory
    words, the environment size in UTF-16 units, then the texts and the
    environment (a list of entries, raw bytes, or None for none)."""
    cmd_word, cmd_raw = counted_text(command_line, ascii=ascii, count=command_count)
    dir_word, dir_raw = counted_text(current_directory, ascii=ascii, count=directory_count)
    if environment is None:
        env = b""
    elif isinstance(environment, (bytes, bytearray, memoryview)):
        env = bytes(environment)
    else:
        env = environment_block(environment)
    units = len(env) // 2 if environment_units is None else environment_units
    return struct.pack("<IHHI", parent_pid, cmd_word, dir_word, units) + cmd_raw + dir_raw + env


def process_exit(
    exit_status: int = 0,
    *,
    kernel_ticks: int = 0,
    user_ticks: int = 0,
    working_set: int = 0,
    peak_working_set: int = 0,
    private_bytes: int = 0,
    peak_private_bytes: int = 0,
) -> bytes:
    """Process Exit / Process Statistics block (52 bytes)."""
    return struct.pack(
        "<IQQQQQQ",
        exit_status,
        kernel_ticks,
        user_ticks,
        working_set,
        peak_working_set,
        private_bytes,
        peak_private_bytes,
    )


def thread_create(thread_id: int) -> bytes:
    """Thread Create block: the new thread's ID."""
    return struct.pack("<I", thread_id)


def thread_exit(*, kernel_ticks: int = 0, user_ticks: int = 0) -> bytes:
    """Thread Exit block: 4 unread bytes, kernel ticks, user ticks."""
    return struct.pack("<4xQQ", kernel_ticks, user_ticks)


def load_image(
    pvoid_size: int,
    image_base: int = 0,
    image_size: int = 0,
    path: Text = "",
    *,
    ascii: bool = False,
    nuls: int = 0,
    count: int | None = None,
) -> bytes:
    """Load Image block: pointer-sized image base, 32-bit image size, then the
    path-information word and, 2 bytes later, the image path."""
    base = struct.pack("<Q" if pvoid_size == 8 else "<I", image_base)
    return base + struct.pack("<I", image_size) + info_and_text(path, ascii=ascii, skip=2, nuls=nuls, count=count)

