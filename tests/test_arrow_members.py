"""Detail member columns (`detail_members` of to_arrow and iter_arrow) against the "map" form of the detail."""

import struct

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import tavik
from conftest import real_captures
from tavik.testing import EVENT_CLASS_REGISTRY, PmlWriter, write_log
from tavik.testing import details_fs as fs
from tavik.testing import details_registry as reg
from tavik.testing.details_common import info_and_text
from tavik.testing.filter_logs import write_mix_log

KEYS = ["Disposition", "Desired Access", "Length", "PID", "Options", "No Such Member"]


def _as_map(log):
    return tavik.to_arrow(log, ["operation", "detail"], detail="map")


def _member(table, key):
    return table.column(f"detail.{key}").cast(pa.string())


@pytest.fixture(scope="module")
def mix(tmp_path_factory):
    return write_mix_log(tmp_path_factory.mktemp("members") / "mix.pml", 500)


def test_member_columns_hold_the_map_values(mix):
    table = tavik.to_arrow(mix, ["operation"], detail_members=KEYS)
    assert table.column_names == ["event_index", "operation", *(f"detail.{k}" for k in KEYS)]
    assert all(table.schema.field(f"detail.{k}").type == pa.dictionary(pa.int32(), pa.string()) for k in KEYS)
    whole = _as_map(mix)
    for key in KEYS:
        assert _member(table, key).equals(pc.map_lookup(whole.column("detail"), key, "first")), key
    assert _member(table, "No Such Member").null_count == table.num_rows
    assert _member(table, "Options").to_pylist().count("") > 0  # an empty value is a value, not a null


def test_a_mapping_keeps_members_only_for_its_operations(mix):
    wanted = {"Length": ["ReadFile", "TCP Send"], "Disposition": None, "Desired Access": []}
    table = tavik.to_arrow(mix, ["operation"], detail_members=wanted)
    whole = _as_map(mix)
    operations = table.column("operation").cast(pa.string())
    length = pc.map_lookup(whole.column("detail"), "Length", "first")
    kept = pc.is_in(operations, value_set=pa.array(wanted["Length"]))
    assert _member(table, "Length").equals(pc.if_else(kept, length, pa.scalar(None, pa.string())))
    assert _member(table, "Disposition").equals(pc.map_lookup(whole.column("detail"), "Disposition", "first"))
    assert _member(table, "Desired Access").null_count == table.num_rows


def test_batches_threads_and_selections_agree(mix):
    whole = tavik.to_arrow(mix, ["operation"], detail_members=KEYS, num_threads=1)
    batches = list(tavik.iter_arrow(mix, ["operation"], batch_size=37, num_threads=2, detail_members=KEYS))
    assert pa.Table.from_batches(batches).cast(whole.schema).to_pydict() == whole.to_pydict()
    picked = tavik.to_arrow(mix, ["operation"], indices=[7, 2, 499], detail_members="Disposition")
    assert picked.column_names == ["event_index", "operation", "detail.Disposition"]
    expected = [whole.column("detail.Disposition")[i].as_py() for i in (7, 2, 499)]
    assert picked.column("detail.Disposition").to_pylist() == expected


@pytest.mark.parametrize("capture", real_captures())
def test_real_capture_members_match_the_map(capture):
    whole = _as_map(capture)
    keys = sorted({key for pairs in whole.column("detail").to_pylist() for key, _ in pairs})
    table = tavik.to_arrow(capture, ["operation"], detail_members=keys)
    for key in keys:
        assert _member(table, key).equals(pc.map_lookup(whole.column("detail"), key, "first")), key


# Events whose decoders skip the work of members a column does not ask for
# (the texts of masks and flags, value data, directory listings).
_FS = 3
_SKIPPING = [
    (_FS, 20, fs.fs_detail(tail=fs.create_file_tail(0x120089)), struct.pack("<I", 1)),  # CreateFile, opened
    (_FS, 20, fs.fs_detail(tail=fs.create_file_tail(0x80, fs.sid_bytes(5, 18))), struct.pack("<I", 2)),
    (_FS, 32, fs.fs_detail(sub_op=1, io=fs.query_directory_io(True, 12), path="C:\\d",
                           tail=info_and_text("*", ascii=True)), fs.dir_listing(12, ["a.txt", "b.txt"])),
    (EVENT_CLASS_REGISTRY, reg.OP_REG_SET_VALUE, reg.set_value("HKCU\\Software\\x", 1, "on\0".encode("utf-16-le")),
     None),
    (EVENT_CLASS_REGISTRY, reg.OP_REG_CREATE_KEY, reg.create_key("HKCU\\Software\\x", 0x2000000),
     reg.open_result(0x20019, 2)),
]


@pytest.fixture(scope="module")
def skipping(tmp_path_factory):
    w = PmlWriter(is_64bit=True)
    w.add_process(process_index=1)
    for event_class, operation, details, extra in _SKIPPING:
        w.add_event(process_index=1, event_class=event_class, operation=operation, details=details, extra=extra)
    return write_log(tmp_path_factory.mktemp("skipping") / "skipping.pml", w)


@pytest.mark.parametrize("with_detail", [False, True], ids=["members alone", "with the whole detail"])
def test_a_member_read_alone_is_what_the_whole_detail_holds(skipping, with_detail):
    whole = _as_map(skipping).column("detail").to_pylist()
    keys = sorted({key for pairs in whole for key, _ in pairs})
    assert {"Desired Access", "Impersonating", "OpenResult", "2", "Data", "Granted Access"} <= set(keys)
    fields = ["operation", "detail"] if with_detail else ["operation"]
    table = tavik.to_arrow(skipping, fields, detail_members=keys)
    for key in keys:
        expected = [dict(pairs).get(key) for pairs in whole]
        assert _member(table, key).to_pylist() == expected, key
