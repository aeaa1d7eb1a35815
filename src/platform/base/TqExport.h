// Symbol visibility for the platform library. Everything the library
// offers to its users is marked TQ_EXPORT; the rest stays hidden.
#ifndef TQPLATFORM_TQEXPORT_H
#define TQPLATFORM_TQEXPORT_H

#define TQ_EXPORT __attribute__((visibility("default")))

#endif  // TQPLATFORM_TQEXPORT_H
