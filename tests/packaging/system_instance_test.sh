#!/usr/bin/env bash
# The Debian packages installed on this machine, as an administrator installs
# them, and the system instance they set up used by jobs of other users:
#   - postinst makes the group tqagent and the run folder root:tqagent 0750;
#   - the host, started as the packaged socket unit starts it (its modes and
#     group), cleans the VM of a member's job that is killed;
#   - a user outside the group is told which group to join and starts no
#     host of its own; with the system instance stopped, a member fails with
#     one line ([OnDemand] bSystemOnly) and starts none either;
#   - removal without systemd stops the host by its pid file.
# Purges the packages and removes its users again at the end.
#   system_instance_test.sh PACKAGE_DIR
# Needs root; exits 77 (skipped) without it or where systemd runs (the
# packaged units would really start).
set -euo pipefail
dir=$(cd "$1" && pwd)
arch=$(dpkg --print-architecture)
if [ "$(id -u)" -ne 0 ]; then echo "needs root: skipped"; exit 77; fi
if [ -d /run/systemd/system ]; then echo "systemd runs here: skipped"; exit 77; fi

member=vsctest-pkg-member
other=vsctest-pkg-other
work=$(mktemp -d /tmp/vsc-system.XXXXXX)
chmod 0755 "$work"
activator=
cleanup() {
  [ -n "$activator" ] && kill -KILL "$activator" 2>/dev/null || true
  pkill -KILL -u "$member" 2>/dev/null || true
  pkill -KILL -u "$other" 2>/dev/null || true
  if [ -f /run/tqagent/ods-host.pid ]; then kill -KILL "$(cat /run/tqagent/ods-host.pid)" 2>/dev/null || true; fi
  dpkg --purge vscleanup libvscleanup-dev libvscleanup1 libtqplatform1 >/dev/null 2>&1 || true
  userdel "$member" >/dev/null 2>&1 || true
  userdel "$other" >/dev/null 2>&1 || true
  rm -rf "$work" /run/tqagent /etc/tqagent /var/log/tqagent /var/lib/tqagent
}
trap cleanup EXIT
fail() { echo "system instance: $*"; [ -f /var/log/tqagent/agent.log ] && tail -20 /var/log/tqagent/agent.log; exit 1; }
# until SECONDS COMMAND...: waits for COMMAND to succeed.
until_ok() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}

dpkg -i "$dir"/{libtqplatform1,libvscleanup1,vscleanup}_*_"$arch".deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the packages do not install"; }

# What postinst and the packaged files made.
getent group tqagent >/dev/null || fail "postinst made no group tqagent"
[ "$(stat -c '%U:%G %a' /run/tqagent)" = "root:tqagent 750" ] ||
  fail "/run/tqagent is $(stat -c '%U:%G %a' /run/tqagent), not root:tqagent 750"
unit=/lib/systemd/system/ods-host.socket
mode=$(sed -n 's/^SocketMode=//p' "$unit")
group=$(sed -n 's/^SocketGroup=//p' "$unit")
[ "$mode" = 0660 ] && [ "$group" = tqagent ] || fail "the socket unit gives mode $mode, group $group"
grep -qx 'bSystemOnly = 1' /etc/tqagent/settings.ini || fail "packaged settings lack bSystemOnly = 1"

useradd --system --no-create-home --shell /usr/sbin/nologin "$member"
useradd --system --no-create-home --shell /usr/sbin/nologin "$other"
adduser --quiet "$member" tqagent

# An application whose cleanup command notes what it cleaned.
cat >"$work/cleanup.sh" <<EOF
#!/bin/sh
echo "\$1|\$2|\$3|\$4|\$5" >> "$work/cleaned"
EOF
chmod 0755 "$work/cleanup.sh"
cat >/etc/tqagent/applications.ini <<EOF
[PKG]
nAppIdPart1 = 4
nAppIdPart2 = 2
sInstanceType = command
opt.command = $work/cleanup.sh
EOF
sed -i 's/^nLevel = 0/nLevel = 1/' /etc/tqagent/settings.ini

# The host as the socket unit starts it: the listening socket passed, with
# the unit's group and mode.
systemd-socket-activate -l /run/tqagent/ods-host.sock /usr/libexec/tqagent/ods-host --foreground \
  >"$work/activate.log" 2>&1 &
activator=$!
until_ok 10 test -S /run/tqagent/ods-host.sock || fail "systemd-socket-activate did not listen"
chgrp "$group" /run/tqagent/ods-host.sock
chmod "$mode" /run/tqagent/ods-host.sock

as() { local user=$1; shift; runuser -u "$user" -- env HOME=/ "$@"; }

# A member's job, killed, has its VM cleaned by root's host.
as "$member" vscleanup watch --job 71 --app 4:2 --vm esx-07 member-vm g-71 domain -- sleep 60 \
  >"$work/watch.log" 2>&1 &
until_ok 20 grep -qs "Register VM \[member-vm" /var/log/tqagent/agent.log ||
  { cat "$work/watch.log"; fail "the member's job did not register"; }
watcher=$(sed -n 's/.*job=71 .*Register process \[\([0-9]*\)\].*/\1/p' /var/log/tqagent/agent.log)
[ "$(stat -c %u "/proc/$watcher")" = "$(id -u "$member")" ] || fail "the job is not the member's"
seen=$(as "$member" vscleanup status) || fail "the member cannot read the status"
grep -q "of uid $(id -u "$member") ($member), job 71" <<<"$seen" ||
  { echo "$seen"; fail "the member does not see its job"; }
kill -KILL "$watcher"
until_ok 10 grep -qx "esx-07|member-vm|g-71|71|domain" "$work/cleaned" 2>/dev/null ||
  fail "the member's VM was not cleaned"

# A user outside the group gets the line saying what to do, and no host.
if as "$other" vscleanup watch --job 72 --app 4:2 --vm esx-07 v g-72 domain -- true \
  >"$work/other.log" 2>&1; then
  fail "a user outside the group was served"
fi
grep -q "permission denied: add $other to group tqagent" "$work/other.log" ||
  { cat "$work/other.log"; fail "the outsider was not told which group to join"; }
if pgrep -u "$other" ods-host >/dev/null; then fail "the outsider started a host of its own"; fi
[ ! -e "/tmp/tqagent-$(id -u "$other")" ] || fail "the outsider made a run folder of its own"

# The system instance stopped: a member fails at once, starting nothing.
host=$(cat /run/tqagent/ods-host.pid)
kill -TERM "$activator" "$host" 2>/dev/null || true
until_ok 20 sh -c "! kill -0 $host 2>/dev/null" || fail "the host did not stop"
wait "$activator" 2>/dev/null || true
activator=
rm -f /run/tqagent/ods-host.sock
if as "$member" vscleanup watch --job 73 --app 4:2 --vm esx-07 v g-73 domain -- true \
  >"$work/alone.log" 2>&1; then
  fail "a member was served with no system instance"
fi
grep -q "bSystemOnly" "$work/alone.log" || { cat "$work/alone.log"; fail "no line on bSystemOnly"; }
if pgrep -u "$member" ods-host >/dev/null; then fail "the member started a host of its own"; fi

# Root's client launches the system instance on demand; removing the
# package without systemd stops it.
vscleanup watch --job 74 --app 4:2 --vm esx-07 v g-74 domain -- true >"$work/root.log" 2>&1 ||
  { cat "$work/root.log"; fail "root's job was not served by a host launched on demand"; }
host=$(cat /run/tqagent/ods-host.pid)
kill -0 "$host" || fail "no host runs after root's job"
dpkg -r vscleanup >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "removal failed"; }
if kill -0 "$host" 2>/dev/null; then fail "removal left the host (pid $host) running"; fi
echo "the system instance serves the group's members and no one else"
