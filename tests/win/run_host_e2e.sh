#!/usr/bin/env bash
# End to end under Wine: the C host (a Windows program using ZRInterB2C.dll)
# against the gateway emulator running natively on 127.0.0.1, in three runs:
#   login    requests and answers; then the log file that the DLL wrote, under
#            a Windows path it had to create, is read back with zri-log: the
#            version line from the DLL's version resource and the adapter's
#            MAC address as Netbios reported it;
#   push     pushed packets fetched from the push queue;
#   relogin  the gateway drops the link and the library logs in again.
# Usage: run_host_e2e.sh GATEWAY ZRI_LOG VERSION EMULATOR HOST_EXE
set -uo pipefail
gateway=$1 zrilog=$2 version=$3 emulator=$4 host=$5
work=$(mktemp -d)
source "$(dirname "$0")/../common/gateway.sh"
trap 'stop_gateway; rm -rf "$work"' EXIT
failed=0
passed=0
check() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1"; fi
}

# Runs the host in mode $1 in a fresh folder $work/$1, LogDir as given.
run_host() {
  local mode=$1 logdir=$2
  mkdir -p "$work/$mode"
  (cd "$work/$mode" && LogDir="$logdir" timeout 120 "$emulator" "$host" 127.0.0.1 "$port" "$mode") >"$work/$mode.out" 2>&1
  local rc=$?
  sed "s/^/[$mode] /" "$work/$mode.out"
  return $rc
}

if start_gateway; then
  # LogDir as a Windows path with backslashes, two levels that do not exist yet.
  mkdir -p "$work/login"
  logdir=$(winepath -w "$work/login")'\logs\day'
  check "login: the host's checks pass" 'run_host login "$logdir"'
  stop_gateway
  shopt -s nullglob
  logs=("$work"/login/logs/day/ZRInterB2C[0-9]*.zrl)
  check "the log file is in the directories made along the Windows path" '[ ${#logs[@]} -eq 1 ]'
  if [ ${#logs[@]} -eq 1 ]; then
    "$zrilog" "${logs[0]}" >"$work/log.txt" 2>&1
    check "the version line carries the resource's product version" \
      'grep -q "\[ZRI_B2C\]DLL VERSION : $version\$" "$work/log.txt"'
    # Wine's Netbios names an Ethernet adapter only when it finds one on the
    # machine (64-bit Wine found none in one of our CI runs): then the
    # library writes no adapter line, and the check says so instead of failing.
    if grep -q "Adapter_type=" "$work/log.txt"; then
      check "the MAC address came from an Ethernet adapter through Netbios" \
        'grep -Eq "Adapter_type=FE, Mac=[0-9A-F]{12}\$" "$work/log.txt"'
    else
      echo "NOTICE: Wine's Netbios gave no Ethernet adapter in this run: no adapter line to check"
    fi
    [ $failed -eq 0 ] || cat "$work/log.txt"
  fi
else
  failed=$((failed + 1))
fi

if start_gateway --push-rate 20; then
  check "push: the host's checks pass" 'run_host push ""'
  stop_gateway
else
  failed=$((failed + 1))
fi

if start_gateway --drop-every 2; then
  check "relogin: the host's checks pass" 'run_host relogin ""'
  stop_gateway
  [ $failed -eq 0 ] || cat "$work/gateway.out"
else
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
