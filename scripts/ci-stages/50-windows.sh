#!/usr/bin/env bash
# CI stage: the Windows DLLs, 32-bit and 64-bit, each built with its mingw-w64
# toolchain and tested under Wine of its bitness (scripts/windows-test.sh).
# The two runs go side by side, each into a log of its own that is printed
# when it ends; then the 32-bit C host runs on the 64-bit Wine. A machine
# where mingw-w64 or Wine cannot be installed skips that run with a loud
# notice, except in CI (CI=true), whose Debian machine installs them; a
# Windows build or test failure fails the stage.
set -uo pipefail
cd "$(dirname "$0")/../.."
ARCHES=(i686 x86_64)

# The packages first, one after the other: apt takes one install at a time.
declare -A rc
for arch in "${ARCHES[@]}"; do
  bash scripts/windows-test.sh --arch "$arch" install
  rc[$arch]=$?
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A pid
for arch in "${ARCHES[@]}"; do
  [ "${rc[$arch]}" -eq 0 ] || continue
  bash scripts/windows-test.sh --arch "$arch" >"$logs/$arch.log" 2>&1 &
  pid[$arch]=$!
done
for arch in "${ARCHES[@]}"; do
  [ -n "${pid[$arch]:-}" ] || continue
  wait "${pid[$arch]}"
  rc[$arch]=$?
  echo "==== Windows $arch"
  cat "$logs/$arch.log"
done

# The 32-bit DLL in the 64-bit prefix: the DLL goes by the bitness of the
# process, not of the system.
if [ "${rc[i686]}" -eq 0 ] && [ "${rc[x86_64]}" -eq 0 ]; then
  echo "==== Windows: the 32-bit C host on 64-bit Wine"
  bash scripts/windows-test.sh --arch x86_64 wow64 || rc[x86_64]=1
fi

result=0
for arch in "${ARCHES[@]}"; do
  case ${rc[$arch]} in
    0) echo "== Windows $arch: passed" ;;
    2) echo "!!! the Windows $arch run was skipped: its toolchain is missing on this machine (see above) !!!" >&2
       if [ "${CI:-}" = true ]; then result=1; fi ;;
    *) echo "!!! the Windows $arch run failed (exit ${rc[$arch]}) !!!" >&2; result=1 ;;
  esac
done
exit $result
