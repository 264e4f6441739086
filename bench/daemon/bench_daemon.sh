#!/usr/bin/env bash
# The installed session daemon measured as a desktop runs it, signed out and signed in:
#   - the daemon and the helper are installed (cmake --install) into a root tree that also plays
#     the machine (TALVEX_SYSROOT): settings, /etc files, a hardware fixture;
#   - the helper is bus-activated on a private system bus and already running;
#   - every daemon start gets a fresh private session bus on which the keyring is already running
#     (WARM_NAMES), with the same keyring files on disk;
#   - devcloud plays every vendor server; the signed-in figures use a session it handed out.
# Figures come from daemon-metrics.sh (next to this file; it compiles a client on sd-bus) and are
# printed as "daemon_signed_out_<figure>: value" and "daemon_signed_in_<figure>: value", with the
# bus daemon's own GetId beside each latency and throughput figure (judge the ratios).
#
#   bench/daemon/bench_daemon.sh           BUILD_DIR=... (default build/); knobs of
#                                          daemon-metrics.sh (RUNS, IDLE_S, CALLS, ...) pass through
#   BENCH_DAEMON_MODES="signed_out"        only one of the two
#   NO_BUILD=1                             measure the build directory as it is
#   WRAP="strace -f -r -o /tmp/daemon.trace"  run the daemon under a profiler (for a profile, not
#                                          for the figures)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
modes=${BENCH_DAEMON_MODES:-signed_out signed_in}

for tool in dbus-daemon gnome-keyring-daemon gdbus cc pkg-config; do
  command -v "$tool" >/dev/null || { echo "bench_daemon: $tool is missing" >&2; exit 1; }
done
pkg-config --exists libsystemd || { echo "bench_daemon: libsystemd-dev is missing" >&2; exit 1; }
[ "${NO_BUILD:-0}" = 1 ] || cmake --build "$build" -j "${JOBS:-2}" --target talvex-talvexid-daemon talvex-sync-helper talvexidctl devcloud_server \
  devdesktop_program >&2

unset DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS XDG_RUNTIME_DIR
for v in http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY; do unset "$v"; done
W=$(mktemp -d "${TMPDIR:-/tmp}/talvex-bench.XXXXXX")
pids=()
stop_recorded() {  # stops every process whose pid a file recorded
  local f pid
  for f in "$@"; do
    [ -f "$f" ] || continue
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$f"
    rm -f "$f"
  done
}
cleanup() {
  trap - EXIT INT TERM
  stop_recorded "$W/keyring.pids" "$W/helper.pids" "$W/daemon.pids"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  chattr -R -i "$W" >/dev/null 2>&1 || true  # the helper marks its developer-mode files immutable
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "bench_daemon: work dir kept: $W" >&2; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the installed programs on a fake machine --------------------------------------------------
R=$W/root
DESTDIR=$R cmake --install "$build" --prefix /usr >/dev/null
daemon=$R/usr/libexec/talvex/talvex-talvexid-daemon
helper=$R/usr/libexec/talvex/talvex-sync-helper
settings=$R/usr/share/talvex-talvexid-daemon/settings/settings.ini
for f in "$daemon" "$helper" "$settings"; do [ -e "$f" ] || { echo "bench_daemon: $f not installed" >&2; exit 1; }; done
mkdir -p "$W/home" "$W/tmp" "$W/system-services" "$W/session-services" "$W/bin" "$R/etc"

"$build/tools/devcloud/devcloud" >"$W/devcloud.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$W/devcloud.out" ] && break; sleep 0.1; done
cloud=$(head -n1 "$W/devcloud.out")
case "$cloud" in http://*) ;; *) echo "bench_daemon: devcloud did not start: $cloud" >&2; exit 1 ;; esac

fixture=$root/tests/hardware/fixtures/hwid/dmi-placeholder-name
cp -r "$fixture/root/." "$R/"
cp -r "$fixture/cmd" "$W/cmd"
stand_in() {  # name, argument check, canned file
  printf '#!/bin/sh\n%s || exit 2\nf="%s"\n[ -f "$f" ] || { echo "%s: no such device" >&2; exit 1; }\nexec cat "$f"\n' \
    "$2" "$3" "$1" >"$W/bin/$1"
  chmod 755 "$W/bin/$1"
}
stand_in lsblk '[ "$*" = "-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID" ]' '$HW_CMD_DIR/lsblk.json'
stand_in lspci '[ "$1 $2" = "-vmm -s" ] && [ $# -eq 3 ]' '$HW_CMD_DIR/lspci-$3.txt'
stand_in lsusb '[ "$1" = "-d" ] && [ $# -eq 2 ]' '$HW_CMD_DIR/lsusb-$(printf %s "$2" | tr : -).txt'
# The shipped settings (log level included), pointed at devcloud.
sed -i -e "s|^Server = .*|Server = $cloud|" -e "s|^CacheDir = .*|CacheDir = $W/cache|" \
  -e "s|^ClientSecret = .*|ClientSecret = devcloud-client-secret-000000000|" "$settings"
printf 'TALVEXID_OAUTH_URI=%s\nOPENAPI_QVS_API=%s/v1\nTALVEX_SYNC_SERVER_API=%s/api/v1\n' "$cloud" "$cloud" "$cloud" \
  >"$R/etc/environment"
printf '[Version]\nEditionName=Professional\nMajorVersion=6\nMinorVersion=1\n' >"$R/etc/os-version"
printf 'bench-machine\n' >"$R/etc/hostname"
printf '[Release]\nVersion=20\nType=Professional\n' >"$R/etc/talvex-version"

# ---- buses: a private system bus for the whole run, a session bus configuration for every start -
bus_config() {  # type, listen address, service directory
  cat <<EOF
<busconfig><type>$1</type><listen>$2</listen><auth>EXTERNAL</auth><servicedir>$3</servicedir>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/></policy></busconfig>
EOF
}
bus_config system "unix:path=$W/system_bus_socket" "$W/system-services" >"$W/system.conf"
bus_config session "unix:tmpdir=$W/tmp" "$W/session-services" >"$W/session.conf"
read -r system_address system_pid <<<"$(dbus-daemon --config-file="$W/system.conf" --fork --print-address=1 \
  --print-pid=1 | tr '\n' ' ')"
pids+=("$system_pid")

cat >"$W/run-helper.sh" <<EOF
#!/bin/sh
export TALVEX_SYSROOT='$R' HOME='$W/home' HW_CMD_DIR='$W/cmd' PATH='$W/bin:/usr/sbin:/usr/bin:/sbin:/bin'
export DBUS_SYSTEM_BUS_ADDRESS='$system_address' TALVEX_IDLE_TIMEOUT=7200
echo \$\$ >> '$W/helper.pids'
exec '$helper' >> '$W/helper.log' 2>&1
EOF
printf 'bench-keyring-password' >"$W/keyring-password"
cat >"$W/run-keyring.sh" <<EOF
#!/bin/sh
export HOME='$W/home'
unset XDG_RUNTIME_DIR
echo \$\$ >> '$W/keyring.pids'
exec gnome-keyring-daemon --foreground --unlock --components=secrets < '$W/keyring-password' >> '$W/keyring.log' 2>&1
EOF
chmod 755 "$W/run-helper.sh" "$W/run-keyring.sh"
printf '[D-BUS Service]\nName=com.talvex.sync.Helper\nExec=%s\nUser=root\n' "$W/run-helper.sh" \
  >"$W/system-services/com.talvex.sync.Helper.service"
printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s\n' "$W/run-keyring.sh" \
  >"$W/session-services/org.freedesktop.secrets.service"
# The helper runs before the first measured start, as on a desktop that has been up for a while.
DBUS_SYSTEM_BUS_ADDRESS=$system_address gdbus call --system -d com.talvex.sync.Helper -o /com/talvex/sync/Helper \
  -m com.talvex.sync.Helper.GetHardware >/dev/null

export TALVEX_SYSROOT=$R HOME=$W/home TMPDIR=$W/tmp USER=${USER:-$(id -un)} DBUS_SYSTEM_BUS_ADDRESS=$system_address
export XDG_CONFIG_HOME=$W/home/.config XDG_DATA_HOME=$W/home/.local/share XDG_CACHE_HOME=$W/home/.cache

# ---- sign-in: one daemon signs the devcloud demo account in; the keyring keeps the session ------
sign_in() {
  local addr bus_pid d_pid desk_pid ok=0
  read -r addr bus_pid <<<"$(dbus-daemon --config-file="$W/session.conf" --fork --print-address=1 --print-pid=1 |
    tr '\n' ' ')"
  export DBUS_SESSION_BUS_ADDRESS=$addr
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.StartServiceByName org.freedesktop.secrets 0 >/dev/null
  "$build/tools/devdesktop/devdesktop" --devcloud "$cloud" --uid 10001 >"$W/devdesktop.log" 2>&1 & desk_pid=$!
  "$daemon" >"$W/sign-in-daemon.log" 2>&1 & d_pid=$!
  for _ in $(seq 200); do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
      com.talvex.talvexid 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  gdbus call --session -d com.talvex.kvcloud.Daemon -o /com/talvex/kvcloud/Daemon \
    -m com.talvex.kvcloud.Daemon.Login >/dev/null || true
  for _ in $(seq 200); do
    if gdbus call --session -d com.talvex.talvexid -o /com/talvex/talvexid -m org.freedesktop.DBus.Properties.Get \
      com.talvex.talvexid IsLogin 2>/dev/null | grep -q true; then ok=1; break; fi
    sleep 0.1
  done
  kill "$d_pid" "$desk_pid" 2>/dev/null || true
  wait "$d_pid" "$desk_pid" 2>/dev/null || true
  stop_recorded "$W/keyring.pids"
  kill "$bus_pid" 2>/dev/null || true
  unset DBUS_SESSION_BUS_ADDRESS
  [ "$ok" = 1 ] || { echo "bench_daemon: sign-in failed; daemon log:" >&2; tail -n 20 "$W/sign-in-daemon.log" >&2; return 1; }
}

measure() {  # prefix
  ISOLATE=0 BUS_CONFIG=$W/session.conf WARM_NAMES=org.freedesktop.secrets \
    "$here/daemon-metrics.sh" com.talvex.kvcloud.Daemon /com/talvex/kvcloud/Daemon com.talvex.kvcloud.Daemon \
    ${WRAP:-} "$daemon" 2>>"$W/metrics.log" >"$W/metrics.out" || {
    echo "bench_daemon: $1 measurement failed:" >&2; tail -n 20 "$W/metrics.log" >&2; return 1; }
  awk -v p="daemon_$1_" -F': ' '
    { print p $0; v[$1] = $2 }
    END { if (v["getid_calls_per_s"] > 0) printf "%stput_ratio: %.2f\n", p, v["getall_calls_per_s"] / v["getid_calls_per_s"] }
  ' "$W/metrics.out"
}

for mode in $modes; do
  case "$mode" in
    signed_out) measure signed_out ;;
    signed_in) sign_in && measure signed_in ;;
    *) echo "bench_daemon: unknown mode $mode" >&2 ;;
  esac
done
