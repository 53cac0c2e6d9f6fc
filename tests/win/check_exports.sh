#!/usr/bin/env bash
# The DLL exports exactly the eleven functions under their plain names, and
# imports nothing but system DLLs (the link is static).
set -euo pipefail
objdump=$1
dll=$2
expected="ZRI_CheckPushDataArrival_B2C ZRI_CleanUp_B2C ZRI_Close_B2C ZRI_GetConnectionStatus_B2C
ZRI_GetErrorMessage_B2C ZRI_InitSystem_B2C ZRI_Open_B2C ZRI_ReceivePushData_B2C ZRI_SendToServer_B2C
ZRI_Start_B2C ZRI_Stop_B2C"
dump=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
want=$(printf '%s\n' $expected | sort)
failed=0
if [ "$exports" != "$want" ]; then
  echo "exports differ:"; diff <(printf '%s\n' "$want") <(printf '%s\n' "$exports") || true
  failed=1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
allowed="KERNEL32.DLL MSVCRT.DLL NETAPI32.DLL USER32.DLL VERSION.DLL WS2_32.DLL ADVAPI32.DLL"
for dllname in $imports; do
  case " $allowed " in
    *" $dllname "*) ;;
    *) echo "imports a non-system DLL: $dllname"; failed=1 ;;
  esac
done
if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
