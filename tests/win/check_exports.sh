#!/usr/bin/env bash
# A DLL exports exactly the functions its export list names, under their
# plain names, and imports nothing but system DLLs (the link is static). The
# list is the .def beside the symbol map when there is one (the build links
# the DLL with it), else the map.
# Usage: check_exports.sh OBJDUMP DLL MAP
set -euo pipefail
objdump=$1
dll=$2
map=$3
def=${map%.map}.def
dump=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
if [ -f "$def" ]; then
  list=$def
  want=$(sed -n 's/^\s\+\(ZRI_[A-Za-z0-9_]*\)\(@[0-9]*\)\?\s*$/\1/p' "$def" | sort)
else
  list=$map
  want=$(sed -n 's/^\s*\(ZRI_[A-Za-z0-9_]*\);.*/\1/p' "$map" | sort)
fi
failed=0
if [ -z "$want" ] || [ "$exports" != "$want" ]; then
  echo "exports of $(basename "$dll") differ from $(basename "$list"):"
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$exports") || true
  failed=1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
allowed="KERNEL32.DLL MSVCRT.DLL NETAPI32.DLL USER32.DLL VERSION.DLL WS2_32.DLL ADVAPI32.DLL"
for name in $imports; do
  case " $allowed " in
    *" $name "*) ;;
    *) echo "$(basename "$dll") imports a non-system DLL: $name"; failed=1 ;;
  esac
done
if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
