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
#   tests/test_package.sh DEB VERSION
set -euo pipefail
deb=$1
version=$2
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
stray=$(echo "$files" | grep -E '\.a$|/test_|/fuzz_|/bench_' || true)
[ -z "$stray" ] || fail "in the package but not meant to be: $stray"
echo "$info" | grep -q "shlibs" || fail "no shlibs control file"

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
  if ! echo "$before" | grep -q "install ok installed"; then
    trap 'dpkg -P pstfilter >/dev/null 2>&1 || true; cleanup' EXIT
  fi
  dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$tmp/dpkg.log")"
  out=$(env -u PSTFILTER_LIBRARY /usr/bin/pstfilter --version 2>&1) || fail "pstfilter --version: $out"
  echo "$out" | head -1 | grep -qxF "pstfilter $version" || fail "pstfilter --version: $out"
  built=$(/usr/bin/pststore synth --variant unicode --folders 2 --messages 7 "$tmp/store.pst")
  listed=$(env -u PSTFILTER_LIBRARY /usr/bin/pstfilter list --format jsonl "$tmp/store.pst" | wc -l)
  [ "$listed" = 7 ] || fail "installed pstfilter list: $listed items ($built)"
  man -w pstfilter >/dev/null 2>&1 || fail "man -w pstfilter finds no page"
else
  echo "test_package: not root; dpkg -i skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "test_package: $failures failure(s)" >&2
  exit 1
fi
echo "test_package: $(basename "$deb"), $(stat -c %s "$deb") bytes: ok"
