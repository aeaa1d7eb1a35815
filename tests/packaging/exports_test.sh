#!/usr/bin/env bash
# libvscleanup.so shows its exported interface and nothing else: the C
# functions and the classes vscleanup, vscleanupVM, VSCleanupClient and
# VSCleanupService, all in one version node.
#   exports_test.sh LIBRARY
set -euo pipefail
# Every exported symbol carries the version node VSCLEANUP_1.0 (the node
# itself shows as an absolute symbol of that name).
listed=$(nm -D --defined-only -C "$1" | cut -d' ' -f3- | grep -vxF 'VSCLEANUP_1.0')
unversioned=$(grep -v '@@VSCLEANUP_1\.0$' <<<"$listed" || true)
if [ -n "$unversioned" ]; then
  echo "exported without the version node VSCLEANUP_1.0:"
  echo "$unversioned"
  exit 1
fi
symbols=$(sed 's/@@VSCLEANUP_1\.0$//' <<<"$listed")
for wanted in IsVSCleanupString ProcessVSCleanupString GetOnDemandSvcLibInstance \
              'vscleanup::GenerateVSCleanupString' 'vscleanup::c_recentCleanupMap' \
              'VSCleanupClient::Connect()' 'vtable for VSCleanupService'; do
  grep -qF -- "$wanted" <<<"$symbols" || { echo "not exported: $wanted"; exit 1; }
done
unexpected=$(grep -vE '^(IsVSCleanupString|ProcessVSCleanupString|GetOnDemandSvcLibInstance)$|^(vscleanup|vscleanupVM|VSCleanupClient|VSCleanupService)::|^(typeinfo|typeinfo name|vtable) for (vscleanup|VSCleanupService)$' <<<"$symbols" || true)
if [ -n "$unexpected" ]; then
  echo "exported but not part of the interface:"
  echo "$unexpected"
  exit 1
fi
echo "libvscleanup.so exports its interface only"
