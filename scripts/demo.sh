#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds,
# starts the gateway emulator on 127.0.0.1 (an ephemeral port, with pushes),
# logs a customer in with zri-client, sends a few requests, shows the pushed
# packets, and prints the library's log file decoded by zri-log.
# Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build/demo"
COMPANY="ZRInter Futures"
CUSTOMER="CUST001"
PASSWORD="secret"

export LANG=C.UTF-8 LC_ALL=C.UTF-8

bash scripts/deps.sh

echo "== building (in build/demo)"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DZRI_BUILD_TESTS=OFF -DZRI_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target zri-gateway zri-client zri-log >/dev/null

WORK=$(mktemp -d)
GATEWAY_PID=""
stop_gateway() {
  if [ -n "$GATEWAY_PID" ] && kill -0 "$GATEWAY_PID" 2>/dev/null; then
    kill -TERM "$GATEWAY_PID"
    wait "$GATEWAY_PID" 2>/dev/null || true
  fi
  GATEWAY_PID=""
}
trap 'stop_gateway; rm -rf "$WORK"' EXIT

# Answers of the emulator: function number | text after "A|<f1>|<f2>|".
cat >"$WORK/answers.txt" <<'ANSWERS'
# function|answer template ({N} is field N of the request)
2001|2001|Y|账户 {6} 可用资金 1000000.00
2002|2002|Y|合约 {4} 最新价 3650
ANSWERS

echo "== starting zri-gateway on 127.0.0.1"
"$BUILD/tools/gateway/zri-gateway" --port 0 --company "$COMPANY" --user "$CUSTOMER:$PASSWORD" \
  --answers "$WORK/answers.txt" --push-rate 4 >"$WORK/gateway.out" 2>&1 &
GATEWAY_PID=$!
PORT=""
for _ in $(seq 1 100); do
  PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$WORK/gateway.out" | head -n 1)
  [ -n "$PORT" ] && break
  kill -0 "$GATEWAY_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "zri-gateway did not start:" >&2
  cat "$WORK/gateway.out" >&2
  exit 1
fi
echo "zri-gateway listens on 127.0.0.1:$PORT"

echo
echo "== zri-client: log in, three requests, pushed packets"
mkdir -p "$WORK/log"
status=0
LogDir="$WORK/log" "$BUILD/tools/client/zri-client" --port "$PORT" --company "$COMPANY" \
  --login "R|1|1|6011||X|$CUSTOMER|$PASSWORD" --linger 5000 --pushes 3 <<REQUESTS || status=$?
R|2|1|2001||X|$CUSTOMER
R|3|1|2002|螺纹钢2405|X|$CUSTOMER
R|4|1|2001||X|SOMEONE-ELSE
REQUESTS
if [ "$status" -ne 5 ]; then
  echo "zri-client ended with exit code $status; expected 5 (see zri-client --help)" >&2
  exit 1
fi
echo "(zri-client exit code 5: the last request names another customer, on purpose)"

stop_gateway
echo
echo "== what zri-gateway printed"
cat "$WORK/gateway.out"

echo
echo "== the library's log file, decoded by zri-log"
shopt -s nullglob
logs=("$WORK"/log/*.zrl)
if [ ${#logs[@]} -eq 0 ]; then
  echo "no log file was written in $WORK/log" >&2
  exit 1
fi
"$BUILD/tools/logdump/zri-log" "${logs[@]}"
echo
echo "== demo finished"
