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
# The processes whose environment holds the line given (this shell left out).
processes_with() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "${proc#/proc/}" = "$$" ] && continue
    grep -qzxF "$1" "$proc/environ" 2>/dev/null && echo "${proc#/proc/}"
  done
  return 0
}
# The processes of a program that run inside this test's sandbox (their host root says so).
sandbox_processes() {
  local pid
  for pid in $(processes_with "KELVO_HOST_ROOT=$root"); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */"$1") echo "$pid" ;; esac
  done
}
# Set-up and the build run by scripts/run write into the test's own home folder (the application's
# home is the sandbox's).
use_own_home() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
  export XDG_STATE_HOME="$work/home/.local/state" XDG_DATA_HOME="$work/home/.local/share"
  mkdir -p "$HOME"
}
