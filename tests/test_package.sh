#!/usr/bin/env bash
# The Debian package made by scripts/package:
#   - its control fields, and Depends names the package of every shared
#     library that its programs and libraries need (other than its own), so
#     that it installs on a machine without our build dependencies;
#   - its files: libraries with SONAME link, tools, headers, pkg-config and
#     CMake files, man pages, and no archive, test or fuzz target;
#   - as root: dpkg -i, then the installed pstfilter prints the version and
#     lists a store written by the installed pststore; the package is removed
#     again afterwards unless it was installed before.
#   - with PYTHON_DEB (python3-pstfilter): its fields and files, and as root,
#     installed beside the main package, /usr/bin/python3 imports pstfilter
#     and lists the same store.
#   tests/test_package.sh DEB VERSION [PYTHON_DEB]
set -euo pipefail
deb=$1
version=$2
pydeb=${3:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pstfilter ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
depended() { echo "$depends_names" | grep -qxF "$1"; }
for d in libc6 libstdc++6 libgsf-1-114 zlib1g libssl3; do
  depended "$d" || fail "Depends lacks $d"
done

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
for f in /usr/bin/pstfilter /usr/bin/pststore "$libdir/libpstfilter.so.$version" \
         "$libdir/libpstfilter.so.0" "$libdir/libpstfilter.so" "$libdir/libkestut.so" \
         /usr/include/pstfilter.h /usr/include/kestut.h /usr/include/pstfilter_version.h \
         "$libdir/pkgconfig/pstfilter.pc" "$libdir/cmake/pstfilter/pstfilterConfig.cmake" \
         /usr/share/man/man1/pstfilter.1 /usr/share/man/man1/pststore.1; do
  echo "$files" | grep -qxF "$f" || fail "not in the package: $f"
done
stray=$(echo "$files" | grep -E '\.a$|/test_|/fuzz_|/bench_|/python3' || true)
[ -z "$stray" ] || fail "in the package but not meant to be: $stray"
echo "$info" | grep -q "shlibs" || fail "no shlibs control file"

if [ -n "$pydeb" ]; then
  pyfield() { dpkg-deb -f "$pydeb" "$1"; }
  [ "$(pyfield Package)" = python3-pstfilter ] || fail "Package: $(pyfield Package)"
  [ "$(pyfield Version)" = "$version" ] || fail "python3-pstfilter Version: $(pyfield Version)"
  pydepends=$(pyfield Depends)
  echo "python3-pstfilter Depends: $pydepends"
  echo "$pydepends" | grep -qF "pstfilter (= $version)" || fail "python3-pstfilter Depends lacks pstfilter (= $version)"
  echo "$pydepends" | grep -qE '(^|, )python3 \(>=' || fail "python3-pstfilter Depends lacks python3"
  pyfiles=$(dpkg-deb -c "$pydeb" | awk '{print $6}' | sed 's|^\./|/|')
  for f in /usr/lib/python3/dist-packages/pstfilter/__init__.py \
           /usr/lib/python3/dist-packages/pstfilter/__init__.pyi \
           /usr/lib/python3/dist-packages/pstfilter/py.typed; do
    echo "$pyfiles" | grep -qxF "$f" || fail "not in python3-pstfilter: $f"
  done
  echo "$pyfiles" | grep -qE '^/usr/lib/python3/dist-packages/pstfilter/_pstfilter\.cpython-[0-9]+-.*\.so$' ||
    fail "no compiled module in python3-pstfilter"
fi

# Every library the package's ELF files need comes from the package itself or
# from a package named in Depends.
dpkg-deb -x "$deb" "$tmp/root"
own=$(find "$tmp/root" -name '*.so*' -printf '%f\n')
declare -A checked
while IFS= read -r elf; do
  for needed in $(objdump -p "$elf" | awk '$1 == "NEEDED" {print $2}'); do
    echo "$own" | grep -qxF "$needed" && continue
    [ -z "${checked[$needed]:-}" ] || continue
    checked[$needed]=1
    path=$(ldconfig -p | awk -v n="$needed" '$1 == n && !p {p = $NF} END {print p}')
    owner=""
    # (dpkg knows a library by the path its package ships, /lib or /usr/lib)
    for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
      [ -n "$owner" ] || owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' || true)
    done
    [ -n "$owner" ] || { fail "${elf#"$tmp/root"} needs $needed, owned by no package here"; continue; }
    depended "$owner" || fail "${elf#"$tmp/root"} needs $needed of $owner, not in Depends"
  done
done < <(find "$tmp/root" -type f \( -path '*/bin/*' -o -name '*.so*' \))

if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null; then
  before=$(dpkg-query -W -f='${Status}' pstfilter 2>/dev/null || true)
  # What this test installs it removes again (the module's package first).
  purge=""
  trap 'for p in $purge; do dpkg -P "$p" >/dev/null 2>&1 || true; done; cleanup' EXIT
  if ! echo "$before" | grep -q "install ok installed"; then
    purge="pstfilter"
  fi
  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg.log")"
  out=$(env -u PSTFILTER_LIBRARY /usr/bin/pstfilter --version 2>&1) || fail "pstfilter --version: $out"
  echo "$out" | head -1 | grep -qxF "pstfilter $version" || fail "pstfilter --version: $out"
  built=$(/usr/bin/pststore synth --variant unicode --folders 2 --messages 7 "$tmp/store.pst")
  listed=$(env -u PSTFILTER_LIBRARY /usr/bin/pstfilter list --format jsonl "$tmp/store.pst" | wc -l)
  [ "$listed" = 7 ] || fail "installed pstfilter list: $listed items ($built)"
  man -w pstfilter >/dev/null 2>&1 || fail "man -w pstfilter finds no page"
  if [ -n "$pydeb" ]; then
    pybefore=$(dpkg-query -W -f='${Status}' python3-pstfilter 2>/dev/null || true)
    if ! echo "$pybefore" | grep -q "install ok installed"; then
      purge="python3-pstfilter $purge"
    fi
    dpkg -i "$pydeb" >"$tmp/dpkg-py.log" 2>&1 || fail "dpkg -i python3-pstfilter: $(cat "$tmp/dpkg-py.log")"
    pylisted=$(cd "$tmp" && env -u PSTFILTER_LIBRARY -u PYTHONPATH /usr/bin/python3 -c \
      'import pstfilter, sys; print(len(list(pstfilter.open(sys.argv[1]))))' "$tmp/store.pst" 2>&1) ||
      fail "python3 import pstfilter: $pylisted"
    [ "$pylisted" = 7 ] || fail "installed python3-pstfilter lists: $pylisted"
  fi
else
  echo "test_package: not root; dpkg -i skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "test_package: $failures failure(s)" >&2
  exit 1
fi
echo "test_package: $(basename "$deb"), $(stat -c %s "$deb") bytes: ok"
[ -z "$pydeb" ] || echo "test_package: $(basename "$pydeb"), $(stat -c %s "$pydeb") bytes: ok"
