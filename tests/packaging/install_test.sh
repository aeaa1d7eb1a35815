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
# Whatever the programs below log goes to a root of the test's own, not to
# this machine's /var/log/tqagent.
export AGENT_ROOT=$stage/quiet

cmake --install "$build" --prefix "$stage/usr" >/dev/null
for path in bin/vscleanup libexec/tqagent/ods-host lib/libvscleanup.so lib/libtqplatform.so \
            include/vscleanup/VSCleanupClient.h include/vscleanup/platform/log/EvDebug.h \
            include/vscleanup/protocol/VSCleanupMessages.h include/vscleanup/vscleanup_c.h \
            lib/pkgconfig/vscleanup.pc lib/pkgconfig/vscleanup-c.pc \
            lib/cmake/vscleanup/vscleanupConfig.cmake lib/systemd/system/ods-host.service \
            lib/systemd/system/ods-host.socket \
            share/man/man1/vscleanup.1 share/man/man8/ods-host.8 share/man/man5/vscleanup-config.5 \
            share/bash-completion/completions/vscleanup \
            lib/tqagent/providers/command.so lib/tqagent/providers/libvirt.so; do
  [ -e "$stage/usr/$path" ] || { echo "missing: $path"; exit 1; }
done
grep -q '^TimeoutStopSec=240$' "$stage/usr/lib/systemd/system/ods-host.service"

# The man pages format without a warning; the completion loads in bash.
for page in "$stage"/usr/share/man/man*/*; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man page $page: $warnings"; exit 1; }
done
bash -c "source '$stage/usr/share/bash-completion/completions/vscleanup' && complete -p vscleanup" >/dev/null
# What it offers, alone and beside bash-completion's helpers: the command
# after "watch ... --", the cleanup actions for a cleanup text.
completion_cases='
vscleanup watch --job 1 --app 17:1 -- printen|printenv
vscleanup watch --job 1 --vm test:///default n g |domain revert: shutdown snapshot: start volume:
vscleanup watch --job 1 --vm h n g sn|snapshot:
vscleanup watch --job 1 --vm h n g domain --|-- --app --help --job --vm
vscleanup watch --job 1 --vm h |
vscleanup generate --vm-cleanup re|revert:
vscleanup generate --job 1 --vm-cleanup |domain revert: shutdown snapshot: start volume:'
for helpers in none /usr/share/bash-completion/bash_completion; do
  [ "$helpers" = none ] || [ -f "$helpers" ] || continue
  # shellcheck disable=SC2016  # expanded by the inner shell
  said=$(bash -c '
    [ "$1" = none ] || source "$1" 2>/dev/null
    source "$2"
    while IFS="|" read -r line expected; do
      [ -n "$line" ] || continue
      COMP_LINE=$line COMP_POINT=${#line}
      read -ra COMP_WORDS <<<"${line//:/ : }"
      [ "${line: -1}" = " " ] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=()
      _vscleanup vscleanup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
      got=$(printf "%s\n" "${COMPREPLY[@]}" | sort -u | xargs)
      [ "$got" = "$expected" ] || echo "completing [$line]: [$got], not [$expected]"
    done <<<"$3"' - "$helpers" "$stage/usr/share/bash-completion/completions/vscleanup" \
      "$completion_cases")
  [ -z "$said" ] || { echo "bash completion (helpers: $helpers):"; echo "$said"; exit 1; }
done

# The installed tree may move: programs find their libraries relative to
# themselves.
mv "$stage/usr" "$stage/moved"
"$stage/moved/bin/vscleanup" check "VSBEX -j 1" 
"$stage/moved/libexec/tqagent/ods-host" --help >/dev/null
version=$(sed -n 's/^project(vscleanup VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ "$("$stage/moved/bin/vscleanup" --version)" = "vscleanup $version" ]
[ "$("$stage/moved/libexec/tqagent/ods-host" --version)" = "ods-host $version" ]
for module in command libvirt; do  # the modules find the platform library of their tree
  ldd "$stage/moved/lib/tqagent/providers/$module.so" | grep libtqplatform |
    grep -q "=> $stage/moved/lib/" ||
    { echo "provider module $module.so does not find the moved platform library"; exit 1; }
done

# config check from the installed tree, on a root of its own: a usable
# configuration passes, a misspelt option is named with its nearest name.
root=$stage/root
mkdir -p "$root/etc"
printf '[LAB]\nnAppIdPart1 = 17\nnAppIdPart2 = 1\nsInstanceType = libvirt\n' >"$root/etc/applications.ini"
AGENT_ROOT=$root "$stage/moved/bin/vscleanup" config check >/dev/null
printf 'opt.uriTempalte = test:///default\n' >>"$root/etc/applications.ini"
if out=$(AGENT_ROOT=$root "$stage/moved/bin/vscleanup" config check); then
  echo "config check passed a misspelt option"; exit 1
fi
grep -qF 'opt.uriTempalte: unknown option of the libvirt provider (did you mean opt.uriTemplate?)' <<<"$out"

# The Python module of the moved tree loads the library of that tree.
python_dir=$(ls -d "$stage"/moved/lib/python3*/*-packages)
PYTHONPATH=$python_dir PYTHONDONTWRITEBYTECODE=1 python3 -c '
import sys, vscleanup
assert vscleanup._lib._name.startswith(sys.argv[1]), vscleanup._lib._name
assert vscleanup.is_cleanup_string("VSBEX -j 1")' "$stage/moved/lib/"

# Consumers name no C++ standard themselves: the package carries C++17 (g++
# defaults to it, clang++ 14 does not). Both compilers, both ways. C
# programs get no C++ flags, and nobody gets the generic platform/ names
# on the include path: every installed header compiles on its own with the
# package's flags alone.
export PKG_CONFIG_PATH=$stage/moved/lib/pkgconfig
grep -q -- '-std=c++17' "$PKG_CONFIG_PATH/vscleanup.pc"
include=$stage/moved/include
for package in vscleanup vscleanup-c; do
  flags=$(pkg-config --cflags "$package")
  if grep -qE -- "-I$include/vscleanup( |$)" <<<"$flags"; then
    echo "$package.pc puts $include/vscleanup on the include path"; exit 1
  fi
done
if grep -q -- '-std=' <<<"$(pkg-config --cflags vscleanup-c)"; then
  echo "vscleanup-c.pc names a language standard"; exit 1
fi
while IFS= read -r header; do
  name=${header#"$include/"}
  # shellcheck disable=SC2046  # the flags are words
  echo "#include <$name>" | g++ -x c++ -fsyntax-only -Wall -Werror $(pkg-config --cflags vscleanup) - ||
    { echo "$name does not compile on its own"; exit 1; }
done < <(find "$include" -name '*.h')
for header in vscleanup/vscleanup_c.h vscleanup/VSCleanupLib.h; do
  for compiler in gcc clang; do
    # shellcheck disable=SC2046
    echo "#include <$header>" | "$compiler" -x c -std=c99 -pedantic-errors -fsyntax-only -Wall \
      -Werror $(pkg-config --cflags vscleanup-c) - || { echo "$header is not C99 for $compiler"; exit 1; }
  done
done
for compiler in gcc clang; do
  # shellcheck disable=SC2046
  "$compiler" -std=c99 "$source/tests/packaging/consumer_c/consumer.c" -o "$stage/c-$compiler" \
    $(pkg-config --cflags --libs vscleanup-c)
  LD_LIBRARY_PATH=$stage/moved/lib "$stage/c-$compiler" >/dev/null
  cmake -S "$source/tests/packaging/consumer_c" -B "$stage/consumer-c-$compiler" \
    -DCMAKE_C_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$stage/moved" >/dev/null
  cmake --build "$stage/consumer-c-$compiler" >/dev/null
  "$stage/consumer-c-$compiler/consumer" >/dev/null
done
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
echo "installed package works with pkg-config and find_package, from C++ (g++, clang++), C (gcc, clang) and Python"
