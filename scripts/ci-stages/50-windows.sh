#!/usr/bin/env bash
# CI stage: the 32-bit Windows build and its tests under Wine.
# A machine where mingw-w64 or Wine cannot be installed skips the stage with
# a loud notice; a Windows build or test failure fails CI.
set -uo pipefail
cd "$(dirname "$0")/../.."
bash scripts/windows-test.sh
rc=$?
case $rc in
  0) exit 0 ;;
  2)
    echo "!!! the Windows stage was skipped: its toolchain is missing on this machine (see above) !!!" >&2
    exit 0
    ;;
  *) exit "$rc" ;;
esac
