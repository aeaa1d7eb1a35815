/*
 * Gathers what a command writes up to a byte cap and later turns it into masked lines. Add fills
 * the buffer and a running total; Lines and Dropped read them.
 */
#include "platform/providers/CommandOutput.h"

#include <string.h>

#include <algorithm>

#include "platform/providers/ProviderText.h"

CommandOutput::CommandOutput(size_t limit, const std::string& secret)
    : limit_(limit), keep_(limit + LongestSecretForm(secret)), secret_(secret) {}

CommandOutput::~CommandOutput() {
  if (!secret_.empty()) explicit_bzero(&secret_[0], secret_.size());
  if (!kept_.empty()) explicit_bzero(&kept_[0], kept_.size());
}

void CommandOutput::Add(const char* data, size_t size) {
  total_ += size;
  // The inner min keeps the subtraction from wrapping: with keep_ 100 and 90 bytes kept, a 20-byte
  // chunk stores 10 but adds 20 to total_.
  const size_t room = keep_ - std::min(keep_, kept_.size());
  kept_.append(data, std::min(room, size));
}

std::vector<std::string> CommandOutput::Lines() const {
  const std::string shown = MaskedPrefix(kept_, secret_, limit_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < shown.size()) {
    size_t end = shown.find('\n', start);
    if (end == std::string::npos) end = shown.size();
    size_t last = end;
    if (last > start && shown[last - 1] == '\r') --last;
    if (last > start) lines.push_back(shown.substr(start, last - start));
    start = end + 1;
  }
  return lines;
}
