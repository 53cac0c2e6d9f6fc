#!/usr/bin/env bash
# End to end under Wine: the C host (a Windows program using ZRInterB2C.dll)
# logs in to the gateway emulator running natively on 127.0.0.1, then the
# log file that the DLL wrote, under a Windows path it had to create, is
# read back with zri-log: the version line from the DLL's version resource
# and the adapter's MAC address as Netbios reported it.
# Usage: run_host_e2e.sh GATEWAY ZRI_LOG VERSION EMULATOR HOST_EXE
set -uo pipefail
gateway=$1 zrilog=$2 version=$3 emulator=$4 host=$5
work=$(mktemp -d)
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null; wait "$gateway_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
passed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

"$gateway" --port 0 --run-seconds 120 >"$work/gateway.out" 2>&1 &
gateway_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/gateway.out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the gateway emulator did not start:"; cat "$work/gateway.out"
  echo "0 passed, 1 failed"
  exit 1
fi

# LogDir as a Windows path with backslashes, two levels that do not exist yet.
mkdir -p "$work/run"
logdir=$(winepath -w "$work/run")'\logs\day'
(cd "$work/run" && LogDir="$logdir" timeout 120 "$emulator" "$host" 127.0.0.1 "$port") >"$work/host.out" 2>&1
host_rc=$?
cat "$work/host.out"
check "the host's checks pass" '[ $host_rc -eq 0 ]'

shopt -s nullglob
logs=("$work"/run/logs/day/ZRInterB2C[0-9]*.zrl)
check "the log file is in the directories made along the Windows path" '[ ${#logs[@]} -eq 1 ]'
if [ ${#logs[@]} -eq 1 ]; then
  "$zrilog" "${logs[0]}" >"$work/log.txt" 2>&1
  check "the version line carries the resource's product version" \
    'grep -q "\[ZRI_B2C\]DLL VERSION : $version\$" "$work/log.txt"'
  check "the MAC address came from an Ethernet adapter through Netbios" \
    'grep -Eq "Adapter_type=FE, Mac=[0-9A-F]{12}" "$work/log.txt"'
  [ $failed -eq 0 ] || cat "$work/log.txt"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
