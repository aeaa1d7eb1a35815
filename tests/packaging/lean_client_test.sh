#!/usr/bin/env bash
# What a job process carries: no hypervisor library, and nothing of gRPC or
# protobuf (the fleet module's), is linked by the platform library or by a
# program that uses the client, and `vscleanup check` stays
# small (at most 15 shared objects mapped, the dynamic loader included, and
# at most 5 MiB peak RSS). The providers are modules only the host loads.
#   lean_client_test.sh BIN_DIR LIB_DIR
set -euo pipefail
bin=$1
lib=$2
fail() { echo "$*"; exit 1; }
# What the tool logs goes to a root of the test's own, not to this
# machine's /var/log/tqagent.
quiet=$(mktemp -d /tmp/vsc-lean.XXXXXX)
trap 'rm -rf "$quiet"' EXIT
export AGENT_ROOT=$quiet

for object in "$lib/libtqplatform.so" "$lib/libvscleanup.so" "$bin/vsc_testjob" "$bin/vscleanup"; do
  if ldd "$object" | grep -E 'libvirt|libxml2|libgnutls|libcurl|libkrb5'; then
    fail "$object links a hypervisor library"
  fi
  if ldd "$object" | grep -E 'libgrpc|libprotobuf|libgpr|libabsl'; then
    fail "$object links gRPC or protobuf"
  fi
done
if [ -f "$lib/tqagent/fleet/etcd.so" ]; then
  ldd "$lib/tqagent/fleet/etcd.so" | grep -q libgrpc++ || fail "the fleet module does not link gRPC"
fi
for module in command libvirt; do
  [ -f "$lib/tqagent/providers/$module.so" ] || fail "missing provider module $module.so"
done

# Objects the loader maps for `vscleanup check` (LD_DEBUG names each one it
# maps; the loader itself comes on top).
mapped=$(LD_DEBUG=files "$bin/vscleanup" check "VSBEX -j 1" 2>&1 >/dev/null |
         grep -c 'generating link map' || true)
mapped=$((mapped + 1))
echo "vscleanup check maps $mapped shared objects"
[ "$mapped" -le 15 ] || fail "vscleanup check maps $mapped shared objects (goal: at most 15)"

peak=$("$bin/vsc_peakrss" "$bin/vscleanup" check "VSBEX -j 1")
echo "vscleanup check peak RSS: $peak KiB"
[ "$peak" -le 5120 ] || fail "vscleanup check used $peak KiB (goal: at most 5120)"
echo "the client is lean"
