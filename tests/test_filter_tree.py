"""filter_events: the Python filter tree, its structural errors, leaf value
typing, the depth limit (also through the package's calls), and the answers
of a closed reader or empty log."""

import pytest

import _tavik_core
import tavik
from tavik.testing import DEFAULT_TIMESTAMP, PmlWriter

N_EVENTS = 6


@pytest.fixture
def reader(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, pid=4)
    w.add_process(process_index=2, pid=100)
    for i in range(N_EVENTS):
        w.add_event(process_index=1 + i % 2, tid=10 + i, event_class=2, operation=0)
    return _tavik_core.VeskoReaderCore(str(make_log(w)))


PID4 = ["pid", "==", 4]
TID12 = ["tid", "==", 12]


@pytest.mark.parametrize(
    "tree, message",
    [
        ({"AND": (PID4, TID12)}, "'AND' value must be a list"),
        ({"or": {"NOT": PID4}}, "'OR' value must be a list"),
        ({"AND": [PID4]}, "'AND' requires at least 2 children"),
        ({"Or": []}, "'OR' requires at least 2 children"),
        ({"XOR": [PID4, TID12]}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
        ({"and": [PID4, TID12], "or": [PID4, TID12]}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
        ({}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
        ({"NOT": [PID4]}, "Leaf rule must be [field, op, value] (3 elements), got 1"),
        (["pid", "==", 4, 5], "Leaf rule must be [field, op, value] (3 elements), got 4"),
        ((), "Leaf rule must be [field, op, value] (3 elements), got 0"),
        ({"AND": [PID4, None]}, "Unexpected None in filter tree node"),
        ({"NOT": None}, "Unexpected None in filter tree node"),
        ({"OR": [PID4, 7]}, "Filter element must be a dict, list, or tuple"),
        ("pid == 4", "Filter element must be a dict, list, or tuple"),
        # The key is str() of whatever the caller used.
        ({1: [PID4, TID12]}, "Unknown filter key: '1'. Expected 'AND', 'OR', or 'NOT'"),
    ],
)
def test_structural_errors(reader, tree, message):
    with pytest.raises(_tavik_core.FilterError) as e:
        reader.filter_events(tree, 0)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "tree, expected",
    [
        (("pid", "==", 4), [0, 2, 4]),
        ({"and": [PID4, ("tid", ">=", 12)]}, [2, 4]),
        ({"Or": [PID4, TID12]}, [0, 2, 4]),
        ({"nOt": PID4}, [1, 3, 5]),
        ({"OR": [TID12, ["tid", "==", 13], ["tid", "==", 15]]}, [2, 3, 5]),
        ([b"pid", b"==", b"100"], [1, 3, 5]),
    ],
)
def test_accepted_shapes(reader, tree, expected):
    assert reader.filter_events(tree, 0) == expected

SECOND = 10_000_000


def test_list_and_tuple_subclasses_are_accepted(reader):
    class L(list):
        pass

    class T(tuple):
        pass

    class D(dict):
        pass

    assert reader.filter_events(D(AND=L([T(PID4), L(TID12)])), 0) == [2]


def test_null_tree_returns_every_index(reader):
    assert reader.filter_events(None, 0) == list(range(N_EVENTS))
    assert reader.filter_events(filter_tree=None, tz_offset_seconds=0, num_threads=4) == list(range(N_EVENTS))


def test_structural_error_reported_before_field_error(reader):
    with pytest.raises(ValueError, match="requires at least 2 children"):
        reader.filter_events({"OR": [["no_such_field", "==", 1], {"AND": [PID4]}]}, 0)


def test_field_error_of_first_leaf_in_document_order(reader):
    with pytest.raises(ValueError, match="Unknown field: 'first'"):
        reader.filter_events({"AND": [{"NOT": ["first", "==", 1]}, ["second", "==", 1]]}, 0)


def nested_not(levels):
    """`levels` levels in all: levels - 1 NOT nodes around a leaf."""
    tree = list(PID4)
    for _ in range(levels - 1):
        tree = {"NOT": tree}
    return tree


def test_trees_up_to_1000_levels_are_accepted(reader):
    assert reader.filter_events(nested_not(1000), 0) == [1, 3, 5]  # 999 NOTs
    assert reader.filter_events(nested_not(999), 0) == [0, 2, 4]


def nested_and(levels):
    """`levels` levels in all: levels - 1 AND nodes, each around the one below and a leaf."""
    tree = list(PID4)
    for _ in range(levels - 1):
        tree = {"AND": [tree, ["tid", ">=", 0]]}
    return tree


def _count(reader, tree):
    return tavik.count_events(reader, tree)


def _iterated(reader, tree):
    return [e["event_index"] for e in tavik.iter_events(reader, [], tree)]


def _arrow(reader, tree):
    return tavik.to_arrow(reader, ["pid"], tree).column("event_index").to_pylist()


PACKAGE_CALLS = [pytest.param(f, id=f.__name__.strip("_")) for f in (_count, _iterated, _arrow)]


@pytest.mark.parametrize("nest", [nested_not, nested_and])
@pytest.mark.parametrize("call", PACKAGE_CALLS)
def test_package_calls_take_trees_as_deep_as_the_module(reader, call, nest):
    # Zones of times are rewritten in Python before the module sees a tree:
    # that walk must not run out of stack where the module does not.
    expected = reader.filter_events(nest(1000), 0)
    assert call(reader, nest(1000)) == (len(expected) if call is _count else expected)


def test_windows_join_the_children_of_an_and_root(reader):
    tree = nested_and(1000)
    assert tavik.count_events(reader, tree, window=4) == len(reader.filter_events(tree, 0))


@pytest.mark.parametrize("levels", [1001, 100000])
@pytest.mark.parametrize("call", [pytest.param(lambda r, t: r.filter_events(t, 0), id="filter_events"),
                                  *PACKAGE_CALLS])
def test_deeper_trees_are_refused(reader, call, levels):
    with pytest.raises(_tavik_core.FilterError) as e:
        call(reader, nested_not(levels))
    assert str(e.value) == "Filter tree nested too deeply (more than 1000 levels)"


def test_a_tree_that_contains_itself_is_refused_as_too_deep(reader):
    tree = {"NOT": None}
    tree["NOT"] = tree
    with pytest.raises(_tavik_core.FilterError, match="nested too deeply"):
        tavik.count_events(reader, tree)


def test_depth_counts_and_or_levels_too(reader):
    with pytest.raises(_tavik_core.FilterError, match="nested too deeply"):
        reader.filter_events(nested_and(1001), 0)


# Leaf values: how each Python type arrives is visible in the value text
# that refusal messages quote, and in how comparisons convert it.
@pytest.mark.parametrize(
    "value, message",
    [
        (True, "Invalid timestamp: 'True'"),
        (-7, "Invalid timestamp: '-7'"),
        (1e20, "Invalid timestamp: '100000000000000000000.000000'"),
        ("7", "Invalid timestamp: '7'"),
    ],
)
def test_leaf_value_text(reader, value, message):
    with pytest.raises(ValueError) as e:
        reader.filter_events(["timestamp", ">=", value], 0)
    assert str(e.value) == message


def test_a_number_for_a_time_is_its_filetime(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    for k in range(4):
        w.add_event(process_index=1, timestamp=DEFAULT_TIMESTAMP + k * SECOND)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    ft = DEFAULT_TIMESTAMP + SECOND
    [event] = r.read_events_batch([1], ["timestamp"], 3600)
    for relation, expected in [("is", [1]), ("is not", [0, 2, 3]), ("less than", [0]), ("more than", [2, 3]),
                               ("<=", [0, 1]), (">=", [1, 2, 3])]:
        assert r.filter_events(["timestamp", relation, ft], 3600) == expected, relation
        assert r.filter_events(["timestamp", relation, event["timestamp"]], 3600) == expected, relation
        assert r.filter_events({"AND": [["timestamp", relation, ft], ["event_index", relation, 1]]}, 0) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (4, [0, 2, 4]),
        (4.9, [0, 2, 4]),  # numbers are truncated toward zero
        ("4", [0, 2, 4]),
        ("0x64", [1, 3, 5]),
    ],
)
def test_leaf_value_typing_for_integers(reader, value, expected):
    assert reader.filter_events(["pid", "==", value], 0) == expected


def test_bool_value_of_integer_field_is_its_text(reader):
    with pytest.raises(ValueError) as e:
        reader.filter_events(["pid", "==", True], 0)
    assert str(e.value) == "Invalid integer for 'pid': 'True'"


def test_large_int_values_keep_all_64_bits(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, authentication_id=(1 << 63) - 1)
    w.add_process(process_index=2, authentication_id=(1 << 63) - 2)
    w.add_event(process_index=1)
    w.add_event(process_index=2)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    assert r.filter_events(["authentication_id", "==", (1 << 63) - 1], 0) == [0]
    assert r.filter_events(["authentication_id", "==", (1 << 63) - 2], 0) == [1]


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("pid", None, "Invalid value for 'pid': None (a value is a text, a number or a flag)"),
        ("pid", [1], "Invalid value for 'pid': [1] (a value is a text, a number or a flag)"),
        ("pid", {"a": 1}, "Invalid value for 'pid': {'a': 1} (a value is a text, a number or a flag)"),
        ("pid", 1 << 63, "Invalid integer for 'pid': 9223372036854775808 (outside the signed 64-bit range)"),
        ("pid", -(1 << 63) - 1, "Invalid integer for 'pid': -9223372036854775809 (outside the signed 64-bit range)"),
        ("pid", ["x" * 200], "Invalid value for 'pid': ['" + "x" * 77 + "\u2026 (a value is a text, a number or a flag)"),
    ],
)
def test_unconvertible_leaf_values_are_filter_errors_naming_the_value(reader, field, value, message):
    for check in (reader.filter_events, reader.check_filter):
        with pytest.raises(_tavik_core.FilterError) as e:
            check([field, "==", value], 0)
        assert str(e.value) == message


@pytest.mark.parametrize(
    "field, op, message",
    [
        (1, "==", "Invalid filter field: 1 (not a text)"),
        ("pid", None, "Invalid filter operator: None (not a text)"),
        # A lone surrogate is kept as its escape: a name no field or operator has.
        ("p\udc80id", "==", "Unknown field: 'p\\udc80id'"),
        ("pid", "=\udc80", "Unknown operator: '=\\udc80'"),
    ],
)
def test_field_and_operator_must_be_text(reader, field, op, message):
    with pytest.raises(_tavik_core.FilterError) as e:
        reader.filter_events([field, op, 4], 0)
    assert str(e.value) == message


def test_a_lone_surrogate_in_a_key_is_an_unknown_key(reader):
    with pytest.raises(_tavik_core.FilterError) as e:
        reader.filter_events({"n\udc80t": PID4}, 0)
    assert str(e.value) == "Unknown filter key: 'n\\udc80t'. Expected 'AND', 'OR', or 'NOT'"


def test_arguments_by_keyword_and_type_checks(reader):
    assert reader.filter_events(filter_tree=PID4, tz_offset_seconds=0, num_threads=1) == [0, 2, 4]
    with pytest.raises(TypeError):
        reader.filter_events(PID4, 0.5)
    with pytest.raises(TypeError):
        reader.filter_events(PID4)


def test_closed_reader_parses_but_does_not_compile(reader):
    reader.close()
    assert reader.filter_events(None, 0) == []
    assert reader.filter_events(["no_such_field", "==", 1], 0) == []
    with pytest.raises(ValueError, match="requires at least 2 children"):
        reader.filter_events({"AND": [PID4]}, 0)


def test_empty_log(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    assert r.filter_events(None, 0) == []
    assert r.filter_events(["no_such_field", "==", 1], 0) == []
    with pytest.raises(ValueError, match="Unexpected None"):
        r.filter_events({"NOT": None}, 0)
