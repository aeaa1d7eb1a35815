#!/usr/bin/env bash
# libvscleanup.so shows its exported interface and nothing else: in the
# version node VSCLEANUP_1.0 the C functions for cleanup strings and the
# classes vscleanup, vscleanupVM, VSCleanupClient and VSCleanupService; in
# VSCLEANUP_1.1 the C interface of vscleanup_c.h.
#   exports_test.sh LIBRARY
set -euo pipefail
# Every exported symbol carries one of the version nodes (each node itself
# shows as an absolute symbol of its name).
listed=$(nm -D --defined-only -C "$1" | cut -d' ' -f3- | grep -vxE 'VSCLEANUP_1\.[01]')
unversioned=$(grep -vE '@@VSCLEANUP_1\.[01]$' <<<"$listed" || true)
if [ -n "$unversioned" ]; then
  echo "exported without a version node:"
  echo "$unversioned"
  exit 1
fi
in_node() { sed -n "s/@@$1\$//p" <<<"$listed"; }
first=$(in_node 'VSCLEANUP_1\.0')
second=$(in_node 'VSCLEANUP_1\.1')

for wanted in IsVSCleanupString ProcessVSCleanupString GetOnDemandSvcLibInstance \
              'vscleanup::GenerateVSCleanupString' 'vscleanup::c_recentCleanupMap' \
              'VSCleanupClient::Connect()' 'vtable for VSCleanupService'; do
  grep -qF -- "$wanted" <<<"$first" || { echo "not exported in VSCLEANUP_1.0: $wanted"; exit 1; }
done
unexpected=$(grep -vE '^(IsVSCleanupString|ProcessVSCleanupString|GetOnDemandSvcLibInstance)$|^(vscleanup|vscleanupVM|VSCleanupClient|VSCleanupService)::|^(typeinfo|typeinfo name|vtable) for (vscleanup|VSCleanupService)$' <<<"$first" || true)
if [ -n "$unexpected" ]; then
  echo "exported in VSCLEANUP_1.0 but not part of the interface:"
  echo "$unexpected"
  exit 1
fi

# The C interface: exactly the functions its header declares, as C names.
header=$(dirname "$0")/../../include/vscleanup/vscleanup_c.h
declared=$(grep -oE '\bvsc_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
if [ "$(sort <<<"$second")" != "$declared" ]; then
  echo "VSCLEANUP_1.1 holds:"; sort <<<"$second"
  echo "vscleanup_c.h declares:"; echo "$declared"
  exit 1
fi
echo "libvscleanup.so exports its interface only"
