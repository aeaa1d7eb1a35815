/*
 * Splits text into tokens in one pass from left to right. The main loop sorts what it meets into
 * separators, escapes, quoted runs and plain runs, and passes the pieces to the lambdas, which
 * collect the current token and hand it to the visitor. Copying starts only when a token can no
 * longer be one view. The vector overload runs on the visitor overload.
 */
#include "platform/base/CUxString.h"

#include <cstring>

size_t CUxString::Tokenize(const TokenVisitor& visit, char openQuote, char closeQuote, char escape,
                           char separator, bool keepEmpty) const {
  const char* p = text_.data();
  const char* const end = p + text_.size();
  size_t visited = 0;
  // A token is a view into the text while it is one contiguous run; once
  // it joins runs (a"b c"d) or holds escapes it is built in |joined|.
  std::string joined;
  const char* viewBegin = nullptr;
  const char* viewEnd = nullptr;
  bool building = false;
  bool started = false;

  // For a"b c"d the first call sets the view to a, the second copies it and adds b c, and the
  // third appends d: ab cd.
  auto add = [&](const char* from, const char* to) {
    if (building) {
      joined.append(from, static_cast<size_t>(to - from));
    } else if (viewBegin == nullptr) {
      viewBegin = from;
      viewEnd = to;
    } else {
      joined.assign(viewBegin, static_cast<size_t>(viewEnd - viewBegin));
      joined.append(from, static_cast<size_t>(to - from));
      building = true;
    }
  };
  // An escaped character ends the use of a view, since the escape before it must not appear in the
  // token. The assign or clear also drops what an earlier token left in the joined text.
  auto addChar = [&](char c) {
    if (!building) {
      if (viewBegin != nullptr) {
        joined.assign(viewBegin, static_cast<size_t>(viewEnd - viewBegin));
      } else {
        joined.clear();
      }
      building = true;
    }
    joined += c;
  };
  // The state is reset only after the visit, as the view may point into the joined text. With no
  // piece collected the token is empty.
  auto finish = [&]() -> bool {
    ++visited;
    std::string_view token;
    if (building) {
      token = joined;
    } else if (viewBegin != nullptr) {
      token = std::string_view(viewBegin, static_cast<size_t>(viewEnd - viewBegin));
    }
    const bool more = visit(token);
    viewBegin = viewEnd = nullptr;
    building = started = false;
    return more;
  };

  while (p < end) {
    const char c = *p;
    if (c == separator) {
      ++p;
      // With keepEmpty and a comma as separator, "a,,b" gives a, an empty token and b; without it,
      // a and b. The token at which the visitor stops is counted too.
      if ((started || keepEmpty) && !finish()) return visited;
      continue;
    }
    started = true;
    if (escape != '\0' && c == escape && p + 1 < end) {
      addChar(p[1]);
      p += 2;
      continue;
    }
    if (c == openQuote) {
      const char* from = p + 1;
      const char* q = from;
      if (escape == '\0') {
        q = static_cast<const char*>(
            std::memchr(from, closeQuote, static_cast<size_t>(end - from)));
        if (q == nullptr) q = end;
        add(from, q);
      } else {
        // An escape cuts the run: the part before it is added, then the literal character, and the
        // next part starts after both. An escaped closing quote therefore does not end the run.
        while (q < end && *q != closeQuote) {
          if (*q == escape && q + 1 < end) {
            add(from, q);
            addChar(q[1]);
            q += 2;
            from = q;
          } else {
            ++q;
          }
        }
        add(from, q);
      }
      // An empty quoted run still makes the token exist.
      if (viewBegin == nullptr && !building) viewBegin = viewEnd = from;
      p = q < end ? q + 1 : end;
      continue;
    }
    const char* from = p;
    while (p < end && *p != separator && *p != openQuote && (escape == '\0' || *p != escape)) {
      ++p;
    }
    add(from, p);
  }
  // The last token has no separator after it. With keepEmpty, "a," also gives a final empty token,
  // but an empty text gives none.
  if (started || (keepEmpty && !text_.empty())) finish();
  return visited;
}

size_t CUxString::Tokenize(std::vector<std::string>& tokens, char openQuote, char closeQuote,
                           char escape, char separator, bool keepEmpty) const {
  return Tokenize(
      [&tokens](std::string_view token) {
        // Copied because the view is valid only during the visit.
        tokens.emplace_back(token);
        return true;
      },
      openQuote, closeQuote, escape, separator, keepEmpty);
}
