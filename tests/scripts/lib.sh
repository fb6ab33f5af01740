# What the process tests of the developer scripts share; sourced after they set `work` (their
# temporary folder), `sandbox` and `root` (its host root). Every process id in `pids`, and whatever
# still runs inside the sandbox, is stopped at the end, and the temporary folder removed.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for pid in $(processes_with "KELVO_HOST_ROOT=$root"); do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for out in "$work"/*.out "$sandbox/service.log"; do
    [ -f "$out" ] && { echo "--- $out" >&2; tail -n 20 "$out" >&2; }
  done
  exit 1
}
await() {  # await SECONDS COMMAND...: until the command succeeds, checked every 0.1 s
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# The processes whose environment holds the line given (this shell left out), of the program named
# (its process name) when one is.
processes_with() {
  local proc comm line
  local -a environment
  for proc in /proc/[0-9]*; do  # shell built-ins only: this runs ten times a second
    [ "${proc#/proc/}" = "$$" ] && continue
    if [ -n "${2:-}" ]; then
      read -r comm 2>/dev/null < "$proc/comm" || continue
      [ "$comm" = "$2" ] || continue
    fi
    mapfile -d '' -t environment 2>/dev/null < "$proc/environ" || continue
    for line in "${environment[@]}"; do
      [ "$line" = "$1" ] && { echo "${proc#/proc/}"; break; }
    done
  done
  return 0
}
# The processes of a program that run inside this test's sandbox (their host root says so).
sandbox_processes() { processes_with "KELVO_HOST_ROOT=$root" "$1"; }
# Set-up and the build run by scripts/run write into the test's own home folder (the application's
# home is the sandbox's).
use_own_home() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
  export XDG_STATE_HOME="$work/home/.local/state" XDG_DATA_HOME="$work/home/.local/share"
  mkdir -p "$HOME"
}
