// The exported C functions.
#include "vscleanup/VSCleanupLib.h"

#include <string>

#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/vscleanup.h"

extern "C" int IsVSCleanupString(const char* text) {
  if (text == nullptr) return 0;
  return vscleanup::IsVSCleanupString(std::string(text)) ? 1 : 0;
}

extern "C" int ProcessVSCleanupString(const char* cleanupString) {
  if (cleanupString == nullptr) return 0;
  VSCleanupClient client;
  return client.HandleCleanupString(cleanupString) ? 1 : 0;
}
