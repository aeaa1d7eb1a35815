// The exported C functions. Nothing thrown crosses them: a failure is the
// result 0 and a log line.
#include "vscleanup/VSCleanupLib.h"

#include <exception>
#include <string>

#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/vscleanup.h"

extern "C" int IsVSCleanupString(const char* text) {
  if (text == nullptr) return 0;
  try {
    return vscleanup::IsVSCleanupString(std::string(text)) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

extern "C" int ProcessVSCleanupString(const char* cleanupString) {
  if (cleanupString == nullptr) return 0;
  try {
    VSCleanupClient client;
    return client.HandleCleanupString(cleanupString) ? 1 : 0;
  } catch (const std::exception& e) {
    EvDebug().Error("int ProcessVSCleanupString(const char*)", "The cleanup string failed: %s",
                    e.what());
    return 0;
  }
}
