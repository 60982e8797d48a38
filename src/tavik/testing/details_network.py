"""Detail blocks of Network events (class 5) and Profiling events (class 4).

Each builder returns the `details=` bytes for `PmlWriter.add_event`; these
events carry no extra-details block.

A network block holds a flags word (bit 0x1 source IPv4, 0x2 destination
IPv4, 0x4 TCP), the transfer length at 4, two 16-byte addresses at 8 and 24,
the two ports at 40 and 42, and from 44 a list of NUL-terminated UTF-16LE
strings alternating key and value, ended by an empty key.
"""

from __future__ import annotations

import ipaddress
import struct
from typing import Iterable, Union

from .details_common import Text, encode_chars

__all__ = [
    "FLAG_DST_IPV4",
    "FLAG_SRC_IPV4",
    "FLAG_TCP",
    "OP_ACCEPT",
    "OP_CONNECT",
    "OP_DISCONNECT",
    "OP_OTHER",
    "OP_PROFILING_DEBUG_OUTPUT",
    "OP_PROFILING_PROCESS",
    "OP_PROFILING_THREAD",
    "OP_RECEIVE",
    "OP_RECONNECT",
    "OP_RETRANSMIT",
    "OP_SEND",
    "OP_TCPCOPY",
    "OP_UNKNOWN",
    "addr16",
    "key_value_list",
    "network",
    "profiling",
]

FLAG_SRC_IPV4 = 0x1
FLAG_DST_IPV4 = 0x2
FLAG_TCP = 0x4

OP_UNKNOWN = 0
OP_OTHER = 1
OP_SEND = 2
OP_RECEIVE = 3
OP_ACCEPT = 4
OP_CONNECT = 5
OP_DISCONNECT = 6
OP_RECONNECT = 7
OP_RETRANSMIT = 8
OP_TCPCOPY = 9

OP_PROFILING_THREAD = 0
OP_PROFILING_PROCESS = 1
OP_PROFILING_DEBUG_OUTPUT = 2

Address = Union[str, bytes, ipaddress.IPv4Address, ipaddress.IPv6Address]


def _parse(address: Address) -> tuple[bytes, bool]:
    """(16 stored bytes, is IPv4) of an address text, object or raw bytes.

    Raw bytes of length 4 are IPv4 and are zero padded; 16 raw bytes are IPv6.
    """
    if isinstance(address, (bytes, bytearray)):
        raw = bytes(address)
        if len(raw) == 4:
            return raw + bytes(12), True
        if len(raw) == 16:
            return raw, False
        raise ValueError("a raw address is 4 (IPv4) or 16 (IPv6) bytes")
    ip = ipaddress.ip_address(address)
    if ip.version == 4:
        return ip.packed + bytes(12), True
    return ip.packed, False


def addr16(address: Address) -> bytes:
    """The 16 address bytes as stored in a block and keyed in the hosts table."""
    return _parse(address)[0]


def key_value_list(pairs: Iterable[tuple[Text, Text]], *, terminate: bool = True) -> bytes:
    """Alternating NUL-terminated UTF-16LE keys and values, then the empty key
    that ends the list (unless `terminate` is false)."""
    parts = []
    for key, value in pairs:
        parts.append(encode_chars(key) + b"\0\0")
        parts.append(encode_chars(value) + b"\0\0")
    if terminate:
        parts.append(b"\0\0")
    return b"".join(parts)


def network(
    src: Address = "10.0.0.5",
    src_port: int = 49152,
    dst: Address = "10.0.0.9",
    dst_port: int = 443,
    *,
    tcp: bool = True,
    length: int = 0,
    pairs: Iterable[tuple[Text, Text]] | bytes | None = None,
    flags: int | None = None,
) -> bytes:
    """Network block with the endpoints and an optional key/value list.

    The flags word follows the address families and `tcp` unless `flags`
    replaces it. `pairs` is a list of (key, value) texts, or raw bytes
    placed at 44 as given; None writes no list at all (a 44-byte block).
    """
    src_raw, src_v4 = _parse(src)
    dst_raw, dst_v4 = _parse(dst)
    if flags is None:
        flags = (FLAG_SRC_IPV4 if src_v4 else 0) | (FLAG_DST_IPV4 if dst_v4 else 0) | (FLAG_TCP if tcp else 0)
    head = struct.pack("<HHI", flags, 0, length) + src_raw + dst_raw + struct.pack("<HH", src_port, dst_port)
    if pairs is None:
        return head
    if isinstance(pairs, (bytes, bytearray, memoryview)):
        return head + bytes(pairs)
    return head + key_value_list(pairs)


def profiling(
    *, user_ticks: int = 0, kernel_ticks: int = 0, working_set: int = 0, private_bytes: int = 0
) -> bytes:
    """Profiling block (32 bytes): user ticks, kernel ticks, working set, private bytes."""
    return struct.pack("<QQQQ", user_ticks, kernel_ticks, working_set, private_bytes)
