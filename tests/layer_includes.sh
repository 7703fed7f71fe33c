#!/bin/bash
# The filter's folders form layers, lowest first:
#   platform, hostcall, ndb, ltp, walk, listing, msgout, frame
# A source may include headers of its own folder and of folders below it,
# never of one above.  The libraries link in the same order (each only the
# ones below it); this keeps the includes to it as well.
#   layer_includes.sh SRC_DIR        prints every include that breaks the order
set -u
src=${1:?usage: layer_includes.sh SRC_DIR}
order=(platform hostcall ndb ltp walk listing msgout frame)

rank() {
  local i
  for i in "${!order[@]}"; do [[ ${order[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo -1
}

bad=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  own=$(rank "$layer")
  if [[ $own -lt 0 ]]; then
    echo "src/$layer: a folder the layer order does not name"
    bad=1
    continue
  fi
  while IFS=: read -r file line text; do
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$text")
    target=${header%%/*}
    [[ $header == */* ]] || continue  # pstfilter.h, kestut.h: the ABI and the host
    to=$(rank "$target")
    [[ $to -ge 0 && $to -le $own ]] && continue
    echo "${file#"$src"/}:$line includes $header (above $layer)"
    bad=1
  done < <(grep -Hn '^#include "' "$dir"*.h "$dir"*.cpp 2>/dev/null)
done
exit $bad
