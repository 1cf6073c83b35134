#!/usr/bin/env bash
# Runs the built plo_dorn binary as an operator would: the start gates with their exit statuses
# and messages, the health endpoints, /metrics through promtool, the spool files, and the
# shutdown on SIGTERM (not ready before the API server stops) and on SIGHUP.
# Usage: entry_test.sh <plo_dorn binary> <source dir>
set -uo pipefail
bin=$1
src=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1"; }
check() {  # check <name> <command...>
  local name=$1
  shift
  if "$@"; then ok "$name"; else fail "$name"; fi
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# run_gate <name> <expected status> <expected text> <env...> -- <args...>: runs the binary to its
# end (bounded) and checks the status and that the output holds the text.
run_gate() {
  local name=$1 want=$2 text=$3
  shift 3
  local envs=()
  while [[ $# -gt 0 && $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  local out=$work/gate.out
  env -i PATH="$PATH" "${envs[@]}" timeout 20 "$bin" "$@" >"$out" 2>&1
  local got=$?
  if [[ $got == "$want" ]] && grep -qF -- "$text" "$out"; then
    ok "$name"
  else
    fail "$name (status $got, want $want; output:)"
    sed 's/^/    /' "$out"
  fi
}

cfg=$src/examples/plo_dorn.yml
empty=$work/empty.yml
: >"$empty"

run_gate "missing train type is fatal" 1 'rsu type fetch error' KOVA_RSU_NR=1 -- -config "$cfg"
run_gate "missing train type names the cause" 1 'environment variable not found' KOVA_RSU_NR=1 -- -config "$cfg"
run_gate "missing rolling-stock number is fatal" 1 'rollingstock number fetch error' KOVA_RSU_TYPE=DORN -- -config "$cfg"
# An empty rolling-stock number (as an unedited environment file gives it) or one that is not a
# 16-bit decimal would name no topic and send designation 0: it counts as missing.
for nr in "" abc " 2401" 65536; do
  run_gate "rolling-stock number '$nr' is fatal like a missing one" 1 \
    "KOVA_RSU_NR is \\\"$nr\\\", not a rolling-stock number (decimal, 0 to 65535): counted as not set" \
    KOVA_RSU_TYPE=DORN "KOVA_RSU_NR=$nr" -- -config "$cfg"
  run_gate "rolling-stock number '$nr' stops with the missing number's message" 1 \
    'rollingstock number fetch error' KOVA_RSU_TYPE=DORN "KOVA_RSU_NR=$nr" -- -config "$cfg"
done
run_gate "unsupported train type ends with 0 before the configuration is read" 0 \
  'This service is not available for traintype ICM' KOVA_RSU_TYPE=icm KOVA_RSU_NR=1 -- -config /nonexistent.yml
run_gate "empty train type ends with 0" 0 'This service is not available for traintype ' \
  KOVA_RSU_TYPE= KOVA_RSU_NR=1 -- -config /nonexistent.yml
run_gate "missing configuration file is fatal" 1 'Cannot load configuration' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 -- -config /nonexistent.yml
run_gate "unknown option exits 2" 2 'path to the configuration file' KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 -- -bogus
run_gate "missing option argument exits 2" 2 'config' KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 -- --config
run_gate "help exits 0" 0 'path to the configuration file' KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 -- -h
# With no stdout_level the overall level is 0 and the info line is not written: ask for info.
run_gate "empty configuration stops at the cc_ethernet gate" 0 \
  'ccethernet value not true - disabling dorn tcms service' KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 \
  PLO_DORN__LOGGING__STDOUT_LEVEL=info -- -config "$empty"
for v in 1 on ""; do
  run_gate "cc_ethernet '$v' does not count as true" 0 'ccethernet value not true' \
    KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 "KOVA_FEATURE_CCETHERNET=$v" -- -config "$cfg"
done
run_gate "absent chain-monitoring section is fatal" 1 'cannot configure chain monitoring' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 KOVA_FEATURE_CCETHERNET=TRUE \
  PLO_DORN__LOGGING__STDOUT_LEVEL=info -- -config "$empty"
run_gate "cc_ethernet 'Yes' counts as true" 1 'cannot configure chain monitoring' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 KOVA_FEATURE_CCETHERNET=Yes \
  PLO_DORN__LOGGING__STDOUT_LEVEL=info -- -config "$empty"
# A fatal start-up error is written whatever the levels: here the overall level is panic.
run_gate "fatal error is written without a stdout level" 1 'cannot configure chain monitoring' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 KOVA_FEATURE_CCETHERNET=TRUE -- -config "$empty"
printf 'logging: {stdout_levle: debug}\n' >"$work/misspelt.yml"
run_gate "fatal error is written with a misspelt stdout level key" 1 'cannot configure chain monitoring' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 KOVA_FEATURE_CCETHERNET=TRUE -- -config "$work/misspelt.yml"
# A periodic interval below 1ms (a duration written without unit counts as nanoseconds) or a
# time-to-live the message cannot carry stops the start, naming the key and the value. Each is
# checked where the start builds what uses it (some after the enumeration files are loaded).
example_env=(KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 ENUMERATIONS_BASE_DIR="$src/examples/enumerations"
  PLO_DORN__CHAINMONITORING__SPOOL_DIRECTORY="$work" PLO_DORN__SERVER__PORT="$(free_port)"
  PLO_DORN__METRICS__PROMETHEUS__PORT="$(free_port)")
run_gate "a state interval below 1ms is fatal" 1 'configured duration out of range' \
  "${example_env[@]}" PLO_DORN__STATES__NEAR_STOP__INTERVAL=5 -- -config "$cfg"
for setting in STATES__NEAR_STOP__INTERVAL=5:'states.near_stop.interval is 5ns' \
  ROLLINGSTOCK_INFORMATION__INTERVAL=0s:'rollingstock_information.interval is 0s' \
  CHAINMONITORING__FLUSH_INTERVAL=10:'chainmonitoring.flush_interval is 10ns' \
  ROLLINGSTOCK_INFORMATION__TTL=0:'rollingstock_information.ttl is 0s' \
  ROLLINGSTOCK_INFORMATION__TTL=1200h:'rollingstock_information.ttl is 4320000s: a time-to-live must be 1ms to 49 days'; do
  run_gate "${setting%%:*} is fatal, naming key and value" 1 "${setting#*:}" \
    "${example_env[@]}" "PLO_DORN__${setting%%:*}" -- -config "$cfg"
done
sed 's/frequency: 10s/frequency: 10/' "$cfg" >"$work/frequency.yml"
run_gate "a measurement file's frequency below 1ms is fatal" 1 \
  'enumerations.files[0].frequency is 10ns: a periodic interval must be at least 1ms' \
  "${example_env[@]}" -- -config "$work/frequency.yml"
# The state tasks are checked before the rolling-stock-information task: a disabled one passes.
run_gate "a disabled state task needs no interval" 1 'error="rollingstock_information.ttl is 0s' \
  "${example_env[@]}" PLO_DORN__STATES__NEAR_STOP__DISABLED=true \
  PLO_DORN__STATES__NEAR_STOP__INTERVAL=0 PLO_DORN__ROLLINGSTOCK_INFORMATION__TTL=0 \
  -- -config "$cfg"
printf 'server: {port: [1, 2]}\n' >"$work/bad.yml"
run_gate "unconvertible value is fatal" 1 'Cannot load configuration' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 -- -config "$work/bad.yml"

# From here on the binary runs from the project root, as the example's relative paths expect.
cd "$src"

# Hostile YAML: a cyclic alias, an alias bomb or a file that never ends stops the start with the
# fatal line of the step that reads it.
bomb='{a0: &a0 [x, x, x, x, x, x, x, x, x, x]'
for level in 1 2 3 4 5 6 7 8 9; do
  bomb+=", a$level: &a$level [$(printf "*a$((level - 1)), %.0s" {1..9})*a$((level - 1))]"
done
bomb+='}'
printf 'loop: &loop [*loop]\n' >"$work/cycle.yml"
printf 'bomb: %s\n' "$bomb" >"$work/bomb.yml"
for file in "$work/cycle.yml" "$work/bomb.yml" /dev/zero; do
  run_gate "configuration $(basename "$file") is fatal" 1 'Cannot load configuration' \
    KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 -- -config "$file"
done
enums=$work/enumerations
mkdir -p "$enums"
cp "$src"/examples/enumerations/* "$enums"/
printf 'version: "1.0.0"\nheader: {identifier: dorn_counters, rollingstock: d, version: "1"}\n%s\n' \
  'metadata: &m {self: *m}' >"$enums/dorn_counters"
run_gate "enumeration file with a cyclic alias is fatal" 1 'failed to load enumeration files' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 KOVA_FEATURE_CCETHERNET=true ENUMERATIONS_BASE_DIR="$enums" \
  PLO_DORN__SERVER__PORT="$(free_port)" PLO_DORN__METRICS__PROMETHEUS__PORT="$(free_port)" \
  -- -config "$cfg"
run_gate "vq.timeout of zero is fatal and named" 1 'vq.timeout is 0s' \
  KOVA_RSU_TYPE=DORN KOVA_RSU_NR=1 KOVA_FEATURE_CCETHERNET=true PLO_DORN__VQ__TIMEOUT=0 \
  PLO_DORN__SERVER__PORT="$(free_port)" PLO_DORN__METRICS__PROMETHEUS__PORT="$(free_port)" \
  -- -config "$cfg"

# A measurement file whose identifier no enumerations.files entry names has no frequency: fatal.
# A measurement-type file of configurations (its identifier holds "configurations") is sent when
# TCMS pushes a configuration and needs none: with its identifier changed so that no entry names
# it, the service still starts (below, start_service).
renamed=$work/renamed
mkdir -p "$renamed"
cp "$src"/examples/enumerations/* "$renamed"/
sed -i 's/identifier: dorn_measurements/identifier: dorn_measurements_v2/' "$renamed/dorn_measurements"
run_gate "a measurement file without frequency is fatal" 1 \
  "msg=\"Failed to retrieve measurement frequency\"" \
  "${example_env[@]}" ENUMERATIONS_BASE_DIR="$renamed" -- -config "$cfg"
run_gate "the missing frequency names the file's identifier" 1 \
  "error=\"no enumeration file with identifier 'dorn_measurements_v2' found\"" \
  "${example_env[@]}" ENUMERATIONS_BASE_DIR="$renamed" -- -config "$cfg"
unlisted=$work/unlisted
mkdir -p "$unlisted"
cp "$src"/examples/enumerations/* "$unlisted"/
sed -i 's/identifier: dorn_configurations/identifier: train_configurations_v1/' \
  "$unlisted/dorn_configurations"
# TLS to a broker named by IP address cannot be verified: refused at start, naming the fix.
run_gate "amqps with an IP address is fatal" 1 'Failed to setup AMQP connection' \
  "${example_env[@]}" AMQP_URL=amqps://127.0.0.1:5671 -- -config "$cfg"
run_gate "amqps with an IP address asks for the host name" 1 \
  'names the broker by its IP address 127.0.0.1' \
  "${example_env[@]}" AMQP_URL=amqps://127.0.0.1:5671 -- -config "$cfg"

# start_service <log> [VAR=value...]: starts the binary on the example configuration (from the project root, see
# above), on free ports with a spool directory of its own; sets pid, api, prom and spool, and
# waits for the start line. The variables given are added to the environment.
start_service() {
  local out=$1
  shift
  api=$(free_port)
  prom=$(free_port)
  spool=$(mktemp -d -p "$work" spool.XXXX)
  env -i PATH="$PATH" KOVA_RSU_TYPE=dornx2 KOVA_RSU_NR=2401 PLO_DORN__SERVER__PORT="$api" \
    PLO_DORN__METRICS__PROMETHEUS__PORT="$prom" PLO_DORN__CHAINMONITORING__SPOOL_DIRECTORY="$spool" \
    PLO_DORN__CHAINMONITORING__FLUSH_INTERVAL=200ms "$@" \
    "$bin" -config "$cfg" >"$out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q 'Started plo_dorn' "$out" && break
    sleep 0.1
  done
}

# stop_service <signal>: sends the signal and waits for the end (wait_service); sets rc.
stop_service() {
  kill -"$1" "$pid"
  wait_service
}

# wait_service: waits (bounded) for the end of the service; sets rc.
wait_service() {
  timeout 30 tail --pid="$pid" -f /dev/null
  wait "$pid"
  rc=$?
}

# A full run.
log=$work/run.log
start_service "$log"
check "start line names version, train type, number and build date" \
  grep -qE 'Started plo_dorn\(5\.0\.0\) on RSU DORNX2 2401 - built on .+' "$log"
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@"; }
check "livez answers 200" test "$(status "http://127.0.0.1:$api/livez")" = 200
check "readyz answers 200 once started" test "$(status "http://127.0.0.1:$api/readyz")" = 200
check "infoz shows the service and both conditions" test \
  "$(curl -s --max-time 5 "http://127.0.0.1:$api/infoz")" = \
  '{"service_name":"plo_dorn","readiness_conditions":{"service":true,"vq":true}}'
check "unknown path answers 404" test "$(status "http://127.0.0.1:$api/nothing")" = 404
check "wrong method answers 405" test "$(status -X PUT "http://127.0.0.1:$api/livez")" = 405

curl -s --max-time 5 "http://127.0.0.1:$prom/metrics" >"$work/metrics.txt"
promtool check metrics <"$work/metrics.txt" >"$work/promtool.out" 2>&1
# The only remarks allowed: the counter families whose names are fixed without _total.
remarks=$(grep -v -E '^(http_send_count|udp_send_count|udp_receive_count) counter metrics should have "_total" suffix$' "$work/promtool.out")
check "metrics pass promtool (output: $remarks)" test -z "$remarks"

sleep 1
metrics_file=$(grep -l -x '<<<qz_generic_metrics>>>' "$spool"/* 2>/dev/null | head -n 1)
check "the metrics spool file is written" test -n "$metrics_file"
check "the statistics spool file is written" grep -q -x '<<<stats>>>' "$spool"/*
check "no temporary spool files linger" test -z "$(find "$spool" -name '*.tmp*' 2>/dev/null)"

# SIGTERM makes the service not ready before its API server stops. A connection whose first
# request's header is still coming in when the signal arrives is one the stopping server keeps:
# its answer shows the readiness of the stopping service. That connection (fd 4) is opened before
# a second one (fd 3) whose request is answered: connections are accepted in order, so the first
# is accepted by then.
exec 4<>"/dev/tcp/127.0.0.1/$api"
printf 'GET /readyz HTTP/1.1\r\nHost: plo\r\n' >&4
exec 3<>"/dev/tcp/127.0.0.1/$api"
printf 'GET /livez HTTP/1.1\r\nHost: plo\r\n\r\n' >&3
IFS= read -r -t 10 livez <&3
kill -TERM "$pid"
for _ in $(seq 100); do
  grep -q 'msg="http server stopped"' "$log" && break
  sleep 0.1
done
printf '\r\n' >&4
readyz=$(grep -a -m 1 '^HTTP/1.1 [0-9]* ' <&4)
exec 4>&- 3>&-
check "livez answers 200 on the connection kept open across SIGTERM" \
  test "${livez%$'\r'}" = 'HTTP/1.1 200 OK'
check "readyz answers 500 after SIGTERM while the API server stops (got: $readyz)" \
  grep -q '^HTTP/1.1 500 ' <<<"$readyz"
wait_service
check "SIGTERM ends with status 0" test "$rc" = 0
check "shutdown completes the API server" grep -q 'http server shutdown complete' "$log"

# A configurations file that no enumerations.files entry names (see above) needs no frequency.
unlisted_log=$work/unlisted.log
start_service "$unlisted_log" ENUMERATIONS_BASE_DIR="$unlisted"
check "a configurations file without frequency entry starts the service" \
  grep -q 'Started plo_dorn' "$unlisted_log"
stop_service TERM
check "the service with the unlisted configurations file ends with status 0" test "$rc" = 0

# SIGHUP (a hang-up, or an operator expecting a reload) stops the service like SIGTERM.
hup_log=$work/hup.log
start_service "$hup_log"
stop_service HUP
check "SIGHUP ends with status 0" test "$rc" = 0
check "SIGHUP runs the orderly stop" grep -q 'http server shutdown complete' "$hup_log"

echo "$passed passed, $failed failed"
if [[ $failed != 0 ]]; then
  echo "--- service log"; cat "$log"
  exit 1
fi
