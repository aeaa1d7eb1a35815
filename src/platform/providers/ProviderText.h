// Texts that providers log but do not write themselves: a hypervisor's error
// messages and a cleanup command's output. These helpers keep such a text to
// one bounded log line and keep the application's password out of it.
#ifndef TQPLATFORM_PROVIDERS_PROVIDERTEXT_H
#define TQPLATFORM_PROVIDERS_PROVIDERTEXT_H

#include <cstddef>
#include <string>

// What stands in a log line where a password was.
constexpr char kSecretMask[] = "********";

// How much of an outside text one log line carries.
constexpr size_t kLogTextLimit = 512;

// |text| cut to at most |limit| bytes (never inside a UTF-8 character); a
// cut text ends in "...(N bytes cut)". The logger escapes what a line
// holds, so control characters and bytes that are not UTF-8 need nothing
// here.
std::string CutForLog(const std::string& text, size_t limit = kLogTextLimit);

// Replaces every occurrence of |secret| in |text| by kSecretMask: as it is
// and percent-encoded, wholly or in part (any of its bytes may be written
// as %XX, hex digits in either case). An empty secret changes nothing.
void MaskSecret(std::string& text, const std::string& secret);

// The first |limit| bytes of |text| with |secret| masked as MaskSecret does;
// an occurrence that begins before the limit is masked whole, even where it
// runs past it, so no part of it is shown.
std::string MaskedPrefix(const std::string& text, const std::string& secret, size_t limit);

// The longest form MaskSecret looks for, in bytes: every byte encoded (0 for
// an empty secret).
size_t LongestSecretForm(const std::string& secret);

// |text| percent-encoded: every byte but letters, digits and "-._~" (and "/"
// when |keepSlash|) becomes %XX with upper-case hex digits.
std::string PercentEncode(const std::string& text, bool keepSlash);

#endif  // TQPLATFORM_PROVIDERS_PROVIDERTEXT_H
