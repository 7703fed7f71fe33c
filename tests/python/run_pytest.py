"""Runs one pytest file for ctest: exit 77 (skipped) when pytest or the
module cannot be imported or pytest collects no test (its exit 5)."""
import sys

try:
    import pytest
except ImportError:
    print("python3-pytest is not installed: skipped")
    sys.exit(77)
try:
    import pstfilter  # noqa: F401
except ImportError as e:
    print("the pstfilter module cannot be imported (%s): skipped" % e)
    sys.exit(77)

code = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
sys.exit(77 if code == pytest.ExitCode.NO_TESTS_COLLECTED else int(code))
