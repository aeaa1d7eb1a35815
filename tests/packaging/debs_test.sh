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

deb() { ls "$dir/$1"_*_"$arch".deb; }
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

holds libvscleanup1 "/$libdir/libvscleanup.so.1" "/$libdir/libvscleanup.so.1.0.0"
holds libtqplatform1 "/$libdir/libtqplatform.so.1" "/$libdir/libtqplatform.so.1.0.0"
lacks libvscleanup1 '\.so$'
lacks libtqplatform1 '\.so$'
holds libvscleanup-dev "/$libdir/libvscleanup.so" "/$libdir/libtqplatform.so" \
  "/$libdir/pkgconfig/vscleanup.pc" "/$libdir/cmake/vscleanup/vscleanupConfig.cmake" \
  /usr/include/vscleanup/VSCleanupClient.h /usr/include/vscleanup/platform/log/EvDebug.h
holds vscleanup /usr/bin/vscleanup /usr/libexec/tqagent/ods-host \
  /lib/systemd/system/ods-host.service /lib/systemd/system/ods-host.socket \
  /etc/tqagent/settings.ini /usr/share/doc/vscleanup/README.md \
  /usr/share/doc/vscleanup/examples/settings.ini \
  /usr/share/doc/vscleanup/examples/applications.ini
lacks vscleanup '^\./usr/lib/systemd/'

# The settings file is a conffile that names the installed library.
dpkg-deb -e "$(deb vscleanup)" "$work/control"
grep -qxF /etc/tqagent/settings.ini "$work/control/conffiles"
for package in libtqplatform1 libvscleanup1 libvscleanup-dev vscleanup; do
  dpkg-deb -x "$(deb "$package")" "$work/root"
done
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

# The socket is enabled and started on install; the service never is by the
# package, and both are stopped on removal.
grep -q "deb-systemd-helper enable 'ods-host.socket'" "$work/control/postinst"
grep -q "deb-systemd-invoke start 'ods-host.socket'" "$work/control/postinst"
if grep -E "deb-systemd-invoke (start|restart) 'ods-host.service'" "$work/control/postinst"; then
  echo "the package starts ods-host.service itself"; exit 1
fi
# The enable-on-first-install snippet is the socket's alone.
first_install=$(awk '/was-enabled defaults to true/,/End automatically added section/' \
                "$work/control/postinst")
grep -q "ods-host.socket" <<<"$first_install"
if grep -q "ods-host.service" <<<"$first_install"; then
  echo "the package enables ods-host.service on install"; exit 1
fi
grep -q "deb-systemd-invoke stop 'ods-host.socket'" "$work/control/prerm"
grep -q "deb-systemd-invoke stop ods-host.service" "$work/control/prerm"

# Packaged programs carry no run path: the libraries are where the loader
# looks.
for file in usr/bin/vscleanup usr/libexec/tqagent/ods-host "$libdir/libvscleanup.so.1.0.0" \
            "$libdir/libtqplatform.so.1.0.0"; do
  if readelf -d "$work/root/$file" | grep -qE 'RUNPATH|RPATH'; then
    echo "$file has a run path"; exit 1
  fi
done

# The unpacked packages work.
export LD_LIBRARY_PATH=$work/root/$libdir
"$work/root/usr/bin/vscleanup" check "VSBEX -j 1"
export PKG_CONFIG_PATH=$work/root/$libdir/pkgconfig
# shellcheck disable=SC2046  # the flags are words
clang++ "$source/tests/packaging/consumer/consumer.cpp" -o "$work/consumer" \
  $(pkg-config --cflags --libs vscleanup)
"$work/consumer" >/dev/null
echo "the Debian packages hold what they should and work unpacked"
