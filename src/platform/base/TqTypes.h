// Small shared platform types.
#ifndef TQPLATFORM_TQTYPES_H
#define TQPLATFORM_TQTYPES_H

#include <cstdint>

// A job id.
typedef int64_t TQJobID;

// A session handle on the server side.
typedef int64_t TqnHandle_t;

#endif  // TQPLATFORM_TQTYPES_H
