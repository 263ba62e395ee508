# Steps shared by scripts/figures-phones and scripts/figures-host: a host of a given build on
# loopback with its own state directory, phones paired with it non-interactively, and the CPU
# a process has used. Sourced after scripts/lib/parts.sh (pids, stop_started).

# figures_pair_phones BIN WORK COUNT: pairs COUNT reference phones (states WORK/phoneN.json)
# with a host whose state is WORK/host. A host pairs one phone per --pair and reads commands
# only from a terminal, so it is started once per phone.
figures_pair_phones() {
  local bin=$1 work=$2 count=$3 n code host
  for (( n=1; n<=count; n++ )); do
    : >"$work/pair.out"
    "$bin/lumenbrook-host" --state-dir "$work/host" --secrets files --port 0 \
      --advertised-host 127.0.0.1 --name "Figures computer" --pair --auto-confirm \
      --display pattern >"$work/pair.out" 2>>"$work/pair.log" </dev/null &
    host=$!
    code=""
    for _ in $(seq 100); do
      code=$(grep -m1 '^LUMENBROOK-PAIR-1:' "$work/pair.out" || true)
      [ -n "$code" ] && break
      sleep 0.1
    done
    [ -n "$code" ] || { echo "the host printed no pairing code" >&2; kill "$host"; return 1; }
    "$bin/lumenbrook-phone" pair "$code" --state "$work/phone$n.json" --name "Phone $n" --yes \
      >/dev/null 2>&1
    kill -TERM "$host"
    wait "$host" 2>/dev/null || true
  done
}

# figures_start_host BIN WORK ARGS...: the paired host, serving; sets host_pid and host_port.
figures_start_host() {
  local bin=$1 work=$2
  shift 2
  : >"$work/host.log"
  "$bin/lumenbrook-host" --state-dir "$work/host" --secrets files --port 0 \
    --advertised-host 127.0.0.1 --name "Figures computer" "$@" \
    >"$work/host.out" 2>"$work/host.log" </dev/null &
  host_pid=$!
  pids+=($host_pid)
  for _ in $(seq 100); do
    host_port=$(grep -m1 -o 'listening on port [0-9]*' "$work/host.log" | grep -o '[0-9]*$' || true)
    [ -n "$host_port" ] && return 0
    sleep 0.1
  done
  echo "the host did not start:" >&2
  cat "$work/host.log" >&2
  return 1
}

# cpu_ticks PID: user + system clock ticks the process (all its threads) has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)
