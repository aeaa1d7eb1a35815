// CommandOutput: what a cleanup command writes on its standard output and
// error, kept for the log.
//
// At most |limit| bytes are shown; the rest is only counted. Lines() gives
// the kept output as its lines (without line ends; blank lines left out),
// with the password masked in every form MaskSecret knows, also where it
// straddles the limit. Not thread-safe; owned by the one cleanup call.
#ifndef TQPLATFORM_PROVIDERS_COMMANDOUTPUT_H
#define TQPLATFORM_PROVIDERS_COMMANDOUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

class CommandOutput {
 public:
  // |secret| is the password to mask (may be empty). It is wiped on
  // destruction, with the kept bytes.
  CommandOutput(size_t limit, const std::string& secret);
  ~CommandOutput();
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;

  void Add(const char* data, size_t size);

  std::vector<std::string> Lines() const;
  // Bytes written past the limit and not shown.
  size_t Dropped() const { return total_ > limit_ ? total_ - limit_ : 0; }

 private:
  size_t limit_;
  size_t keep_;  // the limit plus room for a password that begins before it
  std::string secret_;
  std::string kept_;
  size_t total_ = 0;
};

#endif  // TQPLATFORM_PROVIDERS_COMMANDOUTPUT_H
