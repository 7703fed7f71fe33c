#!/usr/bin/env bash
# The installed tree, as a user meets it: `cmake --install` into a temporary
# prefix, which is then moved (everything must find everything relative to
# itself), and
#   - the files and links are there, layer archives and tests are not;
#   - the library's SONAME and its dynamic exports, exactly the entry points
#     of src/frame/exports.map;
#   - the installed pstfilter loads the installed library (not the build
#     tree's) and lists a store written by the installed pststore;
#   - a C program built with `pkg-config --cflags --libs pstfilter`, and once
#     more through find_package(pstfilter), calls VwGetInfo and lists the
#     same store through the entry points with the same item count;
#   - the man pages hold a section for every command of `pstfilter --help`
#     and every option of every --help text.
# Run by ctest (tests/install.cmake) with the build's directories.
set -euo pipefail

cflags=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2 ;;
    --source) source=$2 ;;
    --version) version=$2 ;;
    --libdir) libdir=$2 ;;
    --bindir) bindir=$2 ;;
    --includedir) includedir=$2 ;;
    --mandir) mandir=$2 ;;
    --cc) cc=$2 ;;
    --cflags) cflags=$2 ;;
    *) echo "test_install: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/staged" >"$tmp/install.log"
mv "$tmp/staged" "$tmp/prefix"
p=$(cd "$tmp/prefix" && pwd -P)
lib=$p/$libdir

# Files and links.
for f in "$bindir/pstfilter" "$bindir/pststore" "$libdir/libkestut.so" \
         "$libdir/libpstfilter.so.$version" "$includedir/pstfilter.h" "$includedir/kestut.h" \
         "$includedir/pstfilter_version.h" "$libdir/pkgconfig/pstfilter.pc" \
         "$libdir/cmake/pstfilter/pstfilterConfig.cmake" "$mandir/man1/pstfilter.1" \
         "$mandir/man1/pststore.1"; do
  [ -f "$p/$f" ] || fail "not installed: $f"
done
[ "$(readlink "$lib/libpstfilter.so.0")" = "libpstfilter.so.$version" ] || fail "libpstfilter.so.0 -> $(readlink "$lib/libpstfilter.so.0")"
[ "$(readlink "$lib/libpstfilter.so")" = "libpstfilter.so.0" ] || fail "libpstfilter.so -> $(readlink "$lib/libpstfilter.so")"
extra=$(find "$p" \( -name '*.a' -o -name 'test_*' -o -name 'fuzz_*' -o -name 'bench_*' \) -print)
[ -z "$extra" ] || fail "installed but not meant to be: $extra"

# SONAME and exports.
soname=$(objdump -p "$lib/libpstfilter.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libpstfilter.so.0" ] || fail "SONAME is '$soname'"
awk '/global:/ {on = 1; sub(/.*global:/, "")} /local:/ {on = 0} on' "$source/src/frame/exports.map" |
  tr -cs 'A-Za-z0-9_' '\n' | sed '/^$/d' | sort >"$tmp/expected.syms"
nm -D --defined-only "$lib/libpstfilter.so" | awk '{print $3}' | sed 's/@.*//' | sort >"$tmp/actual.syms"
[ "$(wc -l <"$tmp/expected.syms")" -eq 21 ] || fail "exports.map names $(wc -l <"$tmp/expected.syms") entry points, not 21"
diff "$tmp/expected.syms" "$tmp/actual.syms" >"$tmp/syms.diff" || fail "exports differ from exports.map: $(cat "$tmp/syms.diff")"

# The installed tools.
out=$("$p/$bindir/pststore" --version)
[ "$out" = "pststore $version" ] || fail "pststore --version: $out"
LD_DEBUG=files "$p/$bindir/pstfilter" --version >"$tmp/version.out" 2>"$tmp/version.ld" || fail "pstfilter --version failed"
[ "$(head -1 "$tmp/version.out")" = "pstfilter $version" ] || fail "pstfilter --version: $(cat "$tmp/version.out")"
grep -q "library built" "$tmp/version.out" || fail "pstfilter --version: no library build date"
loaded=$(sed -n 's/.*calling init: \(.*libpstfilter[^ ]*\).*/\1/p' "$tmp/version.ld" | head -1)
case "$loaded" in
  "$p"/*) ;;
  *) fail "the installed pstfilter loaded '$loaded', not the installed library" ;;
esac

store=$tmp/store.pst
built=$("$p/$bindir/pststore" synth --variant unicode --folders 3 --messages 12 --seed 3 "$store")
messages=$(echo "$built" | sed -n 's/^[0-9]* folders, \([0-9]*\) messages.*/\1/p')
[ "$messages" = 12 ] || fail "pststore synth: $built"
listed=$("$p/$bindir/pstfilter" list --format jsonl "$store" | wc -l)
[ "$listed" = "$messages" ] || fail "installed pstfilter list: $listed items, not $messages"

# A program against the installed header: pkg-config, then find_package.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion pstfilter)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion pstfilter)"
# shellcheck disable=SC2046,SC2086
if "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $cflags "$source/tests/install_consumer.c" \
     -o "$tmp/consumer" $(pkg-config --cflags --libs pstfilter) \
     -Wl,-rpath,"$(pkg-config --variable=libdir pstfilter)" 2>"$tmp/cc.log"; then
  "$tmp/consumer" "$store" "$messages" >"$tmp/consumer.out" 2>&1 || fail "consumer (pkg-config): $(cat "$tmp/consumer.out")"
  grep -q "^pstfilter $version, library built" "$tmp/consumer.out" || fail "consumer (pkg-config): $(cat "$tmp/consumer.out")"
else
  fail "the consumer does not build with pkg-config: $(cat "$tmp/cc.log")"
fi
if cmake -S "$source/tests/install_consumer" -B "$tmp/consumer-cmake" -DCMAKE_PREFIX_PATH="$p" \
     -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >"$tmp/cmake.log" 2>&1 &&
   cmake --build "$tmp/consumer-cmake" >>"$tmp/cmake.log" 2>&1; then
  "$tmp/consumer-cmake/install_consumer" "$store" "$messages" >"$tmp/consumer.out" 2>&1 ||
    fail "consumer (find_package): $(cat "$tmp/consumer.out")"
else
  fail "the consumer does not build with find_package: $(tail -20 "$tmp/cmake.log")"
fi

# Man pages: every command and option that --help shows.
man=$tmp/pstfilter.txt
sed 's/\\-/-/g' "$p/$mandir/man1/pstfilter.1" >"$man"
commands=$("$p/$bindir/pstfilter" --help | awk '/^commands:/ {on = 1; next} /^$/ {on = 0} on && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "pstfilter --help lists no commands"
for c in "" $(printf '%s\n' $commands | sort -u); do
  # shellcheck disable=SC2086
  help=$("$p/$bindir/pstfilter" $c --help)
  if [ -n "$c" ]; then
    sections=$(grep -c "^\.SH \"PSTFILTER ${c^^}\"" "$man")
    [ "$sections" -eq 1 ] || fail "pstfilter.1 has $sections sections for '$c' (one wanted)"
  fi
  for o in $(echo "$help" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    grep -qF -- "$o" "$man" || fail "pstfilter.1 lacks $o of 'pstfilter $c --help'"
  done
done
for o in $("$p/$bindir/pststore" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
  sed 's/\\-/-/g' "$p/$mandir/man1/pststore.1" | grep -qF -- "$o" || fail "pststore.1 lacks $o"
done
# A synopsis of several lines is one paragraph; the environment is named;
# an installed page points at no file of the source tree.
awk '/^\.SH "PSTFILTER BATCH"/ {on = 1; next} on && /^Runs many/ {exit} on && /^\.(TP|SS)/ {bad = 1} END {exit bad}' \
  "$man" || fail "pstfilter.1: the batch synopsis is not one paragraph"
grep -q '^\\fBPSTFILTER_LIBRARY' "$man" || fail "pstfilter.1 does not name PSTFILTER_LIBRARY"
for page in pstfilter pststore; do
  ! grep -qE '(tools|src|host|tests)/[a-z_]+/' "$p/$mandir/man1/$page.1" ||
    fail "$page.1 points at files of the source tree"
done
if command -v groff >/dev/null; then
  for page in pstfilter pststore; do
    warnings=$(groff -man -ww -z "$p/$mandir/man1/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "test_install: $failures failure(s)" >&2
  exit 1
fi
echo "test_install: installed tree, exports, tools, pkg-config and CMake consumers, man pages: ok"
