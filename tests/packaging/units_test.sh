#!/usr/bin/env bash
# The installed systemd units: `systemd-analyze verify` finds nothing to say
# about them, the service's offline exposure score is at most 3.0, and the
# paths in them follow the install prefix. Needs no running systemd.
#   units_test.sh BUILD_DIR
# Exits 77 (skipped) when systemd-analyze is not installed.
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (package systemd): skipped"
  exit 77
fi
stage=$(mktemp -d /tmp/vsc-units.XXXXXX)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage/root cmake --install "$build" --prefix /usr >/dev/null
units=$stage/root/usr/lib/systemd/system
service=$units/ods-host.service
socket=$units/ods-host.socket
[ -f "$service" ] && [ -f "$socket" ] || { echo "units not installed"; exit 1; }

# verify loads the units inside the staged root (so ExecStart= is looked up
# there) and needs the system's targets the units are ordered against.
system_units=/usr/lib/systemd/system
[ -f $system_units/sysinit.target ] || system_units=/lib/systemd/system
mkdir -p "$stage/root/lib/systemd/system"
cp "$system_units"/*.target "$stage/root/lib/systemd/system/"
said=$(systemd-analyze verify --man=no --root="$stage/root" "$socket" "$service" 2>&1) || {
  echo "systemd-analyze verify failed:"; echo "$said"; exit 1; }
if [ -n "$said" ]; then
  echo "systemd-analyze verify complains:"; echo "$said"; exit 1
fi

# What the host and its clients rely on.
expect() {  # expect FILE LINE
  grep -qxF -- "$2" "$1" || { echo "$(basename "$1") lacks: $2"; exit 1; }
}
expect "$service" "Type=notify"
expect "$service" "NotifyAccess=main"
expect "$service" "ExecStart=/usr/libexec/tqagent/ods-host --foreground"
expect "$service" "Requires=ods-host.socket"
expect "$service" "RestartPreventExitStatus=3"
expect "$service" "TimeoutStopSec=240"
expect "$service" "WantedBy=multi-user.target"
expect "$service" "ReadWritePaths=/run/tqagent"
if grep -q '^RuntimeDirectory' "$service"; then
  echo "ods-host.service manages /run/tqagent itself (it would take it from the group)"; exit 1
fi
expect "$socket" "ListenStream=/run/tqagent/ods-host.sock"
expect "$socket" "SocketUser=root"
expect "$socket" "SocketGroup=tqagent"
expect "$socket" "SocketMode=0660"
expect "$socket" "DirectoryMode=0750"
# The group and the folder it shares come with the units.
expect "$stage/root/usr/lib/tmpfiles.d/tqagent.conf" "d /run/tqagent 0750 root tqagent -"
expect "$stage/root/usr/lib/sysusers.d/tqagent.conf" "g tqagent -"

score=$(systemd-analyze security --offline=true --root="$stage/root" "$service" 2>&1 |
        sed -n 's/.*Overall exposure level for ods-host.service: \([0-9.]*\).*/\1/p')
[ -n "$score" ] || { echo "no exposure score"; exit 1; }
awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' || {
  echo "exposure $score is above 3.0:"
  systemd-analyze security --offline=true --root="$stage/root" "$service" | grep '✗'
  exit 1
}

# Another prefix: the units name the host where it is installed.
DESTDIR=$stage/other cmake --install "$build" --prefix /opt/vsc >/dev/null
expect "$stage/other/opt/vsc/lib/systemd/system/ods-host.service" \
  "ExecStart=/opt/vsc/libexec/tqagent/ods-host --foreground"
echo "units verify cleanly; ods-host.service exposure $score"
