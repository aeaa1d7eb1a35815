// CUxString: the platform's text class, a thin holder of a byte string with
// the tokenizer the platform's command texts use.
#ifndef TQPLATFORM_CUXSTRING_H
#define TQPLATFORM_CUXSTRING_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/TqExport.h"

class TQ_EXPORT CUxString {
 public:
  CUxString() = default;
  CUxString(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  CUxString(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT

  const std::string& str() const { return text_; }

  // Splits the text into tokens and appends them to |tokens|; returns how
  // many were appended.
  //  - Outside a quoted run, |separator| ends a token. Runs of separators and
  //    separators at either end yield no empty tokens unless |keepEmpty|.
  //  - |openQuote| begins a quoted run and the next |closeQuote| ends it; the
  //    characters between, separators included, join the token, the quote
  //    characters do not. A quoted run may stand inside a token (a"b c"d is
  //    one token: ab cd). A token holding a quoted run is kept even if empty,
  //    so "" yields one empty token. An unclosed run takes the rest of text.
  //  - |escape| (NUL: none) makes the next character literal.
  // Linear in the length of the text.
  size_t Tokenize(std::vector<std::string>& tokens, char openQuote, char closeQuote, char escape,
                  char separator, bool keepEmpty) const;

  // The same tokens, handed one by one to |visit| without copying where the
  // token is a plain or a single quoted run of the text. A view lives until
  // |visit| returns. Stops early when |visit| returns false; returns how many
  // tokens were visited.
  using TokenVisitor = std::function<bool(std::string_view)>;
  size_t Tokenize(const TokenVisitor& visit, char openQuote, char closeQuote, char escape,
                  char separator, bool keepEmpty) const;

 private:
  std::string text_;
};

#endif  // TQPLATFORM_CUXSTRING_H
