#!/usr/bin/env bash
# check_exports.sh LIBRARY EXPORTS VERSION_NODE OBJECTS_ARCHIVE
# EXPORTS is the library's one list of exported names, from which the build
# made its version script. Checks that
#  - the library's defined dynamic symbols are exactly the listed names, each
#    at the default version VERSION_NODE (besides the node's own symbol);
#  - the names its sources mark for export (global, default visibility in
#    OBJECTS_ARCHIVE, the same objects as a static archive; only C names,
#    not those a sanitizer adds) are exactly the listed names: a name a
#    public header declares but the list lacks would stay local to the
#    library, and a listed name without a declaration is no part of the
#    interface.
set -euo pipefail
lib=$1 list=$2 node=$3 archive=$4
names() { grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$@" | sort -u; }
listed=$(names "$list")
dynamic=$(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | grep -v -x -F -e "$node" -e "$node@@$node" | sort -u)
exported=$(sed 's/@.*//' <<<"$dynamic" | sort -u)
unversioned=$(grep -v -E "@@${node//./\\.}\$" <<<"$dynamic" || true)
declared=$(readelf -sW "$archive" |
  awk '($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" {print $8}' |
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort -u)
status=0
report() { # report TITLE LINES
  [ -z "$2" ] || { echo "$1:"; sed 's/^/  /' <<<"$2"; status=1; }
}
report "exported but not listed" "$(comm -23 <(echo "$exported") <(echo "$listed"))"
report "listed but not exported" "$(comm -13 <(echo "$exported") <(echo "$listed"))"
report "exported at another version than $node (default)" "$unversioned"
report "marked for export in the sources but not listed" "$(comm -23 <(echo "$declared") <(echo "$listed"))"
report "listed but not marked for export in the sources" "$(comm -13 <(echo "$declared") <(echo "$listed"))"
echo "$(wc -l <<<"$exported") symbols exported by $(basename "$lib") at $node"
exit $status
