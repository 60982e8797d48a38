"""Helpers for tests, benchmarks and demos: a synthetic PML log writer.

`PmlWriter` builds byte-exact PML v9 logs (`PmlImage`, with damage helpers);
`write_log` writes one to disk and `write_bulk` streams logs of millions of
events. Detail-block builders for each event family live in sibling modules.
"""

from .writer import (
    DEFAULT_TIMESTAMP,
    EVENT_CLASS_FILE_SYSTEM,
    EVENT_CLASS_NETWORK,
    EVENT_CLASS_PROCESS,
    EVENT_CLASS_PROFILING,
    EVENT_CLASS_REGISTRY,
    EVENT_HEADER_SIZE,
    HEADER_FIELDS,
    HEADER_SIZE,
    OFFSET_ENTRY_SIZE,
    EventTemplate,
    HeaderField,
    Module,
    PmlImage,
    PmlLayout,
    PmlWriter,
    encode_text,
    write_bulk,
    write_log,
)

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
