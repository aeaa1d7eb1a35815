// A program built against the installed package.
#include <vscleanup/VSCleanupClient.h>
#include <vscleanup/VSCleanupLib.h>
#include <vscleanup/vscleanup.h>

#include <cstdio>

int main() {
  const std::string text = vscleanup::GenerateVSCleanupString(1, "APP", "h", "n", "g", "c");
  VSCleanupClient client;  // builds; connects only when used
  std::printf("%d\n", IsVSCleanupString(text.c_str()));
  return IsVSCleanupString(text.c_str()) == 1 ? 0 : 1;
}
