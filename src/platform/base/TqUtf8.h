// TqUtf8SequenceLength: the one reader of UTF-8 that the platform's text
// escapers share (the log's, JSON's, the providers').
#ifndef TQPLATFORM_BASE_TQUTF8_H
#define TQPLATFORM_BASE_TQUTF8_H

#include <cstddef>
#include <string_view>

#include "platform/base/TqExport.h"

// The length (2 to 4) of the well-formed UTF-8 sequence of two or more
// bytes that starts |text| at |at|, or 0 when there is none there: a
// continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short. ASCII bytes give 0 too.
TQ_EXPORT size_t TqUtf8SequenceLength(std::string_view text, size_t at);

#endif  // TQPLATFORM_BASE_TQUTF8_H
