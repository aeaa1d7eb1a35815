#!/usr/bin/env bash
# Installs the build into a staging folder and builds a small program against
# the installed package twice: with pkg-config and with find_package.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
stage=$(mktemp -d /tmp/vsc-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/usr" >/dev/null
for path in bin/vscleanup libexec/tqagent/ods-host lib/libvscleanup.so lib/libtqplatform.so \
            include/vscleanup/VSCleanupClient.h include/vscleanup/platform/log/EvDebug.h \
            include/vscleanup/protocol/VSCleanupMessages.h lib/pkgconfig/vscleanup.pc \
            lib/cmake/vscleanup/vscleanupConfig.cmake lib/systemd/system/ods-host.service \
            lib/tqagent/providers/command.so lib/tqagent/providers/libvirt.so; do
  [ -e "$stage/usr/$path" ] || { echo "missing: $path"; exit 1; }
done
grep -q '^TimeoutStopSec=180$' "$stage/usr/lib/systemd/system/ods-host.service"

# The installed tree may move: programs find their libraries relative to
# themselves.
mv "$stage/usr" "$stage/moved"
"$stage/moved/bin/vscleanup" check "VSBEX -j 1" 
"$stage/moved/libexec/tqagent/ods-host" --help >/dev/null
for module in command libvirt; do  # the modules find the platform library of their tree
  ldd "$stage/moved/lib/tqagent/providers/$module.so" | grep libtqplatform |
    grep -q "=> $stage/moved/lib/" ||
    { echo "provider module $module.so does not find the moved platform library"; exit 1; }
done

# pkg-config
PKG_CONFIG_PATH=$stage/moved/lib/pkgconfig
export PKG_CONFIG_PATH
g++ -std=c++17 "$source/tests/packaging/consumer/consumer.cpp" -o "$stage/by-pkg-config" \
  $(pkg-config --cflags --libs vscleanup)
LD_LIBRARY_PATH=$stage/moved/lib "$stage/by-pkg-config" >/dev/null

# find_package
cmake -S "$source/tests/packaging/consumer" -B "$stage/consumer-build" \
  -DCMAKE_PREFIX_PATH="$stage/moved" >/dev/null
cmake --build "$stage/consumer-build" >/dev/null
"$stage/consumer-build/consumer" >/dev/null  # the imported target carries the run path
echo "installed package works with pkg-config and find_package"
