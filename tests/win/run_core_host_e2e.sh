#!/usr/bin/env bash
# End to end under Wine: the interface core's example host (zri-example-core,
# linked with the import library of ZRInterM.dll) against the gateway
# emulator running natively on 127.0.0.1. It logs in, sends a request and
# takes pushed packets through its push callback; its status, push and trace
# callbacks are called by the DLL (__stdcall in the 32-bit build, where a
# mismatch would wreck the host's stack).
# Usage: run_core_host_e2e.sh GATEWAY EMULATOR HOST_EXE
set -uo pipefail
gateway=$1 emulator=$2 host=$3
work=$(mktemp -d)
source "$(dirname "$0")/../common/gateway.sh"
trap 'stop_gateway; rm -rf "$work"' EXIT
failed=0
passed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

if start_gateway --push-rate 20; then
  (cd "$work" && timeout 120 "$emulator" "$host" 127.0.0.1 "$port" "ZRInter Futures" \
    "R|1|1|6011||X|C001|pw" "R|2|1|2001||X|C001") >"$work/host.out" 2>"$work/host.err"
  rc=$?
  stop_gateway
  check "the host ends with 0" '[ $rc -eq 0 ]'
  check "the login answer" 'grep -q "^login answer: A|1|1|Y" "$work/host.out"'
  check "the request's answer" 'grep -q "^answer: A|2|1|2001|Y" "$work/host.out"'
  # Lines of a Windows program end in CR LF.
  check "the status callback saw the login" 'grep -Eq "^status of connection 0: [0-9]+ -> 5[[:space:]]*$" "$work/host.out"'
  check "the push callback got pushed packets" 'grep -Eq "^pushed on 0 \([0-9]+ bytes\): B\|" "$work/host.out"'
  check "the trace callback got lines" 'grep -q "\[ZRI\]" "$work/host.err"'
  [ $failed -eq 0 ] || { cat "$work/host.out" "$work/host.err" "$work/gateway.out"; }
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
