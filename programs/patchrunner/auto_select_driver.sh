#!/bin/sh
# The driver step of the upgrade program. Here the driver is the daemon
# vornshield of this program directory, not a kernel module, so the module
# tools become verbs of this script:
#   auto_select_driver.sh          the driver build for this system is in place
#                                  and can run (one build serves every Linux)
#   auto_select_driver.sh status   exit 0 while the daemon runs
#   auto_select_driver.sh stop     stops it and waits until it has ended
#   auto_select_driver.sh start    starts it and waits until it runs
# Under systemd the unit vornshield.service does the work (its stop leaves
# the product's unit alone: the start that carries an upgrade out may be the
# product's own); otherwise the service manager of the installation
# (vornservice) when its records name this daemon, so that they follow the
# daemon's restart, else the daemon is found by its program file and started
# in a session of its own.
set -u
dir=$(cd "$(dirname "$0")" && pwd -P)
daemon="$dir/vornshield"
unit=vornshield.service

use_systemd() {
  [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1 &&
    systemctl cat "$unit" >/dev/null 2>&1
}

# The daemon's path as a pattern of find's -lname (its wildcards escaped).
pattern=$(printf '%s' "$daemon" | sed 's/[][*?\\]/\\&/g')

# Ids of the processes running this directory's daemon; one whose program
# file was replaced under it reads as "(deleted)". One find reads every link.
daemon_pids() {
  find /proc/[0-9]*/exe -maxdepth 0 \( -lname "$pattern" -o -lname "$pattern (deleted)" \) -print 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/exe$|\1|'
}

# The installation's service records name this daemon (vornservice register).
recorded() {
  record="${VORN_STATE_DIR:-/var/lib/vorn}/services/vornshield.svc"
  [ -x "$dir/vornservice" ] && [ -f "$record" ] && grep -qxF "executable=$daemon" "$record"
}

# Polls for up to 5 s until the daemon runs (want=1) or has ended (want=0).
await() {
  i=0
  while [ "$i" -lt 50 ]; do
    if [ -n "$(daemon_pids)" ]; then running=1; else running=0; fi
    [ "$running" = "$1" ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

usage="usage: $(basename "$0") [status|stop|start]"
case "${1:-select}" in
  -h|--help)
    echo "$usage"
    ;;
  select)
    [ -f "$daemon" ] && [ -x "$daemon" ]
    ;;
  status)
    if use_systemd; then
      systemctl is-active --quiet "$unit"
    else
      [ -n "$(daemon_pids)" ]
    fi
    ;;
  stop)
    if use_systemd; then
      systemctl stop --job-mode=ignore-dependencies "$unit"
      exit $?
    fi
    if recorded; then
      "$dir/vornservice" stop vornshield >/dev/null || exit 1
    fi
    pids=$(daemon_pids)
    [ -z "$pids" ] && exit 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    await 0
    ;;
  start)
    if use_systemd; then
      systemctl start "$unit"
      exit $?
    fi
    [ -n "$(daemon_pids)" ] && exit 0
    if recorded; then
      "$dir/vornservice" start vornshield >/dev/null
      exit $?
    fi
    mkdir -p "$dir/log"
    setsid "$daemon" </dev/null >>"$dir/log/vornshield.out" 2>&1 &
    await 1
    ;;
  *)
    echo "$(basename "$0"): unknown argument $1" >&2
    echo "$usage" >&2
    exit 2
    ;;
esac
