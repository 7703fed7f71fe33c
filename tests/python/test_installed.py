"""After `cmake --install` into a fresh prefix, `import pstfilter` works
from there, with no variable set: the module finds the installed filter
library relative to itself and lists a store."""
import os
import re
import subprocess
import sys

from conftest import BUILD, build_store


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:[A-Z]+=(.*)" % name, line)
            if m:
                return m.group(1)
    return None


def test_import_after_cmake_install(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    site = prefix / cache_value("PST_PYTHON_INSTALL_DIR")
    assert (site / "pstfilter" / "__init__.pyi").exists()
    store = build_store(tmp_path, "store.pst", "--folders", "2", "--messages", "9")
    env = {k: v for k, v in os.environ.items() if k not in ("PSTFILTER_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    script = ("import pstfilter, sys\n"
              "print(pstfilter.__file__)\n"
              "print(pstfilter.filter_library())\n"
              "print(len(pstfilter.open(sys.argv[1])))\n")
    out = subprocess.run([sys.executable, "-c", script, store], env=env, cwd=str(tmp_path),
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
    assert out[0].startswith(str(site))
    assert os.path.realpath(out[1]).startswith(str(prefix)), out
    assert out[2] == "9"
