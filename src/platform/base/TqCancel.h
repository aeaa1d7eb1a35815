// TqCancel: the process's request that provider work still running give up.
//
// A service that stops and can no longer wait for the cleanups it runs
// raises it; providers that wait on something of their own (a cleanup
// command, say) watch Fd() beside it and give up, counting the work as
// failed, as soon as it is readable. Raised it stays until Lower (a service
// starting again in the same process, or a test). Thread-safe; the
// descriptor is made on first use and lives as long as the process.
#ifndef TQPLATFORM_TQCANCEL_H
#define TQPLATFORM_TQCANCEL_H

#include "platform/base/TqExport.h"

class TQ_EXPORT TqCancel {
 public:
  static void Raise();
  static void Lower();
  static bool Raised();
  // Readable (POLLIN) while raised; -1 when no descriptor could be made,
  // and then Raised() is what tells.
  static int Fd();
};

#endif  // TQPLATFORM_TQCANCEL_H
