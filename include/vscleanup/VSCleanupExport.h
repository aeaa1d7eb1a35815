// Symbol visibility of libvscleanup.so: only what is marked VSCLEANUP_EXPORT
// is visible to the library's users.
#ifndef VSCLEANUP_VSCLEANUPEXPORT_H
#define VSCLEANUP_VSCLEANUPEXPORT_H

#define VSCLEANUP_EXPORT __attribute__((visibility("default")))

#endif  // VSCLEANUP_VSCLEANUPEXPORT_H
