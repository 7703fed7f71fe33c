"""A store of 100,000 messages: iterating it keeps Python's memory
(tracemalloc) and the process's RSS flat, and the GIL is released while the
library reads (another thread runs meanwhile)."""
import threading
import time
import tracemalloc

import pytest

import pstfilter
from conftest import build_store

MESSAGES = 100000


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    return build_store(tmp_path_factory.mktemp("large"), "large.pst", "--messages",
                       str(MESSAGES), "--body-bytes", "10")


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_iteration_memory_is_bounded(large_store):
    """The whole store iterated: the RSS stays flat; and over 20,000 items,
    as tracemalloc counts (it slows every allocation), Python's memory does."""
    traced = 20000
    with pstfilter.open(large_store) as store:
        it = iter(store)
        warm = 5000
        for _ in range(warm):
            next(it)
        rss_before = rss_kb()
        tracemalloc.start()
        try:
            base, _ = tracemalloc.get_traced_memory()
            subjects = 0
            for _, item in zip(range(traced), it):
                subjects += len(item.subject)
            current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        count = warm + traced + sum(1 for _ in it)
        rss_after = rss_kb()
        assert count == len(store) > 90000
    # A chunk of records in hand at most (256 dicts, about 0.4 MB), whatever
    # the store's size; the rest of the current chunk is still held.
    assert peak - base < 2 * 1024 * 1024, (base, peak)
    assert current - base < 1024 * 1024, (base, current)
    assert rss_after - rss_before < 16 * 1024, (rss_before, rss_after)


def test_gil_released_while_the_library_reads(large_store):
    """While one thread is inside one long call into the library (a whole
    listing, counted), this thread runs: its steps span most of the call.
    Held, the GIL would confine them to the moments before and after it."""
    spans = []
    for attempt in range(5):
        with pstfilter.open(large_store) as store:
            timing = {}
            def count():
                timing["start"] = time.monotonic()
                timing["items"] = len(store)
                timing["end"] = time.monotonic()
            worker = threading.Thread(target=count)
            stamps = []
            worker.start()
            while worker.is_alive():
                stamps.append(time.monotonic())
            worker.join()
        inside = [t for t in stamps if timing["start"] < t < timing["end"]]
        duration = timing["end"] - timing["start"]
        spans.append((inside[-1] - inside[0]) / duration if len(inside) > 1 else 0.0)
        assert timing["items"] > 90000
        if spans[-1] > 0.5:
            break
    assert max(spans) > 0.5, spans
