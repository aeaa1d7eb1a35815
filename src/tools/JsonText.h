// Writing JSON strings: a byte string as a JSON string literal.
#ifndef VSCLEANUP_TOOLS_JSONTEXT_H
#define VSCLEANUP_TOOLS_JSONTEXT_H

#include <string>

namespace tool {

// |text| as a quoted JSON string. Quotes, backslashes and control
// characters are escaped; valid UTF-8 is kept as it is, and every byte that
// is not part of valid UTF-8 becomes the code point of the same number
// (\u00XX), so the document is always valid JSON.
std::string JsonString(const std::string& text);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_JSONTEXT_H
