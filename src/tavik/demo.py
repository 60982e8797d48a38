"""A small synthetic capture for ``tavik demo``, the README and the tests.

`build_demo_log()` describes one short session on a Windows 10 workstation:
a user opens a text file in notepad.exe, a service reads and writes the
registry, and PowerShell fetches a web page. It has processes with modules,
and file-system, registry, process and network events with real detail
blocks, made with the builders of `tavik.testing`. Everything is fixed, so
the output of the tour is the same on every run.
"""

from __future__ import annotations

import os
from pathlib import Path

from .testing import (
    EVENT_CLASS_FILE_SYSTEM,
    EVENT_CLASS_NETWORK,
    EVENT_CLASS_PROCESS,
    EVENT_CLASS_REGISTRY,
    Module,
    PmlWriter,
    write_log,
)
from .testing import details_fs as fs
from .testing import details_network as net
from .testing import details_process as proc
from .testing import details_registry as reg

__all__ = ["DEMO_START", "build_demo_log", "write_demo_log"]

DEMO_START = 133_548_820_131_000_000
"""FILETIME of the first event: 2024-03-14 09:26:53.1 UTC."""

_TICKS_PER_MS = 10_000

SUCCESS = 0x00000000
NAME_NOT_FOUND = 0xC0000034
END_OF_FILE = 0xC0000011

# Process indices of the demo's process table.
SYSTEM, SERVICES, SVCHOST, EXPLORER, NOTEPAD, POWERSHELL = 1, 2, 3, 4, 5, 6

_USER = "WORKSTATION-07\\alice"
_SYSTEM_USER = "NT AUTHORITY\\SYSTEM"
_ADDR_LOCAL = "10.0.0.15"
_ADDR_WEB = "93.184.215.14"
_ADDR_DNS = "10.0.0.1"


def _module(path: str, base: int, size: int, description: str = "", version: str = "10.0.19041.1") -> Module:
    return Module(
        base_address=base,
        size=size,
        path=path,
        version=version,
        company="Microsoft Corporation",
        description=description,
        timestamp=0x5F8A1B2C,
    )


def _system_modules() -> list[Module]:
    return [
        _module("C:\\Windows\\System32\\ntdll.dll", 0x7FFD_4A2B_0000, 0x1F8000, "NT Layer DLL"),
        _module("C:\\Windows\\System32\\kernel32.dll", 0x7FFD_49E0_0000, 0xBE000, "Windows NT BASE API Client DLL"),
        _module("C:\\Windows\\System32\\KernelBase.dll", 0x7FFD_47D0_0000, 0x2C8000, "Windows NT BASE API Client DLL"),
    ]


def _add_processes(w: PmlWriter) -> None:
    w.add_process(
        process_index=SYSTEM, pid=4, parent_pid=0, parent_process_index=0,
        authentication_id=0x3E7, session=0, start_time=DEMO_START - 36_000_000_000,
        integrity="System", user=_SYSTEM_USER, process_name="System", image_path="System",
        command_line="", modules=[_module("C:\\Windows\\system32\\ntoskrnl.exe", 0xFFFFF802_1A200000, 0x1046000,
                                          "NT Kernel & System")],
    )
    w.add_process(
        process_index=SERVICES, pid=712, parent_pid=4, parent_process_index=SYSTEM,
        authentication_id=0x3E7, session=0, start_time=DEMO_START - 35_900_000_000,
        integrity="System", user=_SYSTEM_USER, process_name="services.exe",
        image_path="C:\\Windows\\system32\\services.exe", command_line="C:\\Windows\\system32\\services.exe",
        company="Microsoft Corporation", version="10.0.19041.1", description="Services and Controller app",
        modules=[_module("C:\\Windows\\system32\\services.exe", 0x7FF6_1C2D_0000, 0xAB000,
                         "Services and Controller app"), *_system_modules()],
    )
    w.add_process(
        process_index=SVCHOST, pid=1288, parent_pid=712, parent_process_index=SERVICES,
        authentication_id=0x3E7, session=0, start_time=DEMO_START - 35_800_000_000,
        integrity="System", user=_SYSTEM_USER, process_name="svchost.exe",
        image_path="C:\\Windows\\system32\\svchost.exe",
        command_line="C:\\Windows\\system32\\svchost.exe -k netsvcs -p",
        company="Microsoft Corporation", version="10.0.19041.1", description="Host Process for Windows Services",
        modules=[_module("C:\\Windows\\system32\\svchost.exe", 0x7FF7_0A10_0000, 0x11000,
                         "Host Process for Windows Services"), *_system_modules()],
    )
    w.add_process(
        process_index=EXPLORER, pid=3120, parent_pid=3088, parent_process_index=0,
        authentication_id=0x2A41F, session=1, start_time=DEMO_START - 30_000_000_000,
        integrity="Medium", user=_USER, process_name="explorer.exe",
        image_path="C:\\Windows\\explorer.exe", command_line="C:\\Windows\\Explorer.EXE",
        company="Microsoft Corporation", version="10.0.19041.1", description="Windows Explorer",
        modules=[_module("C:\\Windows\\explorer.exe", 0x7FF7_5E3A_0000, 0x4C5000, "Windows Explorer"),
                 *_system_modules()],
    )
    w.add_process(
        process_index=NOTEPAD, pid=5012, parent_pid=3120, parent_process_index=EXPLORER,
        authentication_id=0x2A41F, session=1, start_time=DEMO_START + 2 * _TICKS_PER_MS,
        end_time=DEMO_START + 900 * _TICKS_PER_MS,
        integrity="Medium", user=_USER, process_name="notepad.exe",
        image_path="C:\\Windows\\system32\\notepad.exe",
        command_line="\"C:\\Windows\\system32\\notepad.exe\" C:\\Users\\alice\\Documents\\notes.txt",
        company="Microsoft Corporation", version="10.0.19041.1", description="Notepad",
        modules=[_module("C:\\Windows\\system32\\notepad.exe", 0x7FF6_8B5C_0000, 0x38000, "Notepad"),
                 *_system_modules()],
    )
    w.add_process(
        process_index=POWERSHELL, pid=7344, parent_pid=3120, parent_process_index=EXPLORER,
        authentication_id=0x2A41F, session=1, start_time=DEMO_START + 400 * _TICKS_PER_MS,
        integrity="Medium", user=_USER, process_name="powershell.exe",
        image_path="C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
        command_line="powershell.exe -NoProfile -Command \"Invoke-WebRequest https://example.org\"",
        company="Microsoft Corporation", version="10.0.19041.1", description="Windows PowerShell",
        modules=[_module("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", 0x7FF7_2C40_0000,
                         0x72000, "Windows PowerShell"), *_system_modules()],
    )


class _Clock:
    """Hands out increasing timestamps, a few milliseconds apart."""

    def __init__(self) -> None:
        self.now = DEMO_START

    def after(self, ms: float) -> int:
        self.now += int(ms * _TICKS_PER_MS)
        return self.now


def _add_events(w: PmlWriter) -> None:
    t = _Clock()
    x64 = w.is_64bit
    pv = w.pvoid_size
    doc = "C:\\Users\\alice\\Documents\\notes.txt"

    def event(process_index: int, tid: int, event_class: int, operation: int, ms: float,
              details: bytes, *, result: int = SUCCESS, duration_us: int = 12, extra: bytes | None = None) -> None:
        w.add_event(process_index=process_index, tid=tid, event_class=event_class, operation=operation,
                    duration=duration_us * 10, timestamp=t.after(ms), result=result, details=details, extra=extra)

    # explorer.exe starts notepad.exe on the user's document.
    notepad_cmd = "\"C:\\Windows\\system32\\notepad.exe\" C:\\Users\\alice\\Documents\\notes.txt"
    event(EXPLORER, 4412, EVENT_CLASS_PROCESS, proc.OP_PROCESS_CREATE, 2,
          proc.process_create(5012, "C:\\Windows\\system32\\notepad.exe", notepad_cmd))
    event(NOTEPAD, 6120, EVENT_CLASS_PROCESS, proc.OP_PROCESS_START, 0.3,
          proc.process_start(3120, notepad_cmd, "C:\\Users\\alice\\Documents\\",
                             ["USERNAME=alice", "USERPROFILE=C:\\Users\\alice"]))
    event(NOTEPAD, 6120, EVENT_CLASS_PROCESS, proc.OP_THREAD_CREATE, 0.1, proc.thread_create(6120))
    event(NOTEPAD, 6120, EVENT_CLASS_PROCESS, proc.OP_LOAD_IMAGE, 0.4,
          proc.load_image(pv, 0x7FF6_8B5C_0000, 0x38000, "C:\\Windows\\System32\\notepad.exe"))
    event(NOTEPAD, 6120, EVENT_CLASS_PROCESS, proc.OP_LOAD_IMAGE, 0.2,
          proc.load_image(pv, 0x7FFD_4A2B_0000, 0x1F8000, "C:\\Windows\\System32\\ntdll.dll"))

    # notepad.exe opens, inspects and reads the document; a second file is missing.
    event(NOTEPAD, 6120, EVENT_CLASS_FILE_SYSTEM, fs.OP_CREATE_FILE, 30,
          fs.fs_detail(x64, io=fs.create_file_io(x64, disposition=1, options=0x60, share=3),
                       path=doc, tail=fs.create_file_tail(0x80100080)),
          duration_us=41)
    event(NOTEPAD, 6120, EVENT_CLASS_FILE_SYSTEM, fs.OP_QUERY_INFORMATION_FILE, 0.2,
          fs.fs_detail(x64, sub_op=5, path=doc),
          extra=fs.standard_info(allocation=4096, end_of_file=1834, links=1))
    event(NOTEPAD, 6120, EVENT_CLASS_FILE_SYSTEM, fs.OP_READ_FILE, 0.3,
          fs.fs_detail(x64, io=fs.read_write_io(x64, length=1834, offset=0), path=doc), duration_us=25)
    event(NOTEPAD, 6120, EVENT_CLASS_FILE_SYSTEM, fs.OP_READ_FILE, 0.1,
          fs.fs_detail(x64, io=fs.read_write_io(x64, length=4096, offset=1834), path=doc), result=END_OF_FILE)
    event(NOTEPAD, 6120, EVENT_CLASS_FILE_SYSTEM, 38, 0.2, fs.fs_detail(x64, path=doc))  # CloseFile
    event(NOTEPAD, 6120, EVENT_CLASS_FILE_SYSTEM, fs.OP_CREATE_FILE, 5,
          fs.fs_detail(x64, io=fs.create_file_io(x64, disposition=1, options=0x60, share=3),
                       path="C:\\Users\\alice\\Documents\\notes.txt.bak", tail=fs.create_file_tail(0x80100080)),
          result=NAME_NOT_FOUND)

    # svchost.exe reads a setting and records a value.
    hklm_cv = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion"
    event(SVCHOST, 2204, EVENT_CLASS_REGISTRY, reg.OP_REG_OPEN_KEY, 40, reg.open_key(hklm_cv, 0x20019),
          extra=reg.open_result(0x20019, 2))
    event(SVCHOST, 2204, EVENT_CLASS_REGISTRY, reg.OP_REG_QUERY_VALUE, 0.1,
          reg.query_value(hklm_cv + "\\ProgramFilesDir", 2, 144),
          extra=reg.value_partial_info(reg.REG_SZ, reg.reg_sz("C:\\Program Files")))
    event(SVCHOST, 2204, EVENT_CLASS_REGISTRY, reg.OP_REG_CLOSE_KEY, 0.1, reg.reg_detail(hklm_cv))
    event(SVCHOST, 2204, EVENT_CLASS_REGISTRY, reg.OP_REG_OPEN_KEY, 3,
          reg.open_key("HKLM\\SOFTWARE\\Policies\\Demo", 0x20019), result=NAME_NOT_FOUND)
    event(SVCHOST, 2204, EVENT_CLASS_REGISTRY, reg.OP_REG_SET_VALUE, 2,
          reg.set_value("HKLM\\SOFTWARE\\Demo\\LastRun", reg.REG_DWORD, reg.reg_dword(1710408413)))

    # PowerShell starts and fetches a page over HTTPS, after a DNS query.
    ps_cmd = "powershell.exe -NoProfile -Command \"Invoke-WebRequest https://example.org\""
    event(EXPLORER, 4412, EVENT_CLASS_PROCESS, proc.OP_PROCESS_CREATE, 300,
          proc.process_create(7344, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", ps_cmd))
    event(POWERSHELL, 7350, EVENT_CLASS_PROCESS, proc.OP_PROCESS_START, 0.3,
          proc.process_start(3120, ps_cmd, "C:\\Users\\alice\\", ["USERNAME=alice"]))
    event(POWERSHELL, 7350, EVENT_CLASS_PROCESS, proc.OP_THREAD_CREATE, 0.1, proc.thread_create(7350))
    event(POWERSHELL, 7350, EVENT_CLASS_PROCESS, proc.OP_LOAD_IMAGE, 0.5,
          proc.load_image(pv, 0x7FF7_2C40_0000, 0x72000,
                          "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"))
    event(POWERSHELL, 7350, EVENT_CLASS_REGISTRY, reg.OP_REG_OPEN_KEY, 12,
          reg.open_key("HKCU\\Software\\Microsoft\\PowerShell\\1\\ShellIds", 0x20019),
          extra=reg.open_result(0x20019, 2))
    event(POWERSHELL, 7388, EVENT_CLASS_NETWORK, net.OP_SEND, 60,
          net.network(_ADDR_LOCAL, 61234, _ADDR_DNS, 53, tcp=False, length=29))
    event(POWERSHELL, 7388, EVENT_CLASS_NETWORK, net.OP_RECEIVE, 8,
          net.network(_ADDR_LOCAL, 61234, _ADDR_DNS, 53, tcp=False, length=45))
    event(POWERSHELL, 7388, EVENT_CLASS_NETWORK, net.OP_CONNECT, 4,
          net.network(_ADDR_LOCAL, 50112, _ADDR_WEB, 443, length=0,
                      pairs=[("mss", "1460"), ("sackopt", "1"), ("tsopt", "0"), ("wsopt", "1"),
                             ("rcvwin", "65535"), ("rcvwinscale", "8"), ("sndwinscale", "8")]))
    event(POWERSHELL, 7388, EVENT_CLASS_NETWORK, net.OP_SEND, 30,
          net.network(_ADDR_LOCAL, 50112, _ADDR_WEB, 443, length=517,
                      pairs=[("startime", "1734561"), ("endtime", "1734561"), ("seqnum", "0"), ("connid", "0")]))
    event(POWERSHELL, 7388, EVENT_CLASS_NETWORK, net.OP_RECEIVE, 95,
          net.network(_ADDR_LOCAL, 50112, _ADDR_WEB, 443, length=4096,
                      pairs=[("seqnum", "0"), ("connid", "0")]))
    event(POWERSHELL, 7388, EVENT_CLASS_FILE_SYSTEM, fs.OP_CREATE_FILE, 20,
          fs.fs_detail(x64, io=fs.create_file_io(x64, disposition=5, options=0x60, share=1),
                       path="C:\\Users\\alice\\AppData\\Local\\Temp\\index.html",
                       tail=fs.create_file_tail(0x40100080)),
          duration_us=88)
    event(POWERSHELL, 7388, EVENT_CLASS_FILE_SYSTEM, fs.OP_WRITE_FILE, 0.4,
          fs.fs_detail(x64, io=fs.read_write_io(x64, length=1256, offset=0),
                       path="C:\\Users\\alice\\AppData\\Local\\Temp\\index.html"), duration_us=33)
    event(POWERSHELL, 7388, EVENT_CLASS_NETWORK, net.OP_DISCONNECT, 15,
          net.network(_ADDR_LOCAL, 50112, _ADDR_WEB, 443, length=0))

    # The user closes notepad.exe.
    event(NOTEPAD, 6120, EVENT_CLASS_PROCESS, proc.OP_THREAD_EXIT, 120,
          proc.thread_exit(kernel_ticks=156250, user_ticks=312500))
    event(NOTEPAD, 6120, EVENT_CLASS_PROCESS, proc.OP_PROCESS_EXIT, 0.2,
          proc.process_exit(0, kernel_ticks=156250, user_ticks=312500, working_set=16_384_000,
                            peak_working_set=17_203_200, private_bytes=2_686_976, peak_private_bytes=2_912_256))


def build_demo_log() -> PmlWriter:
    """The demo capture as a writer (64-bit Windows 10 machine, six processes)."""
    w = PmlWriter(
        is_64bit=True, computer_name="WORKSTATION-07", system_root="C:\\Windows",
        os_version=(10, 0, 19045, 3930), processors=8, ram_bytes=17_179_869_184,
    )
    _add_processes(w)
    w.add_host(net.addr16(_ADDR_WEB), "example.org")
    w.add_host(net.addr16(_ADDR_LOCAL), "workstation-07.lan")
    w.add_port(443, True, "https")
    w.add_port(53, False, "domain")
    _add_events(w)
    return w


def write_demo_log(path: str | os.PathLike[str]) -> Path:
    """Write the demo capture to `path`; returns the path."""
    return write_log(path, build_demo_log())
