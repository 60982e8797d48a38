"""Writes the seed corpora of the fuzz targets into a directory (never the repository).

    python3 fuzz/make_seeds.py OUT_DIR [REAL_LOG ...]

OUT_DIR/open gets whole logs for fuzz_open: small synthetic logs of every
event family in both pointer widths, and cut-down copies of the real captures
given (their events of distinct kinds, the processes those events name, and
the hosts and ports). OUT_DIR/event gets single events in fuzz_event's input
form (see fuzz/fuzz_event.cpp), from the same synthetic and real events.
"""

from __future__ import annotations

import hashlib
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from tavik.testing import Module, PmlWriter  # noqa: E402
from tavik.testing import details_fs as fs  # noqa: E402
from tavik.testing import details_network as net  # noqa: E402
from tavik.testing import details_process as proc  # noqa: E402
from tavik.testing import details_registry as reg  # noqa: E402

PROCESS, REGISTRY, FILE_SYSTEM, PROFILING, NETWORK = 1, 2, 3, 4, 5


def synthetic_events(is64: bool) -> list[tuple[int, int, bytes, bytes | None]]:
    """(class, operation, details, extra) of one event per decoder path."""
    pv = 8 if is64 else 4
    ev: list[tuple[int, int, bytes, bytes | None]] = []
    path = "C:\\Windows\\System32\\kernel32.dll"
    sid = fs.sid_bytes(5, 21, 1000, 2000, 3000, 1001)

    # File system: the open family, I/O, controls, queries and sets.
    ev.append((FILE_SYSTEM, fs.OP_CREATE_FILE,
               fs.fs_detail(is64, io=fs.create_file_io(is64, disposition=3, options=0x60, attributes=0x80,
                                                       share=7), path=path,
                            tail=fs.create_file_tail(0x120089, sid)), struct.pack("<I", 1)))
    ev.append((FILE_SYSTEM, fs.OP_CREATE_FILE_MAPPING,
               fs.fs_detail(is64, io=fs.create_mapping_io(is64, sync_type=1, protection=4), path=path), None))
    for op in (fs.OP_READ_FILE, fs.OP_WRITE_FILE):
        ev.append((FILE_SYSTEM, op, fs.fs_detail(is64, io=fs.read_write_io(is64, flags_word=0x900, length=4096,
                                                                            offset=8192), path=path), None))
    ev.append((FILE_SYSTEM, fs.OP_MDL_READ_COMPLETE, fs.fs_detail(is64, io=fs.mdl_io(is64, 0xfffffa80), path=path),
               None))
    ev.append((FILE_SYSTEM, fs.OP_CHECK_IF_POSSIBLE,
               fs.fs_detail(is64, io=fs.check_if_possible_io(is64, offset=10, length=20), path=path), None))
    ev.append((FILE_SYSTEM, fs.OP_LOCK_UNLOCK_FILE,
               fs.fs_detail(is64, sub_op=1, io=fs.lock_io(is64, offset=5, exclusive=True), path=path), None))
    for op, code in ((fs.OP_FILE_SYSTEM_CONTROL, 0x000900A8), (fs.OP_DEVICE_IO_CONTROL, 0x2D1400)):
        ev.append((FILE_SYSTEM, op, fs.fs_detail(is64, io=fs.ioctl_io(is64, code, write_length=8, read_length=16),
                                                 path=path), None))
    for op in (fs.OP_QUERY_SECURITY_FILE, fs.OP_SET_SECURITY_FILE):
        ev.append((FILE_SYSTEM, op, fs.fs_detail(is64, io=fs.security_io(is64, 7), path=path), None))
    ev.append((FILE_SYSTEM, fs.OP_DIRECTORY_CONTROL,
               fs.fs_detail(is64, sub_op=1, io=fs.query_directory_io(is64, 3), path="C:\\Windows",
                            tail=fs.search_filter("*.dll")),
               fs.dir_listing(3, ["a.dll", "b.dll"])))
    ev.append((FILE_SYSTEM, fs.OP_DIRECTORY_CONTROL,
               fs.fs_detail(is64, sub_op=2, io=fs.notify_io(is64, 0x17), path="C:\\Temp"), None))
    query_infos = [(4, fs.basic_info(1, 2, 3, 4, 0x20)), (5, fs.standard_info(4096, 100, 1)),
                   (6, fs.internal_info(77)), (9, fs.name_info("\\Windows\\x.dll")),
                   (18, fs.all_info(1, 2, 3, 4, 0x20, 4096, 100)), (34, fs.network_open_info(1, 2, 3, 4, 5, 6, 7)),
                   (35, fs.attribute_tag_info(0x400, 0xA000000C))]
    for info_class, data in query_infos:
        ev.append((FILE_SYSTEM, fs.OP_QUERY_INFORMATION_FILE,
                   fs.fs_detail(is64, sub_op=info_class, path=path), data))
    for sub_op, data in ((1, fs.volume_info(1, 0x1234, "SYSTEM")), (3, fs.volume_size_info(100, 50, 8, 512)),
                         (4, fs.device_info(7, 0x20)), (5, fs.fs_attribute_info(0x2f, 255, "NTFS")),
                         (7, fs.full_size_info(100, 50, 40, 8, 512))):
        ev.append((FILE_SYSTEM, fs.OP_QUERY_VOLUME_INFORMATION, fs.fs_detail(is64, sub_op=sub_op, path="C:"),
                   data))
    for sub_op in (4, 10, 13, 19, 20):
        ev.append((FILE_SYSTEM, fs.OP_SET_INFORMATION_FILE,
                   fs.fs_detail(is64, sub_op=sub_op, path=path, tail=fs.rename_tail(is64, "C:\\new.dll",
                                                                                    replace=True)), None))
    ev.append((FILE_SYSTEM, fs.OP_QUERY_OPEN, fs.fs_detail(is64, path=path, ascii=True), fs.basic_info(1, 2, 3, 4)))

    # Registry: every operation with a path, values of every type, key information.
    key = "HKLM\\Software\\Tavik"
    ev.append((REGISTRY, reg.OP_REG_OPEN_KEY, reg.open_key(key, 0x20019), reg.open_result(0x20019, 2)))
    ev.append((REGISTRY, reg.OP_REG_CREATE_KEY, reg.create_key(key, 0xF003F), reg.open_result(0xF003F, 1)))
    ev.append((REGISTRY, reg.OP_REG_CLOSE_KEY, reg.reg_detail(key), None))
    ev.append((REGISTRY, reg.OP_REG_QUERY_KEY, reg.query_key(key, 2, 64), reg.key_full_info(3, 4)))
    ev.append((REGISTRY, reg.OP_REG_QUERY_KEY, reg.query_key(key, 3, 64), reg.key_name_info("Tavik")))
    ev.append((REGISTRY, reg.OP_REG_ENUM_KEY, reg.enum_key(key, 0, 0, 64), reg.key_basic_info("Sub", last_write=5)))
    ev.append((REGISTRY, reg.OP_REG_ENUM_KEY, reg.enum_key(key, 1, 1, 64), reg.key_node_info("Sub", "Cls")))
    values = [(reg.REG_SZ, reg.reg_sz("text")), (reg.REG_EXPAND_SZ, reg.reg_sz("%windir%")),
              (reg.REG_BINARY, bytes(range(20))), (reg.REG_DWORD, reg.reg_dword(7)),
              (reg.REG_QWORD, reg.reg_qword(1 << 40)), (reg.REG_MULTI_SZ, reg.reg_multi_sz(["a", "b"])),
              (reg.REG_DWORD_BIG_ENDIAN, b"\0\0\0\x07"), (reg.REG_LINK, reg.reg_sz("\\Registry\\x"))]
    for vtype, data in values:
        ev.append((REGISTRY, reg.OP_REG_SET_VALUE, reg.set_value(key + "\\v", vtype, data), None))
        ev.append((REGISTRY, reg.OP_REG_QUERY_VALUE, reg.query_value(key + "\\v", 2, 64),
                   reg.value_partial_info(vtype, data)))
        ev.append((REGISTRY, reg.OP_REG_ENUM_VALUE, reg.enum_value(key, 0, 1, 64),
                   reg.value_full_info("v", vtype, data)))
    ev.append((REGISTRY, reg.OP_REG_QUERY_VALUE, reg.query_value(key + "\\v", 0, 64), reg.value_basic_info("v", 1)))
    ev.append((REGISTRY, reg.OP_REG_SET_INFO_KEY, reg.set_info_key(key, 0, 8, b"\1" * 8), None))
    ev.append((REGISTRY, reg.OP_REG_DELETE_VALUE, reg.reg_detail(key + "\\v"), None))
    ev.append((REGISTRY, reg.OP_REG_LOAD_KEY, reg.load_key(key, "C:\\hive.dat"), None))
    ev.append((REGISTRY, reg.OP_REG_RENAME_KEY, reg.rename_key(key, "Other"), None))

    # Process and thread events.
    ev.append((PROCESS, proc.OP_PROCESS_CREATE, proc.process_create(321, "C:\\b.exe", "b.exe /x"), None))
    ev.append((PROCESS, proc.OP_PROCESS_DEFINED, proc.process_create(4, "System", ""), None))
    ev.append((PROCESS, proc.OP_PROCESS_START,
               proc.process_start(4, "a.exe -y", "C:\\", ["PATH=C:\\Windows", "TEMP=C:\\Temp"]), None))
    ev.append((PROCESS, proc.OP_PROCESS_EXIT, proc.process_exit(1, kernel_ticks=10, user_ticks=20), None))
    ev.append((PROCESS, proc.OP_PROCESS_STATISTICS, proc.process_exit(0, working_set=4096), None))
    ev.append((PROCESS, proc.OP_THREAD_CREATE, proc.thread_create(77), None))
    ev.append((PROCESS, proc.OP_THREAD_EXIT, proc.thread_exit(kernel_ticks=5, user_ticks=6), None))
    ev.append((PROCESS, proc.OP_LOAD_IMAGE, proc.load_image(pv, 0x10000000, 0x5000, path), None))

    # Network and profiling.
    for op in (net.OP_SEND, net.OP_RECEIVE, net.OP_CONNECT, net.OP_DISCONNECT, net.OP_TCPCOPY):
        ev.append((NETWORK, op, net.network("10.0.0.1", 49152, "10.0.0.9", 80, length=1460,
                                            pairs=[("mss", "1460"), ("seqnum", "0")]), None))
    ev.append((NETWORK, net.OP_SEND, net.network("fe80::1", 5355, "ff02::1:3", 5355, tcp=False, length=30), None))
    for op in (net.OP_PROFILING_THREAD, net.OP_PROFILING_PROCESS):
        ev.append((PROFILING, op, net.profiling(user_ticks=1, kernel_ticks=2, working_set=3, private_bytes=4), None))
    return ev


def base_writer(is64: bool) -> PmlWriter:
    w = PmlWriter(is_64bit=is64, computer_name="SEEDHOST")
    w.add_process(process_index=1, pid=1234, process_name="a.exe", image_path="C:\\a.exe",
                  command_line="a.exe -x", company="Co", version="1.0", description="A",
                  modules=[Module(base_address=0x400000, size=0x1000, path="C:\\a.exe", version="1.0"),
                           Module(base_address=0x7ff00000, size=0x2000, path="C:\\Windows\\ntdll.dll")])
    w.add_process(process_index=2, pid=4, parent_pid=0, process_name="System", image_path="System")
    w.add_host(bytes([10, 0, 0, 9]), "server")
    w.add_port(80, True, "http")
    w.add_port(5355, False, "llmnr")
    return w


def event_seed(cls: int, op: int, is64: bool, details: bytes, extra: bytes | None, depth: int = 0) -> bytes:
    """One input of fuzz_event (layout in fuzz/fuzz_event.cpp)."""
    out = bytearray([(cls - 1) % 5 if 1 <= cls <= 5 else 0xF0 + (cls & 0xF)])
    out += bytes([op]) if op < 64 else bytes([0x80]) + struct.pack("<H", op)
    out.append((1 if is64 else 0) | (2 if extra else 0) | (min(depth, 7) << 3))
    details = details[:0xFFFF]
    out += struct.pack("<H", len(details)) + details + (extra or b"")[:0xFFFF]
    return bytes(out)


# -- real captures -------------------------------------------------------------------------


def _u16(d, p): return struct.unpack_from("<H", d, p)[0]  # noqa: E704
def _u32(d, p): return struct.unpack_from("<I", d, p)[0]  # noqa: E704
def _u64(d, p): return struct.unpack_from("<Q", d, p)[0]  # noqa: E704


def _utf16(raw: bytes) -> str:
    return raw.decode("utf-16-le", "surrogatepass").split("\0", 1)[0]


class RealLog:
    """Just enough of a well-formed capture to cut it down."""

    def __init__(self, data: bytes):
        self.d = d = data
        self.is64 = _u32(d, 8) != 0
        self.pv = 8 if self.is64 else 4
        n = _u32(d, 564)
        offs = _u64(d, 584)
        self.offsets = [_u32(d, offs + 5 * i) | ((d[offs + 5 * i + 4] & 1) << 32) for i in range(n)]
        st = _u64(d, 600)
        count = _u32(d, st)
        self.strings = []
        for i in range(count):
            o = st + _u32(d, st + 4 + 4 * i)
            self.strings.append(_utf16(d[o + 4:o + 4 + _u32(d, o)]))
        self.hosts_and_ports = d[_u64(d, 928):]

    def text(self, i: int) -> str:
        return self.strings[i] if i < len(self.strings) else ""

    def events(self):
        """(process index, class, operation, details, extra, whole record) of each event."""
        d, pv = self.d, self.pv
        for off in self.offsets:
            pidx, cls, op = _u32(d, off), _u32(d, off + 8), _u16(d, off + 12)
            depth, dsize, xoff = _u16(d, off + 40), _u32(d, off + 44), _u32(d, off + 48)
            dstart = off + 52 + depth * pv
            end = dstart + dsize
            extra = None
            if xoff:
                xsize = _u16(d, off + xoff)
                extra = d[off + xoff + 2:off + xoff + 2 + xsize]
                end = max(end, off + xoff + 2 + xsize)
            yield pidx, cls, op, d[dstart:dstart + dsize], extra, d[off:end]

    def processes(self):
        d, pv = self.d, self.pv
        base = _u64(d, 592)
        num = _u32(d, base)
        for i in range(num):
            p = base + _u32(d, base + 4 + 4 * num + 4 * i)
            idx = [_u32(d, p + 56 + 4 * k) for k in range(8)]
            nmod = _u32(d, p + 96 + pv)
            mods = []
            for m in range(min(nmod, 3)):
                mo = p + 100 + pv + m * (48 + 2 * pv)
                base_addr = _u64(d, mo + pv) if pv == 8 else _u32(d, mo + pv)
                mods.append(Module(base_address=base_addr, size=_u32(d, mo + 2 * pv),
                                   path=self.text(_u32(d, mo + 2 * pv + 4)), version="", company="",
                                   description="", timestamp=_u32(d, mo + 2 * pv + 20)))
            yield dict(process_index=_u32(d, p), pid=_u32(d, p + 4), parent_pid=_u32(d, p + 8),
                       parent_process_index=_u32(d, p + 12), authentication_id=_u64(d, p + 16),
                       session=_u32(d, p + 24), start_time=_u64(d, p + 32), end_time=_u64(d, p + 40),
                       virtualized=_u32(d, p + 48), is_64bit=_u32(d, p + 52) != 0,
                       integrity=self.text(idx[0]), user=self.text(idx[1]), process_name=self.text(idx[2]),
                       image_path=self.text(idx[3]), command_line=self.text(idx[4]),
                       company=self.text(idx[5]), version=self.text(idx[6]), description=self.text(idx[7]),
                       modules=mods)


def event_kind(cls: int, op: int, details: bytes) -> tuple:
    return (cls, op, details[:1] if cls == FILE_SYSTEM else b"")


def slim_log(log: RealLog, picked: list) -> bytes:
    """The picked events of a capture with the processes they name and its hosts and ports."""
    w = PmlWriter(is_64bit=log.is64, computer_name="SLIM")
    wanted = {p[0] for p in picked}
    for p in log.processes():
        if p["process_index"] in wanted:
            w.add_process(**p)
    for *_, record in picked:
        w.add_raw_event(record)
    img = w.build()
    # The hosts and ports tables run to the end of the file: take the capture's.
    data = bytearray(img.data)
    hosts = struct.unpack_from("<Q", data, 928)[0]
    return bytes(data[:hosts]) + log.hosts_and_ports


def main() -> None:
    out = Path(sys.argv[1])
    real = [Path(p) for p in sys.argv[2:]]
    (out / "open").mkdir(parents=True, exist_ok=True)
    (out / "event").mkdir(parents=True, exist_ok=True)

    def put(kind: str, data: bytes) -> None:
        (out / kind / hashlib.sha1(data).hexdigest()).write_bytes(data)

    for is64 in (True, False):
        events = synthetic_events(is64)
        families: dict[int, PmlWriter] = {}
        mixed = base_writer(is64)
        for i, (cls, op, details, extra) in enumerate(events):
            put("event", event_seed(cls, op, is64, details, extra, depth=i % 3))
            w = families.setdefault(cls, base_writer(is64))
            for target in (w, mixed):
                target.add_event(process_index=1 + i % 2, tid=100 + i, event_class=cls, operation=op,
                                 duration=i * 1000, timestamp=132000000000000000 + i * 10000000,
                                 result=(0, 0xC0000034, 0x103)[i % 3], stack=[0x7ff00010 + i] * (i % 3),
                                 details=details, extra=extra)
        for w in (*families.values(), mixed):
            put("open", bytes(w.build().data))

    for path in real:
        log = RealLog(path.read_bytes())
        seen: dict[tuple, int] = {}
        picked = []
        for ev in log.events():
            pidx, cls, op, details, extra, record = ev
            k = event_kind(cls, op, details)
            if seen.get(k, 0) >= 2:
                continue
            seen[k] = seen.get(k, 0) + 1
            picked.append(ev)
            put("event", event_seed(cls, op, log.is64, details, extra))
        for start in range(0, len(picked), 24):
            put("open", slim_log(log, picked[start:start + 24]))
    print(f"seeds: {len(list((out / 'open').iterdir()))} logs, {len(list((out / 'event').iterdir()))} events in {out}")


if __name__ == "__main__":
    main()
