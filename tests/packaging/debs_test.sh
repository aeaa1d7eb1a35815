#!/usr/bin/env bash
# The Debian packages that scripts/package built: what each holds, how the
# units are handled on install and removal, and that the unpacked packages
# work: the tool runs and a program builds against the -dev package.
#   debs_test.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
dir=$1
source=$2
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
work=$(mktemp -d /tmp/vsc-debs.XXXXXX)
trap 'rm -rf "$work"' EXIT

deb() {  # deb PACKAGE: its .deb file
  local file
  for file in "$dir/$1"_*_"$arch".deb "$dir/$1"_*_all.deb; do
    [ -e "$file" ] && { realpath "$file"; return 0; }
  done
  echo "no package $1 in $dir" >&2
  return 1
}
holds() {  # holds PACKAGE PATH...
  local package=$1; shift
  local listing
  listing=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}' | sed 's|^\./|/|')
  for path in "$@"; do
    grep -qxF -- "$path" <<<"$listing" || { echo "$package lacks $path"; exit 1; }
  done
}
lacks() {  # lacks PACKAGE PATTERN
  if dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -qE -- "$2"; then
    echo "$1 holds $2"; exit 1
  fi
}

version=$(dpkg-deb -f "$(deb vscleanup)" Version)
holds libvscleanup1 "/$libdir/libvscleanup.so.1" "/$libdir/libvscleanup.so.$version"
holds libtqplatform1 "/$libdir/libtqplatform.so.1" "/$libdir/libtqplatform.so.$version"
lacks libvscleanup1 '\.so$'
lacks libtqplatform1 '\.so$'
holds libvscleanup-dev "/$libdir/libvscleanup.so" "/$libdir/libtqplatform.so" \
  "/$libdir/pkgconfig/vscleanup.pc" "/$libdir/pkgconfig/vscleanup-c.pc" \
  "/$libdir/cmake/vscleanup/vscleanupConfig.cmake" \
  /usr/include/vscleanup/VSCleanupClient.h /usr/include/vscleanup/vscleanup_c.h \
  /usr/include/vscleanup/platform/log/EvDebug.h
holds python3-vscleanup /usr/lib/python3/dist-packages/vscleanup/__init__.py \
  /usr/lib/python3/dist-packages/vscleanup/_location.py
lacks python3-vscleanup '__pycache__|\.pyc$'
[ "$(dpkg-deb -f "$(deb python3-vscleanup)" Architecture)" = all ]
holds vscleanup /usr/bin/vscleanup /usr/libexec/tqagent/ods-host \
  /lib/systemd/system/ods-host.service /lib/systemd/system/ods-host.socket \
  /etc/tqagent/settings.ini /usr/share/doc/vscleanup/README.md \
  /usr/share/doc/vscleanup/examples/settings.ini \
  /usr/share/doc/vscleanup/examples/applications.ini
lacks vscleanup '^\./usr/lib/systemd/'

# The settings file is a conffile that names the installed library.
dpkg-deb -e "$(deb vscleanup)" "$work/control"
grep -qxF /etc/tqagent/settings.ini "$work/control/conffiles"
for package in libtqplatform1 libvscleanup1 libvscleanup-dev vscleanup python3-vscleanup; do
  dpkg-deb -x "$(deb "$package")" "$work/root"
done
# The packaged Python module loads the library by name: the packaged one
# lives where the loader looks.
grep -qxF 'LIBRARY_DIR = None' "$work/root/usr/lib/python3/dist-packages/vscleanup/_location.py"
grep -qxF "sLNVSCLEANUP = /$libdir/libvscleanup.so.1" "$work/root/etc/tqagent/settings.ini"
grep -qxF "ExecStart=/usr/libexec/tqagent/ods-host --foreground" \
  "$work/root/lib/systemd/system/ods-host.service"

# The packaged units verify and keep their exposure score inside the
# unpacked root (units_test.sh checks the same for cmake --install).
if command -v systemd-analyze >/dev/null; then
  system_units=/usr/lib/systemd/system
  [ -f $system_units/sysinit.target ] || system_units=/lib/systemd/system
  cp "$system_units"/*.target "$work/root/lib/systemd/system/"
  said=$(systemd-analyze verify --man=no --root="$work/root" \
           "$work/root/lib/systemd/system/ods-host.socket" \
           "$work/root/lib/systemd/system/ods-host.service" 2>&1) && [ -z "$said" ] || {
    echo "systemd-analyze verify on the packaged units:"; echo "$said"; exit 1; }
  systemd-analyze security --offline=true --threshold=30 --root="$work/root" \
    "$work/root/lib/systemd/system/ods-host.service" >/dev/null || {
    echo "the packaged ods-host.service is exposed above 3.0"; exit 1; }
fi

# The socket is enabled and started on install; the service is enabled (to
# start at boot) but never started by the package, and both are stopped on
# removal.
grep -q "deb-systemd-helper enable 'ods-host.socket'" "$work/control/postinst"
grep -q "deb-systemd-invoke start 'ods-host.socket'" "$work/control/postinst"
if grep -E "deb-systemd-invoke (start|restart) 'ods-host.service'" "$work/control/postinst"; then
  echo "the package starts ods-host.service itself"; exit 1
fi
grep -q "deb-systemd-helper enable 'ods-host.service'" "$work/control/postinst" || {
  echo "the package does not enable ods-host.service (it starts at boot)"; exit 1; }
grep -qx "WantedBy=multi-user.target" "$work/root/lib/systemd/system/ods-host.service"
grep -q "deb-systemd-invoke stop 'ods-host.socket'" "$work/control/prerm"
grep -q "deb-systemd-invoke stop ods-host.service" "$work/control/prerm"

# Packaged programs carry no run path: the libraries are where the loader
# looks.
for file in usr/bin/vscleanup usr/libexec/tqagent/ods-host "$libdir/libvscleanup.so.$version" \
            "$libdir/libtqplatform.so.$version"; do
  if readelf -d "$work/root/$file" | grep -qE 'RUNPATH|RPATH'; then
    echo "$file has a run path"; exit 1
  fi
done

# The unpacked packages work (logging into a root of their own).
export LD_LIBRARY_PATH=$work/root/$libdir AGENT_ROOT=$work/quiet
"$work/root/usr/bin/vscleanup" check "VSBEX -j 1"
export PKG_CONFIG_PATH=$work/root/$libdir/pkgconfig
# shellcheck disable=SC2046  # the flags are words
clang++ "$source/tests/packaging/consumer/consumer.cpp" -o "$work/consumer" \
  $(pkg-config --cflags --libs vscleanup)
"$work/consumer" >/dev/null
# shellcheck disable=SC2046
clang "$source/tests/packaging/consumer_c/consumer.c" -o "$work/consumer-c" \
  $(pkg-config --cflags --libs vscleanup-c)
"$work/consumer-c" >/dev/null
PYTHONPATH=$work/root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
  'import vscleanup; assert vscleanup.is_cleanup_string("VSBEX -j 1")'
unset LD_LIBRARY_PATH PKG_CONFIG_PATH AGENT_ROOT

# Installed on this machine and purged again. Only as root, and only where
# no installation, configuration, state or log of the agent is present: the
# test then owns everything it makes, and removes it on any way out. (A
# folder of empty files, such as the empty agent.log a program run without
# AGENT_ROOT leaves, holds nothing to lose.)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }
holds_data() { [ -n "$(find "$1" -mindepth 1 \( -not -type f -o -size +0 \) -print -quit)" ]; }
packages=(libtqplatform1 libvscleanup1 vscleanup python3-vscleanup)
agent_paths=(/etc/tqagent /var/lib/tqagent /var/log/tqagent /run/tqagent)
present=
for package in "${packages[@]}" libvscleanup-dev; do installed "$package" && present+=" $package"; done
for path in /etc/tqagent /var/lib/tqagent; do [ -e "$path" ] && present+=" $path"; done
for path in /var/log/tqagent /run/tqagent; do
  if [ -L "$path" ] || { [ -e "$path" ] && { [ ! -d "$path" ] || holds_data "$path"; }; }; then
    present+=" $path"
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages were not installed and purged"
elif [ -n "$present" ]; then
  echo "already on this machine:$present; the packages were not installed and purged"
else
  stop_host() {
    local pid
    pid=$(cat /run/tqagent/ods-host.pid 2>/dev/null) || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  }
  group_before=$(getent group tqagent || true)
  remove_all() {
    stop_host
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >>"$work/apt.log" 2>&1 || true
    rm -rf "${agent_paths[@]}"
    # The system group the package made stays after a purge, as Debian
    # keeps system groups; the test takes away what it brought.
    if [ -z "$group_before" ] && getent group tqagent >/dev/null; then
      delgroup --quiet --system tqagent >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
  }
  trap remove_all EXIT
  debs=()
  for package in "${packages[@]}"; do debs+=("$(deb "$package")"); done
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" \
    >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }

  # What a working installation writes: an application, a credential with
  # its password (the file and its lock), the journal of a job that ran and
  # took its VM back, log lines.
  cat >/etc/tqagent/applications.ini <<EOF_APPS
[PURGE]
nAppIdPart1 = 4
nAppIdPart2 = 2
sInstanceType = command
sCredentialsFile = purge
opt.command = /bin/true
EOF_APPS
  printf 's3cret\n' | vscleanup credentials set PURGE esx-07 --user ops >/dev/null
  /usr/bin/python3 -c '
import vscleanup
with vscleanup.registered_vm(7, (4, 2), "esx-07", "vm", "g-7", "domain"):
    pass'
  vscleanup run "$(vscleanup generate --job 8 --app NOSUCH --vm-host h --vm-name n --vm-guid g \
    --vm-cleanup domain)" >/dev/null 2>&1 || true
  for path in /etc/tqagent/credentials/purge /etc/tqagent/credentials/purge.lock \
              /var/lib/tqagent/vscleanup /var/log/tqagent/agent.log; do
    [ -e "$path" ] || { echo "the installed packages did not write $path"; exit 1; }
  done
  grep -q s3cret /etc/tqagent/credentials/purge
  stop_host

  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >>"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; exit 1; }
  for path in /etc/tqagent /var/lib/tqagent /var/log/tqagent; do
    if [ -e "$path" ]; then
      echo "purge left $path:"; find "$path"; exit 1
    fi
  done
  echo "installed, used and purged: nothing left in /etc/tqagent, /var/lib/tqagent, /var/log/tqagent"
fi
echo "the Debian packages hold what they should and work unpacked"
