# Shell helpers of the tests that run the gateway emulator as a process of
# its own. Source this file, set gateway (the zri-gateway program) and work
# (a scratch folder), then:
#   start_gateway OPTIONS...   starts it on an ephemeral port of 127.0.0.1 and
#                              sets port; its output goes to $work/gateway.out
#   stop_gateway               ends it (the caller's EXIT trap should too)
# An emulator that has not printed its port within 10 s counts as not started.
gateway_pid=""
port=""

start_gateway() {
  : >"$work/gateway.out"
  "$gateway" --port 0 --run-seconds 120 "$@" >"$work/gateway.out" 2>&1 &
  gateway_pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/gateway.out" | head -n 1)
    [ -n "$port" ] && return 0
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the gateway emulator did not start:"
  cat "$work/gateway.out"
  return 1
}

stop_gateway() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null
    wait "$gateway_pid" 2>/dev/null
  fi
  gateway_pid=""
}
