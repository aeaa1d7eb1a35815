#!/usr/bin/env bash
# Installs the build into a staging folder and builds a small program against
# the installed package with g++ and clang++, each with pkg-config and with
# find_package.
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
            lib/systemd/system/ods-host.socket; do
  [ -e "$stage/usr/$path" ] || { echo "missing: $path"; exit 1; }
done
grep -q '^TimeoutStopSec=180$' "$stage/usr/lib/systemd/system/ods-host.service"

# The installed tree may move: programs find their libraries relative to
# themselves.
mv "$stage/usr" "$stage/moved"
"$stage/moved/bin/vscleanup" check "VSBEX -j 1" 
"$stage/moved/libexec/tqagent/ods-host" --help >/dev/null

# Consumers name no C++ standard themselves: the package carries C++17 (g++
# defaults to it, clang++ 14 does not). Both compilers, both ways.
export PKG_CONFIG_PATH=$stage/moved/lib/pkgconfig
grep -q -- '-std=c++17' "$PKG_CONFIG_PATH/vscleanup.pc"
for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || { echo "missing compiler: $compiler"; exit 1; }
  # pkg-config
  # shellcheck disable=SC2046  # the flags are words
  "$compiler" "$source/tests/packaging/consumer/consumer.cpp" -o "$stage/by-pkg-config-$compiler" \
    $(pkg-config --cflags --libs vscleanup)
  LD_LIBRARY_PATH=$stage/moved/lib "$stage/by-pkg-config-$compiler" >/dev/null

  # find_package
  cmake -S "$source/tests/packaging/consumer" -B "$stage/consumer-$compiler" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$stage/moved" >/dev/null
  cmake --build "$stage/consumer-$compiler" >/dev/null
  "$stage/consumer-$compiler/consumer" >/dev/null  # the imported target carries the run path
done
echo "installed package works with pkg-config and find_package, with g++ and clang++"
