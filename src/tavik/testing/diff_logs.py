"""Pairs of logs of the same activity, for `tavik.diff` tests and benchmarks.

`Run` holds what changes from one run of a program to the next (PIDs, TIDs,
times, durations, addresses, temporary names, the user, the machine);
`activity()` gives the events of one run of a small program as templates:
it loads images, reads its settings from a file and the registry, probes
for a plugin, writes a temporary file and deletes it, keeps state under a
GUID folder and talks to a web server. `CHANGES` are small changes of the
behaviour itself that a diff must find. `write_activity_log()` writes one
run, once or cycled to any number of events.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Collection

from . import details_fs as fs
from . import details_network as net
from . import details_process as proc
from . import details_registry as reg
from .writer import (
    EVENT_CLASS_FILE_SYSTEM,
    EVENT_CLASS_NETWORK,
    EVENT_CLASS_PROCESS,
    EVENT_CLASS_REGISTRY,
    EventTemplate,
    PmlWriter,
    write_bulk,
    write_log,
)

__all__ = ["CHANGES", "RUN_A", "RUN_B", "Run", "activity", "activity_log", "activity_writer", "write_activity_log"]

SUCCESS = 0
NAME_NOT_FOUND = 0xC0000034
OPENED, CREATED = 1, 2  # CreateFile open results
OPEN, CREATE, OPEN_IF = 1, 2, 3  # CreateFile dispositions

EXPLORER, APP = 1, 2  # process indices
CLOSE_FILE = 38
SET_DISPOSITION = 13  # sub-operation of SetInformationFile

CHANGES = ("add_write", "fail_probe", "drop_read")
"""Changes of behaviour: a WriteFile to the settings file, which the run otherwise only reads; the plugin
probe answered NAME NOT FOUND instead of SUCCESS, no RegQueryValue of the
"Setting" value."""


@dataclass(frozen=True)
class Run:
    """What differs between two runs of the same program on two machines."""

    computer: str
    user: str
    sid: str
    pid: int
    tid: int
    start: int
    step: int
    temp: str
    guid: str
    prefetch: str
    local: str
    port: int
    volume: int
    image_base: int
    system32: str = "System32"  # letter case of a path differs between runs


RUN_A = Run(computer="HOST-A", user="alice", sid="S-1-5-21-1004336348-1177238915-682003330-1001", pid=4120,
            tid=4124, start=133_548_820_131_000_000, step=1_000, temp="1A2B",
            guid="6f1d2e3c-4b5a-4978-8e9f-0a1b2c3d4e5f", prefetch="4AC37DA4", local="10.0.0.15", port=51234,
            volume=2, image_base=0x7FF6_8B5C_0000)
RUN_B = Run(computer="HOST-B", user="bob", sid="S-1-5-21-2917834011-3402217356-1537718122-1104", pid=9876,
            tid=9880, start=133_612_000_000_000_000, step=3_700, temp="9F3C",
            guid="a0b1c2d3-e4f5-4a6b-9c8d-7e6f5a4b3c2d", prefetch="1F00BA77", local="192.168.1.7", port=60001,
            volume=3, image_base=0x7FF7_1200_0000, system32="system32")

_WEB = "93.184.215.14"


def activity_writer(run: Run) -> PmlWriter:
    """A writer with the run's machine, explorer.exe and app.exe (its child), and the web server's name."""
    w = PmlWriter(is_64bit=True, computer_name=run.computer)
    user = f"{run.computer}\\{run.user}"
    w.add_process(process_index=EXPLORER, pid=run.pid - 1000, parent_pid=run.pid - 1100, process_name="explorer.exe",
                  image_path="C:\\Windows\\explorer.exe", command_line="C:\\Windows\\Explorer.EXE", user=user,
                  integrity="Medium", session=1, start_time=run.start - 10_000_000)
    w.add_process(process_index=APP, pid=run.pid, parent_pid=run.pid - 1000, parent_process_index=EXPLORER,
                  process_name="app.exe", image_path="C:\\Program Files\\App\\app.exe",
                  command_line=f"\"C:\\Program Files\\App\\app.exe\" --session {run.pid}", user=user,
                  integrity="Medium", session=1, start_time=run.start)
    w.add_host(net.addr16(_WEB), "example.org")
    w.add_port(443, True, "https")
    return w


def _file(op: int, path: str, *, io: bytes = b"", tail: bytes = b"", sub_op: int = 0, result: int = SUCCESS,
          extra: bytes | None = None, duration: int = 0) -> EventTemplate:
    return EventTemplate(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=op, result=result,
                         duration=duration, extra=extra,
                         details=fs.fs_detail(True, sub_op=sub_op, io=io, path=path, tail=tail))


def _create(path: str, disposition: int, *, result: int = SUCCESS, duration: int = 0) -> EventTemplate:
    extra = struct.pack("<I", CREATED if disposition == CREATE else OPENED) if result == SUCCESS else None
    return _file(fs.OP_CREATE_FILE, path, io=fs.create_file_io(True, disposition=disposition, share=3),
                 tail=fs.create_file_tail(0x80100080), result=result, extra=extra, duration=duration)


def _registry(op: int, details: bytes, *, result: int = SUCCESS, extra: bytes | None = None) -> EventTemplate:
    return EventTemplate(process_index=APP, event_class=EVENT_CLASS_REGISTRY, operation=op, result=result,
                         details=details, extra=extra)


def activity(run: Run, changes: Collection[str] = (), *, files: int = 0) -> list[EventTemplate]:
    """The events of one run as templates, in order (timestamps and thread ids are set when written).

    `changes` are names from CHANGES; `files` adds a CreateFile, ReadFile
    and CloseFile of that many data files (to give a log many distinct keys).
    """
    unknown = set(changes) - set(CHANGES)
    if unknown:
        raise ValueError(f"unknown changes: {sorted(unknown)}")
    d = run.step // 10  # durations scale with the machine's speed
    profile = f"C:\\Users\\{run.user}"
    temp = f"{profile}\\AppData\\Local\\Temp\\tmp{run.temp}.tmp"
    state = f"C:\\ProgramData\\App\\{{{run.guid}}}\\state.dat"
    app_key = "HKCU\\Software\\App"
    events = [
        EventTemplate(process_index=EXPLORER, event_class=EVENT_CLASS_PROCESS, operation=proc.OP_PROCESS_CREATE,
                      details=proc.process_create(run.pid, "C:\\Program Files\\App\\app.exe", "app.exe")),
        EventTemplate(process_index=APP, event_class=EVENT_CLASS_PROCESS, operation=proc.OP_LOAD_IMAGE,
                      details=proc.load_image(8, run.image_base, 0x38000, "C:\\Program Files\\App\\app.exe")),
        EventTemplate(process_index=APP, event_class=EVENT_CLASS_PROCESS, operation=proc.OP_LOAD_IMAGE,
                      details=proc.load_image(8, run.image_base + 0x1000_0000, 0x1F8000,
                                              f"C:\\Windows\\{run.system32}\\ntdll.dll")),
        _create(f"\\Device\\HarddiskVolume{run.volume}\\Windows\\Prefetch\\APP.EXE-{run.prefetch}.pf", OPEN,
                duration=3 * d),
        _create("C:\\Program Files\\App\\config.ini", OPEN, duration=d),
        _file(fs.OP_READ_FILE, "C:\\Program Files\\App\\config.ini",
              io=fs.read_write_io(True, length=512 + run.pid % 7), duration=d),
    ]
    if "add_write" in changes:
        events.append(_file(fs.OP_WRITE_FILE, "C:\\Program Files\\App\\config.ini",
                            io=fs.read_write_io(True, length=16)))
    events += [
        _file(CLOSE_FILE, "C:\\Program Files\\App\\config.ini"),
        _create("C:\\Program Files\\App\\plugins\\extra.dll", OPEN,
                result=NAME_NOT_FOUND if "fail_probe" in changes else SUCCESS),
        _registry(reg.OP_REG_OPEN_KEY, reg.open_key(app_key, 0x20019), extra=reg.open_result(0x20019, 2)),
    ]
    if "drop_read" not in changes:
        events.append(_registry(reg.OP_REG_QUERY_VALUE, reg.query_value(app_key + "\\Setting", 2, 144),
                                extra=reg.value_partial_info(reg.REG_SZ, reg.reg_sz(profile))))
    events += [
        _registry(reg.OP_REG_OPEN_KEY, reg.open_key(f"HKU\\{run.sid}\\Software\\Policies\\App", 0x20019),
                  result=NAME_NOT_FOUND),
        _registry(reg.OP_REG_SET_VALUE, reg.set_value(app_key + "\\LastRun", reg.REG_QWORD,
                                                      reg.reg_qword(run.start))),
        _create(temp, CREATE, duration=2 * d),
        _file(fs.OP_WRITE_FILE, temp, io=fs.read_write_io(True, length=4096), duration=d),
        _file(fs.OP_SET_INFORMATION_FILE, temp, sub_op=SET_DISPOSITION, tail=b"\x01"),
        _file(CLOSE_FILE, temp),
        _create(state, OPEN_IF),
        _file(fs.OP_WRITE_FILE, state, io=fs.read_write_io(True, length=64)),
        _file(CLOSE_FILE, state),
        EventTemplate(process_index=APP, event_class=EVENT_CLASS_NETWORK, operation=net.OP_CONNECT,
                      details=net.network(run.local, run.port, _WEB, 443)),
        EventTemplate(process_index=APP, event_class=EVENT_CLASS_NETWORK, operation=net.OP_SEND,
                      details=net.network(run.local, run.port, _WEB, 443, length=517 + run.pid % 5)),
    ]
    for i in range(files):
        data = f"C:\\Program Files\\App\\data\\part{i:05d}.dat"
        events += [_create(data, OPEN, duration=d), _file(fs.OP_READ_FILE, data, io=fs.read_write_io(True, length=i)),
                   _file(CLOSE_FILE, data)]
    return events


def activity_log(run: Run, changes: Collection[str] = (), *, files: int = 0) -> PmlWriter:
    """A writer holding one run: `activity_writer(run)` with the events of `activity(run, changes)`."""
    w = activity_writer(run)
    for i, t in enumerate(activity(run, changes, files=files)):
        fields = dict(vars(t))
        fields.update(timestamp=run.start + i * run.step, tid=run.tid + 4 * (i % 3))
        w.add_event(**fields)
    return w


def write_activity_log(path: str | Path, run: Run, changes: Collection[str] = (), *, files: int = 0,
                       events: int | None = None) -> Path:
    """Write one run: its events once, or cycled to `events` events (with `write_bulk`)."""
    if events is None:
        return write_log(path, activity_log(run, changes, files=files))
    return write_bulk(path, events, activity(run, changes, files=files), writer=activity_writer(run),
                      start_time=run.start, time_step=run.step, tids=[run.tid, run.tid + 4, run.tid + 8])
