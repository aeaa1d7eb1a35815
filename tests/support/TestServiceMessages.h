// The test service's one message class, (99, 1): the service sends every
// such message back on its session, after kEchoDelayMs milliseconds when
// that field is set. Tests and benchmarks build their echoes here.
#ifndef VSCLEANUP_TESTS_SUPPORT_TESTSERVICEMESSAGES_H
#define VSCLEANUP_TESTS_SUPPORT_TESTSERVICEMESSAGES_H

#include <string>

#include "platform/messages/RKField.h"
#include "platform/messages/RKMessageBase.h"

namespace vsctest {

constexpr unsigned long kEchoTag = 0x63000001ul;
constexpr RKField kEchoSeq{1, 1, kEchoTag, 1};
constexpr RKField kEchoDelayMs{2, 2, kEchoTag, 2};
constexpr RKField kEchoText{3, 3, kEchoTag, 3};
// Set: the service throws std::bad_alloc instead of answering, as when
// memory runs out.
constexpr RKField kEchoFail{4, 4, kEchoTag, 4};

// An echo request numbered |seq|, carrying |text| when it is not empty.
inline RKMessageBase EchoMessage(long long seq, const std::string& text = "") {
  RKMessageBase message(99, 1);
  RKSetInt64(message, kEchoSeq, seq);
  if (!text.empty()) RKSetString(message, kEchoText, text);
  return message;
}

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SUPPORT_TESTSERVICEMESSAGES_H
