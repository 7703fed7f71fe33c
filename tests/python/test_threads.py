"""Threads: each thread with its own store, and threads sharing one store
(its extractions take turns, its iterations each have a session of their
own), give what one thread gives; one iterator advanced by two threads at
once is refused."""
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import pstfilter
from conftest import PASSWORDS, build_store, sample


def serial(path, password=None):
    with pstfilter.open(path, password=password) as store:
        items = list(store)
        return [i.to_dict() for i in items], {i.key: i.to_bytes() for i in items[:20]}


def test_each_thread_its_own_store(small_store):
    stores = [small_store, sample("unicode-12-folders.pst"), sample("ansi-294-messages-password.pst")]
    passwords = [None, None, PASSWORDS["ansi-294-messages-password.pst"]]
    expected = [serial(p, pw) for p, pw in zip(stores, passwords)]
    with ThreadPoolExecutor(6) as pool:
        got = list(pool.map(lambda k: serial(stores[k % 3], passwords[k % 3]), range(12)))
    for k, result in enumerate(got):
        assert result == expected[k % 3]


def test_threads_sharing_one_store(small_store):
    records, files = serial(small_store)
    with pstfilter.open(small_store) as store:
        items = [i for i in store if i.key in files]
        def extract(k):
            return {i.key: i.to_bytes() for i in items[k::4]}
        def iterate(_):
            return [i.to_dict() for i in store]
        with ThreadPoolExecutor(8) as pool:
            parts = list(pool.map(extract, range(4)))
            listings = list(pool.map(iterate, range(4)))
    merged = {}
    for part in parts:
        merged.update(part)
    assert merged == files
    assert all(listing == records for listing in listings)


def test_one_iterator_two_threads_refused(tmp_path):
    """Two threads call next() on one iterator at once: one of them is
    refused (tried a few times, as the threads must overlap)."""
    big = build_store(tmp_path, "big.pst", "--messages", "20000", "--body-bytes", "10")
    with pstfilter.open(big) as store:
        for attempt in range(5):
            it = store.items(chunk=100000)  # one long first step
            errors, started = [], threading.Event()
            def step():
                started.set()
                try:
                    next(it)
                except ValueError as e:
                    errors.append(str(e))
            other = threading.Thread(target=step)
            other.start()
            started.wait()
            time.sleep(0.01)
            step()
            other.join()
            assert len(errors) <= 1
            if errors:
                break
        assert errors == ["generator already executing"]
        assert sum(1 for _ in it) == len(store) - 1


def test_export_beside_threads_that_open_and_read(small_store, tmp_path):
    """export forks its workers while other threads load sessions and read:
    no worker inherits a lock it cannot take (the export would hang)."""
    records, files = serial(small_store)
    stop = threading.Event()
    def churn():
        rounds = 0
        while not stop.is_set() or rounds == 0:
            with pstfilter.open(small_store) as other:
                assert [i.to_dict() for i in other] == records
            rounds += 1
        return rounds
    with pstfilter.open(small_store) as store, ThreadPoolExecutor(3) as pool:
        churning = [pool.submit(churn) for _ in range(3)]
        summaries = [store.export(str(tmp_path / ("out%d" % k)), jobs=2) for k in range(4)]
        stop.set()
        assert all(f.result() > 0 for f in churning)
    assert all(s["written"] == s["listed"] == len(records) for s in summaries)


def test_a_daemon_thread_using_the_module_lets_the_interpreter_end(small_store):
    """The interpreter ends while a daemon thread is inside the module: exit
    0, not std::terminate's abort (rc 134)."""
    script = (
        "import sys, threading, time, pstfilter\n"
        "store = pstfilter.open(sys.argv[1])\n"
        "def work():\n"
        "    while True:\n"
        "        for item in store:\n"
        "            item.to_bytes()\n"
        "threading.Thread(target=work, daemon=True).start()\n"
        "time.sleep(0.3)\n")
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", script, small_store], stderr=subprocess.PIPE,
                             timeout=60)
        assert run.returncode == 0, run.stderr.decode()


def test_export_while_other_threads_use_the_module(small_store, tmp_path):
    """export() while four threads convert items to .eml (GLib's locks taken
    and let go all the time): every run returns, with every item written.
    A worker forked from this interpreter once kept such a lock held for
    ever, and export never returned."""
    script = (
        "import sys, threading, pstfilter\n"
        "store = pstfilter.open(sys.argv[1])\n"
        "def convert():\n"
        "    while True:\n"
        "        for item in store:\n"
        "            item.to_bytes('eml')\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=convert, daemon=True).start()\n"
        "for run in range(30):\n"
        "    summary = store.export('%s/%d' % (sys.argv[2], run), format='eml', jobs=4)\n"
        "    assert summary['written'] == summary['listed'] == len(store), summary\n")
    run = subprocess.run([sys.executable, "-c", script, small_store, str(tmp_path)],
                         stderr=subprocess.PIPE, timeout=240)
    assert run.returncode == 0, run.stderr.decode()


def test_export_workers_end_with_their_interpreter(small_store, tmp_path):
    """The interpreter killed during an export: its workers end too."""
    big = build_store(tmp_path, "big.pst", "--messages", "20000")
    script = ("import sys, pstfilter\n"
              "pstfilter.open(sys.argv[1]).export(sys.argv[2], jobs=2)\n")
    parent = subprocess.Popen([sys.executable, "-c", script, big, str(tmp_path / "out")])
    workers = []
    deadline = time.time() + 30
    while not workers and time.time() < deadline:
        time.sleep(0.05)
        try:
            with open("/proc/%d/task/%d/children" % (parent.pid, parent.pid)) as f:
                workers = [int(p) for p in f.read().split()]
        except OSError:
            break
    assert workers
    parent.kill()
    parent.wait()

    def running(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False
    deadline = time.time() + 10
    while time.time() < deadline and any(running(w) for w in workers):
        time.sleep(0.05)
    assert [w for w in workers if running(w)] == []
