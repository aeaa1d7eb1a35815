// EvEscape: makes any text safe to write as part of one log line.
//
// The result holds no byte below 0x20, no DEL and no invalid UTF-8, so a
// logged value can never end its line early or start a forged one, and a
// terminal shows it as text. The form is reversible; a backslash starts
// every escape and stands for nothing else:
//   backslash   \\         newline  \n      carriage return  \r      tab  \t
//   any other byte below 0x20, DEL (0x7f), a byte that is not part of a
//   well-formed UTF-8 sequence, and each byte of a C1 control character
//   (U+0080 to U+009F)                                 \xhh (two lower-case hex digits)
// Well-formed UTF-8 (shortest form, no surrogates, at most U+10FFFF) is kept
// as it is. Pure functions: thread-safe.
#ifndef TQPLATFORM_EVESCAPE_H
#define TQPLATFORM_EVESCAPE_H

#include <string>
#include <string_view>

#include "platform/base/TqExport.h"

// Appends |text| to |out| in escaped form.
TQ_EXPORT void EvAppendEscaped(std::string& out, std::string_view text);

// |text| in escaped form.
TQ_EXPORT std::string EvEscape(std::string_view text);

#endif  // TQPLATFORM_EVESCAPE_H
