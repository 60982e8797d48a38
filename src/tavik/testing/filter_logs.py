"""Logs for filter tests and benchmarks: a realistic mix of event families.

`mix_writer()` gives a writer with a handful of processes (distinct names,
pids, users and architectures) and a host and port name; `mix_templates()`
the event templates of a typical capture (registry, file system with and
without sub-operations, network, process and profiling events);
`write_mix_log()` streams any number of such events with `write_bulk`.
`fs_detail()` builds the file-system detail block shape that carries a path.
"""

from __future__ import annotations

import struct
from pathlib import Path

from . import details_fs
from .details_common import Text
from .details_network import network, profiling
from .details_process import load_image, process_create
from .details_registry import open_key, query_value
from .writer import (
    EVENT_CLASS_FILE_SYSTEM,
    EVENT_CLASS_NETWORK,
    EVENT_CLASS_PROCESS,
    EVENT_CLASS_PROFILING,
    EVENT_CLASS_REGISTRY,
    EventTemplate,
    PmlWriter,
    write_bulk,
)

__all__ = [
    "MIX_PROCESSES",
    "fs_detail",
    "mix_templates",
    "mix_writer",
    "write_mix_log",
]

# (process index, pid, name, user, 64-bit)
MIX_PROCESSES = (
    (1, 4, "System", "NT AUTHORITY\\SYSTEM", True),
    (2, 612, "svchost.exe", "NT AUTHORITY\\SYSTEM", True),
    (3, 1337, "explorer.exe", "HOST\\alice", True),
    (4, 2048, "chrome.exe", "HOST\\alice", True),
    (5, 4100, "setup32.exe", "HOST\\alice", False),
    (6, 5120, "taskmgr.exe", "HOST\\alice", True),
    (7, 6000, "svchost.exe", "NT AUTHORITY\\NETWORK SERVICE", True),
)


def fs_detail(path: Text, pvoid_size: int = 8, *, sub_op: int = 0, tail: bytes = b"", ascii: bool = False) -> bytes:
    """File-system block with zeroed I/O parameters, the path and `tail`."""
    return details_fs.fs_detail(pvoid_size == 8, sub_op=sub_op, path=path, ascii=ascii, tail=tail)


def mix_writer(is_64bit: bool = True) -> PmlWriter:
    """A writer with the processes of MIX_PROCESSES and one host and port name."""
    w = PmlWriter(is_64bit=is_64bit)
    for index, pid, name, user, is64 in MIX_PROCESSES:
        w.add_process(process_index=index, pid=pid, parent_pid=4, process_name=name, user=user,
                      image_path="C:\\Windows\\System32\\" + name, command_line=name + " -k netsvcs",
                      is_64bit=is64 and is_64bit, session=0 if index < 3 else 1)
    w.add_host(bytes([10, 0, 0, 9]), "fileserver.corp")
    w.add_port(445, True, "microsoft-ds")
    return w


def mix_templates(pvoid_size: int = 8) -> list[EventTemplate]:
    """Nine templates in the proportions of a busy capture."""
    p = pvoid_size
    return [
        EventTemplate(event_class=EVENT_CLASS_REGISTRY, operation=0,
                      details=open_key("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0x20019),
                      result=0xC0000034),
        EventTemplate(event_class=EVENT_CLASS_REGISTRY, operation=5,
                      details=query_value("HKCU\\Software\\Classes\\CLSID\\InprocServer32", 2)),
        EventTemplate(event_class=EVENT_CLASS_FILE_SYSTEM, operation=20, duration=120,
                      details=fs_detail("C:\\Windows\\System32\\ntdll.dll", p,
                                        tail=struct.pack("<I4x", 0x00120089))),
        EventTemplate(event_class=EVENT_CLASS_FILE_SYSTEM, operation=23, duration=35,
                      details=fs_detail("C:\\Users\\alice\\AppData\\Local\\Temp\\data.bin", p)),
        EventTemplate(event_class=EVENT_CLASS_FILE_SYSTEM, operation=25,
                      details=fs_detail("C:\\Program Files\\App\\app.exe", p, sub_op=5)),
        EventTemplate(event_class=EVENT_CLASS_NETWORK, operation=2,
                      details=network("10.0.0.5", 49152, "10.0.0.9", 445, length=1460)),
        EventTemplate(event_class=EVENT_CLASS_PROCESS, operation=5,
                      details=load_image(p, 0x7FF800000000 if p == 8 else 0x77000000, 0x1F0000,
                                         "C:\\Windows\\System32\\kernel32.dll")),
        EventTemplate(event_class=EVENT_CLASS_PROCESS, operation=1,
                      details=process_create(6000, "C:\\Windows\\System32\\svchost.exe", "svchost.exe -k")),
        EventTemplate(event_class=EVENT_CLASS_PROFILING, operation=0, details=profiling(user_ticks=10)),
    ]


def write_mix_log(path, n_events: int, *, is_64bit: bool = True, time_step: int = 10, **kw) -> Path:
    """Stream `n_events` events cycling through mix_templates(), with process
    indices cycling through MIX_PROCESSES (7 against 9 templates, so every
    process meets every template) and thread ids through 5 values."""
    w = mix_writer(is_64bit)
    kw.setdefault("process_indices", [p[0] for p in MIX_PROCESSES])
    kw.setdefault("tids", [100, 101, 102, 103, 104])
    return write_bulk(path, n_events, mix_templates(w.pvoid_size), writer=w, time_step=time_step, **kw)
