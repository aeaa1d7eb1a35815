// The exported C functions.
#include "vscleanup/VSCleanupLib.h"

#include <string>

#include "vscleanup/vscleanup.h"

extern "C" int IsVSCleanupString(const char* text) {
  if (text == nullptr) return 0;
  return vscleanup::IsVSCleanupString(std::string(text)) ? 1 : 0;
}
