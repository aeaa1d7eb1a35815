#!/usr/bin/env bash
# libvscleanup.so shows its exported interface and nothing else: the C
# functions and the classes vscleanup, vscleanupVM, VSCleanupClient and
# VSCleanupService.
#   exports_test.sh LIBRARY
set -euo pipefail
symbols=$(nm -D --defined-only -C "$1" | cut -d' ' -f3-)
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
