"""Shared fixtures of the Python module's tests: the sample stores (skipped
when ../shared/samples is absent), the command-line tool to compare with,
and stores written by pststore."""
import json
import os
import subprocess
from datetime import datetime

import pytest

BUILD = os.environ.get("PST_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SAMPLES = os.environ.get("PST_SAMPLES_DIR",
                         os.path.join(os.path.dirname(__file__), "../../../shared/samples"))
CLI = os.path.join(BUILD, "pstfilter")
PSTSTORE = os.path.join(BUILD, "pststore")

# The passwords the samples' README gives.
PASSWORDS = {
    "ansi-294-messages-password.pst": "pass12345",
    "ansi-empty-password.pst": "test",
    "unicode-empty-password.pst": "test",
    "unicode-18-messages-password-unknown.pst": "Password1",
    "unicode-noencoding-password.pst": "quickquick",
    "unicode-cyclic-password.pst": "quickquick",
}


def sample_names():
    if not os.path.isdir(SAMPLES):
        return []
    return sorted(n for n in os.listdir(SAMPLES) if n.endswith((".pst", ".ost")))


def sample(name):
    path = os.path.join(SAMPLES, name)
    if not os.path.exists(path):
        pytest.skip("no sample stores at %s" % SAMPLES)
    return path


def run_cli(*args, password=None, tmp=None):
    """The tool's exit code, stdout (bytes) and stderr (text); a password
    goes in through a file."""
    argv = [CLI] + list(args)
    if password is not None:
        pw = os.path.join(tmp, "pw.txt")
        with open(pw, "w") as f:
            f.write(password + "\n")
        argv[2:2] = ["--password-file", pw]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def iso(value):
    """A record's time as the JSON lines print it."""
    if not isinstance(value, datetime):
        return value
    text = value.strftime("%Y-%m-%dT%H:%M:%S")
    if value.microsecond:
        text += ".%03d" % (value.microsecond // 1000)
    return text + "Z"


def as_jsonl(record):
    return {k: iso(v) for k, v in record.items()}


def cli_listing(path, password=None, tmp=None):
    code, out, err = run_cli("list", "--format", "jsonl", path, password=password, tmp=tmp)
    return code, [json.loads(line) for line in out.splitlines()], err


def build_store(tmp_path, name, *args):
    path = os.path.join(str(tmp_path), name)
    subprocess.run([PSTSTORE, "synth", *args, path], check=True, stdout=subprocess.DEVNULL)
    return path


@pytest.fixture
def small_store(tmp_path):
    """A store of 40 messages in 3 folders."""
    return build_store(tmp_path, "small.pst", "--folders", "3", "--messages", "40",
                       "--attachments-per-message", "1")
