# shellcheck shell=bash
# Helpers for bench/run: process bookkeeping, ports, waiting, rendering templates.
# Every process started through start_bg is stopped by cleanup, also on Ctrl-C or failure.

BENCH_PIDS=()

log() { printf '[bench %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() {
  log "FAILED: $*"
  exit 1
}

# start_bg NAME COMMAND... : runs COMMAND in the background with its output in $WORK/NAME.log;
# the process id is left in BG_PID.
start_bg() {
  local name=$1
  shift
  "$@" >"$WORK/$name.log" 2>&1 &
  BG_PID=$!
  BENCH_PIDS+=("$BG_PID")
}

# stop_pid PID : stops one process we started (TERM, then KILL after 3 s).
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    stop_pid "${BENCH_PIDS[i]}"
  done
  if [[ -n "${WORK:-}" && -d "$WORK" ]]; then
    # Kept after a failure (not after Ctrl-C) so that the logs can be read.
    if [[ -n "${BENCH_KEEP:-}" || ($rc -ne 0 && $rc -ne 130 && $rc -ne 143) ]]; then
      log "work files kept in $WORK"
    else
      rm -rf "$WORK"
    fi
  fi
  exit "$rc"
}

# free_ports N : prints N distinct free loopback ports.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# wait_http URL [SECONDS] : waits until URL answers at all.
wait_http() {
  local url=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.05
  done
  return 1
}

# render TEMPLATE OUTPUT NAME=VALUE... : replaces each @NAME@ by VALUE.
render() {
  python3 - "$@" <<'PY'
import sys
text = open(sys.argv[1]).read()
for pair in sys.argv[3:]:
    name, _, value = pair.partition("=")
    text = text.replace(f"@{name}@", value)
open(sys.argv[2], "w").write(text)
PY
}

# vm_kb PID FIELD : a field of /proc/PID/status in KB (VmRSS, VmHWM).
vm_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
