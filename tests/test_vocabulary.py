"""What the module tells about itself: fields() and event_classes() agree with
what projection and filters actually accept, and check_filter raises exactly
what filter_events raises, without scanning."""

import pyarrow as pa
import pytest

import _tavik_core
from tavik.arrow import to_arrow
from tavik.testing import PmlWriter

FIELDS = _tavik_core.fields()
OPERATORS = _tavik_core.operators()
# (spelling, canonical name) of every operator
SPELLINGS = [(spelling, op["name"]) for op in OPERATORS for spelling in op["spellings"]]


def value(field):
    return "2020-01-01 00:00:00" if field == "timestamp" else "1"


@pytest.fixture
def log(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, pid=4)
    for event_class in (1, 2, 3, 4, 5, 7):
        w.add_event(process_index=1, event_class=event_class, operation=0)
    return make_log(w)


@pytest.fixture
def reader(log):
    return _tavik_core.VeskoReaderCore(str(log))


@pytest.fixture
def empty_reader(make_log):
    return _tavik_core.VeskoReaderCore(str(make_log(PmlWriter())))


@pytest.mark.parametrize("field", FIELDS, ids=[f["name"] for f in FIELDS])
def test_every_name_of_a_field_projects_under_its_canonical_name(reader, field):
    for name in (field["name"], *field["aliases"], field["name"].upper()):
        keys = list(reader.read_events_batch([0], [name], 0)[0])
        assert keys == (["event_index"] if field["name"] == "event_index" else ["event_index", field["name"]])


@pytest.mark.parametrize("field", FIELDS, ids=[f["name"] for f in FIELDS])
def test_listed_operators_are_exactly_the_accepted_ones(reader, field):
    for spelling, name in SPELLINGS:
        for written in (spelling, spelling.upper().replace(" ", "_"), f" {spelling} "):
            leaf = [field["name"], written, value(field["name"])]
            if name in field["operators"]:
                reader.check_filter(leaf, 0)
            else:
                with pytest.raises(ValueError, match="not supported for|is not filterable"):
                    reader.check_filter(leaf, 0)
    assert field["filterable"] == bool(field["operators"])


def test_fields_take_the_operators_of_texts_or_of_values():
    takers = {"texts": [op["name"] for op in OPERATORS if op["texts"]],
              "values": [op["name"] for op in OPERATORS if op["values"]]}
    assert takers == {"texts": ["is", "is not", "begins with", "ends with", "contains", "excludes", "regex"],
                      "values": ["is", "is not", "less than", "more than", "<=", ">="]}
    for field in FIELDS:
        assert field["operators"] in ([], takers["texts"], takers["values"]), field["name"]


# What a record and an Arrow column hold for each value kind.
KIND_VALUES = {
    "integer": (int, pa.types.is_integer),
    "text": (str, lambda t: pa.types.is_dictionary(t) or pa.types.is_large_string(t)),
    "boolean": (bool, pa.types.is_boolean),
    "timestamp": (str, pa.types.is_timestamp),
    "duration": (str, pa.types.is_duration),
    "object": (dict, pa.types.is_large_string),
    "frames": (list, pa.types.is_large_list),
}


def test_every_field_holds_values_of_its_kind(log):
    table = to_arrow(str(log))
    record = _tavik_core.VeskoReaderCore(str(log)).read_events_batch([0], [f["name"] for f in FIELDS], 0)[0]
    for field in FIELDS:
        python_type, is_arrow_type = KIND_VALUES[field["kind"]]
        value = record[field["name"]]
        assert type(value) is python_type, (field["name"], value)
        assert is_arrow_type(table.schema.field(field["name"]).type), field["name"]


def test_event_classes_name_what_filters_and_projection_use(reader):
    classes = _tavik_core.event_classes()
    assert [number for number, _ in classes] == list(range(6))
    shown = {e["event_class"] for e in reader.read_events_batch(list(range(6)), ["event_class"], 0)}
    for number, name in classes[1:]:
        assert name in shown
        by_name = reader.filter_events(["event_class", "==", name], 0)
        assert by_name == reader.filter_events(["event_class", "==", number], 0) and len(by_name) == 1
    assert "7" in shown  # a class without a name shows its number


BAD_TREES = [
    ["nofield", "==", 1],
    ["pid", "~", 1],
    ["pid", "==", "four"],
    ["path", "regex", "("],
    ["stacktrace", "==", 1],
    {"AND": [["pid", "==", 4]]},
    {"NOT": None},
    ["timestamp", ">=", "not a time"],
]


@pytest.mark.parametrize("tree", BAD_TREES, ids=str)
def test_check_filter_raises_what_filter_events_raises(reader, tree):
    with pytest.raises(Exception) as scanned:
        reader.filter_events(tree, 0)
    with pytest.raises(type(scanned.value), match=None) as checked:
        reader.check_filter(tree, 0)
    assert str(checked.value) == str(scanned.value)


def test_check_filter_compiles_on_an_empty_log_and_is_silent_once_closed(empty_reader, reader):
    # filter_events answers an empty log without compiling; check_filter does compile.
    assert empty_reader.filter_events(["nofield", "==", 1], 0) == []
    with pytest.raises(ValueError, match="Unknown field: 'nofield'"):
        empty_reader.check_filter(["nofield", "==", 1], 0)
    reader.close()
    reader.check_filter(["pid", "==", 4], 0)
    with pytest.raises(ValueError):  # the tree's shape is still checked
        reader.check_filter({"AND": [["pid", "==", 4]]}, 0)


def test_check_filter_does_not_scan(reader):
    # A valid tree over any log returns nothing and leaves the reader usable.
    assert reader.check_filter({"OR": [["pid", "==", 4], ["path", "regex", "x"]]}, 0) is None
    assert reader.filter_events(["pid", "==", 4], 0) == list(range(6))
