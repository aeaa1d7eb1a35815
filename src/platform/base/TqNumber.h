// TqParseNumber: the one way the platform reads a whole decimal number from
// a setting, an option or a command-line argument.
//
// The whole text must be the number: optional '-' for signed types, then
// decimal digits; no blanks, no '+', no other base, nothing after it, and
// the value must fit the type. False (|value| untouched) otherwise.
#ifndef TQPLATFORM_BASE_TQNUMBER_H
#define TQPLATFORM_BASE_TQNUMBER_H

#include <charconv>
#include <string_view>
#include <type_traits>

template <typename T>
bool TqParseNumber(std::string_view text, T& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
  if (text.empty()) return false;
  T parsed{};
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, parsed, 10);
  if (result.ec != std::errc() || result.ptr != end) return false;
  value = parsed;
  return true;
}

// The same, also requiring lowest <= value <= highest.
template <typename T>
bool TqParseNumber(std::string_view text, T& value, T lowest, T highest) {
  T parsed{};
  if (!TqParseNumber(text, parsed) || parsed < lowest || parsed > highest) return false;
  value = parsed;
  return true;
}

#endif  // TQPLATFORM_BASE_TQNUMBER_H
