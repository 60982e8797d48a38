"""Peak memory on a log whose event offsets all point at one event with a
65,535-frame stack: half a megabyte per event as a column, from a file of a
few hundred kilobytes. Streams (columns, datasets, rows) stay flat, and a
whole table costs about its own size. Each case runs in a fresh interpreter
with its address space capped, so a fault fails the test instead of
exhausting the machine."""

import pytest

from child import run_clean, under_asan
from tavik.testing.heavy_logs import write_shared_event_log

# The sanitizer reserves more address space than the cap, and its own
# bookkeeping would be counted as the reader's.
pytestmark = pytest.mark.skipif(under_asan(), reason="memory is not measured under the address sanitizer")

MEASURE = """
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import pyarrow, tavik
    from tavik.arrow import ALL_FIELDS
    from tavik.dataset import read_range
    log = tavik.open_log(sys.argv[1])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    {code}
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(grown >> 10, size >> 20)
"""


@pytest.fixture(scope="module")
def heavy_log(tmp_path_factory):
    """2,000 events of 512 KiB of frames each (1 GiB as a column) in a 0.5 MB file."""
    return write_shared_event_log(tmp_path_factory.mktemp("heavy") / "heavy.pml", 2000)


@pytest.mark.parametrize("code", [
    pytest.param("size = sum(b.nbytes for b in tavik.iter_arrow(log, ALL_FIELDS))", id="iter_arrow"),
    pytest.param("size = sum(b.nbytes for b in read_range(log, ['stacktrace'], None, 0, 0, log.event_count))",
                 id="dataset-range"),
    pytest.param("size = sum(8 * len(e['stacktrace']) for b in tavik.iter_event_batches(log, ['stacktrace'], "
                 "None, 0, limit=800) for e in b)", id="event-dicts"),
])
def test_streams_stay_flat_whatever_the_events_hold(heavy_log, code):
    grown, size = map(int, run_clean(MEASURE.format(code=code), heavy_log, timeout=300).split())
    assert size > 300  # MiB that went through the stream
    assert grown < 400, f"peak memory grew by {grown} MiB"


def test_a_whole_table_costs_about_its_size(tmp_path):
    # 1,025 stacks are 2**26 frames and a little more: a buffer that grows by
    # doubling would hold two copies of it for a moment.
    log = write_shared_event_log(tmp_path / "heavy.pml", 1025)
    grown, size = map(int, run_clean(MEASURE.format(code="size = tavik.to_arrow(log, ['stacktrace']).nbytes"),
                                     log, timeout=300).split())
    assert size >= 512
    assert grown < size * 1.2, f"peak memory grew by {grown} MiB for a table of {size} MiB"
