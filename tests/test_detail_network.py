"""The "detail" object of Network and Profiling events."""

import pytest

import _tavik_core
from tavik.testing import EVENT_CLASS_NETWORK, EVENT_CLASS_PROFILING, PmlWriter
from tavik.testing.details_network import (
    OP_ACCEPT,
    OP_CONNECT,
    OP_DISCONNECT,
    OP_PROFILING_DEBUG_OUTPUT,
    OP_PROFILING_PROCESS,
    OP_PROFILING_THREAD,
    OP_RECEIVE,
    OP_SEND,
    key_value_list,
    network,
    profiling,
)


def details(make_log, events):
    w = PmlWriter()
    w.add_process(process_index=1)
    for event in events:
        w.add_event(**event)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    return [e["detail"] for e in r.read_events_batch(list(range(r.event_count)), ["detail"], 0)]


def net_detail(make_log, block, operation=OP_SEND):
    """Detail of one Network event as (key, value) pairs in their order."""
    [d] = details(make_log, [dict(event_class=EVENT_CLASS_NETWORK, operation=operation, details=block)])
    return list(d.items()) if isinstance(d, dict) else d


# -- network ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "size, expected",
    [(7, []), (8, [("Length", 1460)]), (44, [("Length", 1460)]), (45, [("Length", 1460)])],
)
def test_network_short_blocks(make_log, size, expected):
    block = network(length=1460, pairs=[("mss", "1460")])[:size]
    assert net_detail(make_log, block) == expected


def test_network_pairs_in_list_order(make_log):
    block = network(length=512, pairs=[("mss", "1460"), ("sackopt", "1"), ("tsopt", "0")])
    assert net_detail(make_log, block) == [("Length", 512), ("mss", 1460), ("sackopt", 1), ("tsopt", 0)]


HIDDEN_ON_CONNECT = [("mss", "1460"), ("sndwinscale", "8"), ("seqnum", "0"), ("connid", "3"), ("SeqNum", "1")]


@pytest.mark.parametrize(
    "operation, expected_keys",
    [
        (OP_SEND, ["Length", "mss", "sndwinscale", "seqnum", "connid", "SeqNum"]),
        (OP_RECEIVE, ["Length", "mss", "sndwinscale", "seqnum", "connid", "SeqNum"]),
        (OP_CONNECT, ["Length", "mss", "SeqNum"]),
        (OP_ACCEPT, ["Length", "mss", "SeqNum"]),
        (OP_DISCONNECT, ["Length", "mss", "sndwinscale", "seqnum", "connid", "SeqNum"]),
    ],
    ids=["send", "receive", "connect", "accept", "disconnect"],
)
def test_connection_keys_hidden_for_connect_and_accept(make_log, operation, expected_keys):
    got = net_detail(make_log, network(pairs=HIDDEN_ON_CONNECT), operation)
    assert [k for k, _ in got] == expected_keys


@pytest.mark.parametrize(
    "value, expected",
    [
        ("0", 0),
        ("007", 7),
        ("18446744073709551615", 2**64 - 1),
        ("99999999999999999999", 2**64 - 1),  # saturates at the largest 64-bit value
        ("12ms", "12ms"),
        ("-1", "-1"),
        ("+1", "+1"),
        (" 1", " 1"),
        ("1.5", "1.5"),
        ("", ""),
        ("\u0661", "\u0661"),  # not an ASCII digit
        ('say "hi"\\\t\x01\u00e9', 'say "hi"\\\t\x01\u00e9'),  # escaped in the JSON text
    ],
    ids=["zero", "leading-zeros", "max", "overflow", "suffix", "negative", "plus", "space", "fraction", "empty",
         "arabic-digit", "escaped"],
)
def test_network_value_forms(make_log, value, expected):
    got = net_detail(make_log, network(pairs=[("k", value)]))
    assert got == [("Length", 0), ("k", expected)]
    assert type(got[1][1]) is type(expected)


def test_network_keys_are_escaped_in_the_json_text(make_log):
    got = net_detail(make_log, network(pairs=[('a"b\\c', "x"), ("tab\there", "1")]))
    assert got == [("Length", 0), ('a"b\\c', "x"), ("tab\there", 1)]


@pytest.mark.parametrize(
    "tail, expected",
    [
        # A last value without its NUL still counts.
        ("mss\0".encode("utf-16-le") + "1460".encode("utf-16-le"), [("mss", 1460)]),
        # A value cut inside a unit: the whole units before it.
        ("mss\0".encode("utf-16-le") + "14".encode("utf-16-le") + b"6", [("mss", 14)]),
        # A key with nothing after it adds nothing.
        ("a\0".encode("utf-16-le") + "1\0".encode("utf-16-le") + "b\0".encode("utf-16-le"), [("a", 1)]),
        ("a\0".encode("utf-16-le") + "1\0".encode("utf-16-le") + "b\0".encode("utf-16-le") + b"\x00", [("a", 1)]),
        ("a\0".encode("utf-16-le") + "1\0".encode("utf-16-le") + "bc".encode("utf-16-le"), [("a", 1)]),
        # An empty key ends the list.
        (key_value_list([("a", "1")]) + key_value_list([("b", "2")]), [("a", 1)]),
        (b"\x00\x00" + key_value_list([("b", "2")]), []),
        # A single trailing byte is no list.
        (b"a", []),
        # An empty value is kept as text.
        (key_value_list([("a", "")]), [("a", "")]),
    ],
    ids=["unterminated-value", "odd-byte-value", "key-without-value", "key-then-1-byte", "unterminated-key",
         "stops-at-empty-key", "starts-empty", "1-byte", "empty-value"],
)
def test_network_key_value_list_ends(make_log, tail, expected):
    assert net_detail(make_log, network(pairs=tail)) == [("Length", 0), *expected]


def test_network_detail_does_not_depend_on_the_endpoints(make_log):
    v4 = network("10.0.0.5", 1, "10.0.0.9", 2, tcp=False, length=7, pairs=[("k", "v")])
    v6 = network("::1", 3, "fe80::2", 4, tcp=True, length=7, pairs=[("k", "v")])
    assert net_detail(make_log, v4) == net_detail(make_log, v6) == [("Length", 7), ("k", "v")]


# -- profiling --------------------------------------------------------------------------


@pytest.mark.parametrize("operation", [OP_PROFILING_THREAD, OP_PROFILING_PROCESS, OP_PROFILING_DEBUG_OUTPUT, 9])
def test_profiling_members_in_order(make_log, operation):
    block = profiling(user_ticks=10**7, kernel_ticks=15625000, working_set=4096, private_bytes=2**64 - 1)
    [d] = details(make_log, [dict(event_class=EVENT_CLASS_PROFILING, operation=operation, details=block)])
    assert list(d.items()) == [
        ("User Time", "1.0000000 seconds"),
        ("Kernel Time", "1.5625000 seconds"),
        ("Private Bytes", "18446744073709551615"),
        ("Working Set", "4096"),
    ]


@pytest.mark.parametrize("size, members", [(31, 0), (32, 4), (40, 4)])
def test_profiling_block_needs_32_bytes(make_log, size, members):
    block = (profiling(user_ticks=1) + bytes(8))[:size]
    [d] = details(make_log, [dict(event_class=EVENT_CLASS_PROFILING, operation=0, details=block)])
    assert len(d) == members
