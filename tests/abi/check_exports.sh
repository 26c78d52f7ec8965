#!/usr/bin/env bash
# check_exports.sh LIBRARY BUILT_LIST INTERFACE_LIST
# The library's exported dynamic symbols must be exactly the built list, and
# the built list exactly the interface: nothing more, nothing missing.
set -euo pipefail
lib=$1 built=$2 interface=$3
exported=$(nm -D --defined-only --format=posix "$lib" | awk '{print $1}' | sort -u)
want=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$built" | sort -u)
allowed=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$interface" | sort -u)
status=0
extra=$(comm -23 <(echo "$exported") <(echo "$want"))
missing=$(comm -13 <(echo "$exported") <(echo "$want"))
foreign=$(comm -23 <(echo "$want") <(echo "$allowed"))
[ -z "$extra" ] || { echo "exported but not listed:"; echo "$extra"; status=1; }
[ -z "$missing" ] || { echo "listed but not exported:"; echo "$missing"; status=1; }
[ -z "$foreign" ] || { echo "listed but not part of the interface:"; echo "$foreign"; status=1; }
unbuilt=$(comm -13 <(echo "$want") <(echo "$allowed"))
[ -z "$unbuilt" ] || { echo "part of the interface but not listed:"; echo "$unbuilt"; status=1; }
echo "$(echo "$exported" | wc -l) symbols exported by $(basename "$lib")"
exit $status
