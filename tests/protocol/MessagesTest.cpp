/*
 * Exercises the message classes and RKXmlCodec, which turns a message into a line of XML and back.
 * Messages are filled through field descriptors with the RKSet helpers and RKObject, encoded,
 * decoded into a new RKMessageBase, and compared mostly by encoding the result again, since equal
 * bytes mean equal heads, fields and order. Fixed tables pin the class numbers, the field numbers
 * and the exact bytes that peers rely on. Other tests cover deep copies, moves, defaults for
 * missing members, and documents the decoder must refuse without handing back a partial message.
 * Every test builds its own messages, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/messages/RKMessageCatalog.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "protocol/VSCleanupMessages.h"

namespace {

using namespace VirtualServer;

// Every class and field number of the protocol, as the peers must use them.
TEST(MessagesTest, NumbersOfEveryClassAndField) {
  // The message member is a plain RKMessageBase, so each class in the table is cut down to its
  // base part when the row is built. Namespace, type and tag have to live in that base part for
  // the checks to hold.
  struct ClassCase {
    RKMessageBase message;
    int nameSpace;
    int type;
    unsigned long tag;
    const char* name;
  } classes[] = {
      {VSCleanupProcessInfo(), 26, 141, 444668950ul, "VirtualServer::VSCleanupProcessInfo"},
      {VSCleanupVMInfo(), 26, 142, 437566444ul, "VirtualServer::VSCleanupVMInfo"},
      {VSCleanupRegisterProcess(), 26, 143, 437877285ul, "VirtualServer::VSCleanupRegisterProcess"},
      {VSCleanupUnregisterProcess(), 26, 144, 450933804ul,
       "VirtualServer::VSCleanupUnregisterProcess"},
      {VSCleanupRegisterVM(), 26, 145, 436910369ul, "VirtualServer::VSCleanupRegisterVM"},
      {VSCleanupUnregisterVM(), 26, 146, 436934330ul, "VirtualServer::VSCleanupUnregisterVM"},
      {VSCleanupHandleCleanup(), 26, 147, 449250677ul, "VirtualServer::VSCleanupHandleCleanup"},
      {Bex::GenericResp(), 22, 422, 385007143ul, "Bex::GenericResp"},
      {RKSession::LaunchOnDemandServiceReq(), 9, 60, 167507846ul,
       "RKSession::LaunchOnDemandServiceReq"},
      {RKSession::LaunchOnDemandServiceDetails(), 9, 57, 0x09000039ul,
       "RKSession::LaunchOnDemandServiceDetails"},
      {RKSession::DisconnectReq(), 9, 258, 150995202ul, "RKSession::DisconnectReq"},
  };
  // Some tags are simply the namespace in the top byte plus the type: DisconnectReq gives 9 *
  // 16777216 + 258 = 150995202. The VSCleanup tags do not follow this pattern, so they cannot be
  // recomputed from the other two numbers and have to be listed.
  for (const ClassCase& c : classes) {
    EXPECT_EQ(c.message.getNamespace(), c.nameSpace) << c.name;
    EXPECT_EQ(c.message.getType(), c.type) << c.name;
    EXPECT_EQ(c.message.getTagID(), c.tag) << c.name;
    EXPECT_EQ(c.message.getTagName(), c.name);
  }

  // A field is identified by its class key together with its field key. The field key alone is not
  // enough: kProcessInfo has 862141 in four different classes, and just the class key tells them
  // apart. Slots are not consecutive either: in these tables a text is followed by a gap of four,
  // as with kProcessName at 2 and kJobId at 6, while a number or sub-object moves on by one.
  struct FieldCase {
    RKField field;
    short fieldNo;
    short slot;
    unsigned long classKey;
    unsigned int fieldKey;
  } fields[] = {
      {VSCleanupProcessInfo::kPid, 1, 1, 444668950ul, 12535786u},
      {VSCleanupProcessInfo::kProcessName, 2, 2, 444668950ul, 998810u},
      {VSCleanupProcessInfo::kJobId, 3, 6, 444668950ul, 633272u},
      {VSCleanupProcessInfo::kAppIdPart1, 4, 7, 444668950ul, 11270185u},
      {VSCleanupProcessInfo::kAppIdPart2, 5, 8, 444668950ul, 9142044u},
      {VSCleanupVMInfo::kVmHost, 1, 1, 437566444ul, 8275199u},
      {VSCleanupVMInfo::kVmName, 2, 5, 437566444ul, 8440290u},
      {VSCleanupVMInfo::kVmGuid, 3, 9, 437566444ul, 8250848u},
      {VSCleanupVMInfo::kVmCleanup, 4, 13, 437566444ul, 11875309u},
      {VSCleanupRegisterProcess::kProcessInfo.field, 1, 1, 437877285ul, 862141u},
      {VSCleanupUnregisterProcess::kProcessInfo.field, 1, 1, 450933804ul, 862141u},
      {VSCleanupRegisterVM::kProcessInfo.field, 1, 1, 436910369ul, 862141u},
      {VSCleanupRegisterVM::kVmInfo.field, 2, 2, 436910369ul, 8303621u},
      {VSCleanupUnregisterVM::kProcessInfo.field, 1, 1, 436934330ul, 862141u},
      {VSCleanupUnregisterVM::kVmInfo.field, 2, 2, 436934330ul, 8303621u},
      {VSCleanupHandleCleanup::kCleanupString, 1, 1, 449250677ul, 15800277u},
      {Bex::GenericResp::kStatus, 1, 1, 385007143ul, 10268693u},
      {RKSession::LaunchOnDemandServiceReq::kClientHostName, 1, 1, 167507846ul, 6823665u},
      {RKSession::LaunchOnDemandServiceReq::kServiceName, 2, 5, 167507846ul, 11169868u},
  };
  for (const FieldCase& c : fields) {
    EXPECT_EQ(c.field.fieldNo, c.fieldNo) << c.fieldKey;
    EXPECT_EQ(c.field.slot, c.slot) << c.fieldKey;
    EXPECT_EQ(c.field.classKey, c.classKey) << c.fieldKey;
    EXPECT_EQ(c.field.fieldKey, c.fieldKey);
  }
  // A sub-object descriptor also carries the numbers of the class it holds, so a member can be
  // created with the right class when the message does not have it yet.
  EXPECT_EQ(VSCleanupRegisterVM::kVmInfo.subNameSpace, 26);
  EXPECT_EQ(VSCleanupRegisterVM::kVmInfo.subType, 142);
  EXPECT_EQ(VSCleanupRegisterProcess::kProcessInfo.subType, 141);
}

TEST(MessagesTest, UnknownClassesPrintTheirNumbers) {
  // No class is listed for 77 and 5, so the tag falls back to the computed default, 77 * 16777216
  // + 5 = 1291845637, and the name spells out all three numbers instead of being empty.
  RKMessageBase unknown(77, 5);
  EXPECT_EQ(unknown.getTagID(), RKMessageCatalog::DefaultTag(77, 5));
  EXPECT_EQ(unknown.getTagName(), "Unknown(namespace=77, type=5, tag=1291845637)");
}

// Encodes and decodes once. It returns a value, so a failure can be recorded with EXPECT but not
// ASSERT, which needs a void function. A failed decode then yields an empty 0/0 message, and the
// caller's checks fail instead of dereferencing null.
RKMessageBase RoundTrip(const RKMessageBase& message) {
  std::unique_ptr<RKMessageBase> decoded;
  const std::string xml = RKXmlCodec::Encode(message);
  EXPECT_FALSE(RKXmlCodec::Decode(xml, decoded).IsError()) << xml;
  return decoded ? *decoded : RKMessageBase(0, 0);
}

TEST(MessagesTest, WireFormIsOneAsciiLineAndReadsBackExactly) {
  std::string binary;
  // All 256 byte values, including NUL, line feed, quotes and the percent sign, so a byte the
  // encoder forgets to escape shows up either in the ASCII check or after the round trip.
  for (int c = 0; c < 256; ++c) binary += static_cast<char>(c);
  const std::string big(100 * 1024, '\x01');
  // C3 must be followed by a continuation byte in UTF-8 and 28 is not one, so texts have to be
  // carried as bytes and not as characters. The literal %41 must come back as three characters,
  // not as the letter A, which works because the percent sign is itself written as %25.
  const std::string invalidUtf8 = "\xC3\x28 \xFF\xFE <&>\"' %41";
  VSCleanupRegisterVM request;
  RKMessageBase& process = RKObject(request, VSCleanupRegisterVM::kProcessInfo, true);
  // The value has to be stored as 4294967280. Passing it through a signed 32-bit type on the way
  // would sign-extend it to -16, which the check on the raw 64-bit value after decoding would
  // catch.
  RKSetInt64(process, VSCleanupProcessInfo::kPid, 0xFFFFFFF0ull);  // top bit set, widened
  RKSetInt64(process, VSCleanupProcessInfo::kJobId, -42);
  RKSetInt64(process, VSCleanupProcessInfo::kAppIdPart2, 0x80000000ull);
  RKSetString(process, VSCleanupProcessInfo::kProcessName, binary);
  RKMessageBase& vm = RKObject(request, VSCleanupRegisterVM::kVmInfo, true);
  RKSetString(vm, VSCleanupVMInfo::kVmHost, big);
  RKSetString(vm, VSCleanupVMInfo::kVmName, invalidUtf8);
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the text would
  // end after the first letter.
  RKSetString(vm, VSCleanupVMInfo::kVmGuid, std::string("a\0b", 3));
  RKSetString(vm, VSCleanupVMInfo::kVmCleanup, "");

  const std::string xml = RKXmlCodec::Encode(request);
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  EXPECT_EQ(xml.compare(0, 5, "<m ns"), 0);  // no declaration
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound, so one pair of
  // comparisons covers control characters, DEL and everything outside ASCII. ASSERT stops at the
  // first bad character, which matters here because the 100 KiB text alone becomes about 300,000
  // characters of escapes.
  for (char c : xml) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);

  // Kept in a named variable because RKObject returns references, and the ones taken below must
  // not outlive the message they belong to.
  RKMessageBase decoded = RoundTrip(request);
  EXPECT_EQ(decoded.getTagID(), VSCleanupRegisterVM::kTagId);
  RKMessageBase& p = RKObject(decoded, VSCleanupRegisterVM::kProcessInfo, false);
  EXPECT_EQ(VSCleanupProcessInfo::Pid(p), 0xFFFFFFF0u);
  EXPECT_EQ(RKGetInt64(p, VSCleanupProcessInfo::kPid), 0xFFFFFFF0ll);  // positive
  EXPECT_EQ(VSCleanupProcessInfo::JobId(p), -42);
  EXPECT_EQ(VSCleanupProcessInfo::AppIdPart1(p), 0u);  // never set
  EXPECT_EQ(VSCleanupProcessInfo::AppIdPart2(p), 0x80000000u);
  EXPECT_EQ(VSCleanupProcessInfo::ProcessName(p), binary);
  RKMessageBase& v = RKObject(decoded, VSCleanupRegisterVM::kVmInfo, false);
  EXPECT_EQ(VSCleanupVMInfo::VmHost(v), big);
  EXPECT_EQ(VSCleanupVMInfo::VmName(v), invalidUtf8);
  EXPECT_EQ(VSCleanupVMInfo::VmGuid(v), std::string("a\0b", 3));
  EXPECT_EQ(VSCleanupVMInfo::VmCleanup(v), "");
  // Catches what the getters cannot show: an empty text and a missing one both read as "", but
  // just the first one is written out.
  EXPECT_EQ(RKXmlCodec::Encode(decoded), xml);
}

// The exact bytes of a few messages: peers built from other versions read
// and write this form, so it never changes.
TEST(MessagesTest, WireFormBytesArePinned) {
  VSCleanupRegisterVM registerVM;
  RKMessageBase& process = RKObject(registerVM, VSCleanupRegisterVM::kProcessInfo, true);
  // The calls below are in the order of the pinned text. Fields are written in the order they were
  // first set, not sorted by number, so swapping two of these lines changes the expected bytes.
  RKSetInt64(process, VSCleanupProcessInfo::kPid, 123456);
  RKSetString(process, VSCleanupProcessInfo::kProcessName, "build-job-runner");
  RKSetInt64(process, VSCleanupProcessInfo::kJobId, 4711);
  RKSetInt64(process, VSCleanupProcessInfo::kAppIdPart1, 17);
  RKSetInt64(process, VSCleanupProcessInfo::kAppIdPart2, 1);
  RKMessageBase& vm = RKObject(registerVM, VSCleanupRegisterVM::kVmInfo, true);
  RKSetString(vm, VSCleanupVMInfo::kVmHost, "esx-host-3.lab.example.com");
  RKSetString(vm, VSCleanupVMInfo::kVmName, "build agent vm 12");
  RKSetString(vm, VSCleanupVMInfo::kVmGuid, "6695eb01-f6a4-8304-79aa-97f2502e193f");
  RKSetString(vm, VSCleanupVMInfo::kVmCleanup, "snapshot:job-4711-before");

  Bex::GenericResp response;
  RKSetInt64(response, Bex::GenericResp::kStatus, 1);

  VSCleanupHandleCleanup cleanup;
  // The NUL is appended as a separate char because the conversion from a literal stops at the
  // first NUL. In the pinned text spaces and letters stay as they are, while quotes, markup
  // characters, the percent sign, control bytes and bytes above 0x7E become upper-case escapes.
  RKSetString(cleanup, VSCleanupHandleCleanup::kCleanupString,
              std::string("VSBEX -vmName \"web 01\"\t<&>'%\x7F\xC3\xA9\n") + '\0');

  // Extreme numbers; a rewritten field keeps its place, the last value wins.
  RKMessageBase odd(1, 2);
  // These are the limits of each parameter's type. The pinned class key 18446744073709551615
  // assumes an unsigned long of 64 bits.
  odd.setint64(-1, -32768, std::numeric_limits<long long>::min(),
               std::numeric_limits<unsigned long>::max(), std::numeric_limits<unsigned int>::max());
  odd.setint64(32767, 0, std::numeric_limits<long long>::max(), 0, 0);
  odd.setstring(2, 2, "", 5, 6);
  // Class key 5 and field key 6 match the text set just before, so this replaces that field
  // instead of adding one. Number, slot and kind all change with it: the output has a single n
  // element with f="3" s="3" v="9" and no t element.
  odd.setint64(3, 3, 9, 5, 6);

  const struct {
    // A reference, so no message is copied into the table. The temporaries among the rows stay
    // alive as long as the array does, because brace initialization of an aggregate extends the
    // lifetime of what its reference members bind to.
    const RKMessageBase& message;
    const char* xml;
  } cases[] = {
      {registerVM,
       "<m ns=\"26\" ty=\"145\" tag=\"436910369\"><o c=\"436910369\" k=\"862141\" f=\"1\" "
       "s=\"1\"><m ns=\"26\" ty=\"141\" tag=\"444668950\"><n c=\"444668950\" k=\"12535786\" "
       "f=\"1\" s=\"1\" v=\"123456\"/><t c=\"444668950\" k=\"998810\" f=\"2\" s=\"2\" "
       "v=\"build-job-runner\"/><n c=\"444668950\" k=\"633272\" f=\"3\" s=\"6\" v=\"4711\"/><n "
       "c=\"444668950\" k=\"11270185\" f=\"4\" s=\"7\" v=\"17\"/><n c=\"444668950\" "
       "k=\"9142044\" f=\"5\" s=\"8\" v=\"1\"/></m></o><o c=\"436910369\" k=\"8303621\" f=\"2\" "
       "s=\"2\"><m ns=\"26\" ty=\"142\" tag=\"437566444\"><t c=\"437566444\" k=\"8275199\" "
       "f=\"1\" s=\"1\" v=\"esx-host-3.lab.example.com\"/><t c=\"437566444\" k=\"8440290\" "
       "f=\"2\" s=\"5\" v=\"build agent vm 12\"/><t c=\"437566444\" k=\"8250848\" f=\"3\" "
       "s=\"9\" v=\"6695eb01-f6a4-8304-79aa-97f2502e193f\"/><t c=\"437566444\" k=\"11875309\" "
       "f=\"4\" s=\"13\" v=\"snapshot:job-4711-before\"/></m></o></m>"},
      {response,
       "<m ns=\"22\" ty=\"422\" tag=\"385007143\"><n c=\"385007143\" k=\"10268693\" f=\"1\" "
       "s=\"1\" v=\"1\"/></m>"},
      {RKMessageBase(77, 5), "<m ns=\"77\" ty=\"5\" tag=\"1291845637\"/>"},
      // The longest head there is, on a message without fields.
      {RKMessageBase(std::numeric_limits<int>::min(), std::numeric_limits<int>::min(),
                     std::numeric_limits<unsigned long>::max()),
       "<m ns=\"-2147483648\" ty=\"-2147483648\" tag=\"18446744073709551615\"/>"},
      {cleanup,
       "<m ns=\"26\" ty=\"147\" tag=\"449250677\"><t c=\"449250677\" k=\"15800277\" f=\"1\" "
       "s=\"1\" v=\"VSBEX -vmName %22web 01%22%09%3C%26%3E%27%25%7F%C3%A9%0A%00\"/></m>"},
      {odd,
       "<m ns=\"1\" ty=\"2\" tag=\"16777218\"><n c=\"18446744073709551615\" k=\"4294967295\" "
       "f=\"-1\" s=\"-32768\" v=\"-9223372036854775808\"/><n c=\"0\" k=\"0\" f=\"32767\" s=\"0\" "
       "v=\"9223372036854775807\"/><n c=\"5\" k=\"6\" f=\"3\" s=\"3\" v=\"9\"/></m>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RKXmlCodec::Encode(c.message), c.xml);
    // Appending keeps what the buffer held.
    std::string appended = "frame-header";
    RKXmlCodec::Encode(c.message, appended);
    EXPECT_EQ(appended, std::string("frame-header") + c.xml);
    // What was pinned reads back to the same bytes, from a copy and in place.
    std::unique_ptr<RKMessageBase> decoded;
    // ASSERT and not EXPECT, since the next line dereferences decoded, which is null after a
    // failed decode.
    ASSERT_FALSE(RKXmlCodec::Decode(c.xml, decoded).IsError()) << c.xml;
    EXPECT_EQ(RKXmlCodec::Encode(*decoded), c.xml);
    // DecodeInPlace takes a buffer it may change, so it gets its own copy. The result is compared
    // with the untouched c.xml, never with the buffer.
    std::string buffer = c.xml;
    ASSERT_FALSE(RKXmlCodec::DecodeInPlace(buffer, decoded).IsError()) << c.xml;
    EXPECT_EQ(RKXmlCodec::Encode(*decoded), c.xml);
  }
}

TEST(MessagesTest, CopiesAreDeepAndMissingMembersReadEmpty) {
  VSCleanupProcessInfo info;
  EXPECT_EQ(VSCleanupProcessInfo::Pid(info), 0u);
  EXPECT_EQ(VSCleanupProcessInfo::ProcessName(info), "");
  RKSetInt64(info, VSCleanupProcessInfo::kPid, 1234);
  RKSetString(info, VSCleanupProcessInfo::kProcessName, "job");
  RKSetInt64(info, VSCleanupProcessInfo::kJobId, 7);
  RKSetInt64(info, VSCleanupProcessInfo::kAppIdPart1, 17);
  RKSetInt64(info, VSCleanupProcessInfo::kAppIdPart2, 1);

  VSCleanupRegisterVM request;
  // The sub-object is copied in at this point. The rename of info on the next line must therefore
  // not reach request, where the name is still expected to be "job".
  RKSetObject(request, VSCleanupRegisterVM::kProcessInfo, info);
  RKSetString(info, VSCleanupProcessInfo::kProcessName, "changed after copying");
  VSCleanupRegisterVM copy(request);
  VSCleanupRegisterVM assigned;
  assigned = copy;
  assigned = assigned;  // self-assignment keeps everything
  {
    // This copy is changed and then destroyed before the others are read. If it shared its
    // sub-object with request, the loop below would see the new name or read freed memory.
    VSCleanupRegisterVM gone(request);
    RKSetString(RKObject(gone, VSCleanupRegisterVM::kProcessInfo, true),
                VSCleanupProcessInfo::kProcessName, "only in the copy");
  }
  for (RKMessageBase* message : std::vector<RKMessageBase*>{&request, &copy, &assigned}) {
    RKMessageBase& p = RKObject(*message, VSCleanupRegisterVM::kProcessInfo, false);
    EXPECT_EQ(VSCleanupProcessInfo::Pid(p), 1234u);
    EXPECT_EQ(VSCleanupProcessInfo::ProcessName(p), "job");
    EXPECT_EQ(VSCleanupProcessInfo::JobId(p), 7);
    EXPECT_EQ(VSCleanupProcessInfo::AppIdPart1(p), 17u);
    EXPECT_EQ(VSCleanupProcessInfo::AppIdPart2(p), 1u);
  }
  VSCleanupProcessInfo target;
  target = info;
  EXPECT_EQ(VSCleanupProcessInfo::ProcessName(target), "changed after copying");

  // A received request without members reads as empty sub-objects.
  RKMessageBase received(26, 145, VSCleanupRegisterVM::kTagId);
  RKMessageBase& missing = RKObject(received, VSCleanupRegisterVM::kVmInfo, false);
  EXPECT_EQ(missing.getTagID(), VSCleanupVMInfo::kTagId);
  EXPECT_EQ(VSCleanupVMInfo::VmName(missing), "");
  EXPECT_EQ(VSCleanupProcessInfo::Pid(RKObject(received, VSCleanupRegisterVM::kProcessInfo, false)),
            0u);
  // A member that holds a number where a sub-object belongs is replaced.
  RKMessageBase odd(26, 145, VSCleanupRegisterVM::kTagId);
  // The keys are those of kProcessInfo but the value is a number. Asking for the sub-object must
  // give an empty process info, whose pid reads 0 and not 5.
  odd.setint64(1, 1, 5, VSCleanupRegisterVM::kTagId, 862141u);
  EXPECT_EQ(VSCleanupProcessInfo::Pid(RKObject(odd, VSCleanupRegisterVM::kProcessInfo, false)), 0u);
}

// A message keeps a few fields inside itself and more on the heap; either
// way copies are deep and moves take everything along.
TEST(MessagesTest, FieldsSurviveCopiesAndMovesInlineOrNot) {
  // The counts reach from a single field to forty, so both ways of storing fields are used. Every
  // third field, starting with i = 2, is a sub-object: a count of 40 gives 27 texts and 13
  // objects, and a count of 1 gives a text alone.
  for (int count : {1, 5, 6, 40}) {
    RKMessageBase message(1, 1);
    RKMessageBase inner(2, 2);
    inner.setstring(1, 1, "inner", 7, 1);
    for (int i = 0; i < count; ++i) {
      if (i % 3 == 2) {
        message.setObjectAccessor(&inner, static_cast<short>(i), 1, 5, static_cast<unsigned>(i));
      } else {
        message.setstring(static_cast<short>(i), 1, "text " + std::to_string(i), 5,
                          static_cast<unsigned>(i));
      }
    }
    const std::string xml = RKXmlCodec::Encode(message);
    RKMessageBase copy(message);
    RKMessageBase moved(std::move(copy));
    RKMessageBase assigned(9, 9);
    // Gives the target a field of its own under class key 9. The move assignment has to drop it
    // and also take over the namespace and type, or the encoded text would differ from xml.
    assigned.setint64(1, 1, 1, 9, 1);
    assigned = std::move(moved);
    RKMessageBase& self = assigned;
    // Self-assignment must not release the fields before it has read them.
    assigned = self;
    EXPECT_EQ(RKXmlCodec::Encode(assigned), xml) << count;
    EXPECT_EQ(RKXmlCodec::Encode(message), xml) << count;  // the original is untouched
    // The standard library promises no more than a valid state for its own moved-from objects;
    // this class promises more, an empty message that can be filled again.
    EXPECT_EQ(copy.FieldCount(), 0u);                      // moved from: empty
    copy.setstring(1, 1, "again", 5, 1);                   // and usable
    EXPECT_EQ(copy.getstring(1, 1, 5, 1), "again");
  }
}

TEST(MessagesTest, RewritingTextsKeepsTheBufferBounded) {
  VSCleanupVMInfo vm;
  RKSetString(vm, VSCleanupVMInfo::kVmHost, "host");
  for (int i = 0; i < 10000; ++i) {
    RKSetString(vm, VSCleanupVMInfo::kVmName, "name-" + std::to_string(i));
  }
  EXPECT_EQ(VSCleanupVMInfo::VmName(vm), "name-9999");
  EXPECT_EQ(VSCleanupVMInfo::VmHost(vm), "host");
  // One host and one name encode to 147 characters, so 400 leaves some room. If every rewrite
  // added a field instead of replacing the earlier name, the text would pass half a million.
  EXPECT_LT(RKXmlCodec::Encode(vm).size(), 400u);
}

TEST(MessagesTest, HostileDocumentsAreRefused) {
  const std::string ok = RKXmlCodec::Encode(VSCleanupHandleCleanup());
  std::string deep;
  // Twenty objects nested in each other, correct in every other respect: 16777217 is the default
  // tag of namespace 1 and type 1, and all elements are closed below. The depth is thus the sole
  // reason to refuse it.
  for (int i = 0; i < 20; ++i)
    deep += "<m ns=\"1\" ty=\"1\" tag=\"16777217\"><o c=\"1\" k=\"1\" f=\"1\" s=\"1\">";
  deep += "<m ns=\"1\" ty=\"1\" tag=\"16777217\"/>";
  for (int i = 0; i < 20; ++i) deep += "</o></m>";
  std::string manyFields = "<m ns=\"1\" ty=\"1\" tag=\"16777217\">";
  for (int i = 0; i < 300; ++i) {
    // Each field gets its own key, so the document is refused for the number of fields and not for
    // a repeated one. The limit has to lie below 300 but not below 100, because another test here
    // reads back a message of 100 fields.
    manyFields += "<n c=\"1\" k=\"" + std::to_string(i) + "\" f=\"1\" s=\"1\" v=\"1\"/>";
  }
  manyFields += "</m>";
  // An open root element; the rows that use it add the part under test and, where the case needs
  // it, the end tag. Its numbers and tag are valid, so a refusal comes from what follows it.
  const char* head = "<m ns=\"26\" ty=\"147\" tag=\"449250677\">";
  struct Case {
    const char* name;
    // A std::string and not a pointer, because one row continues past a NUL. In the repeated field
    // row the two fields differ in element, number and slot, and still count as the same field
    // because both keys agree.
    std::string xml;
  } cases[] = {
      {"empty", ""},
      {"truncated", ok.substr(0, ok.size() / 2)},
      {"not XML", "hello"},
      {"wrong root", "<x ns=\"26\" ty=\"147\" tag=\"449250677\"/>"},
      {"two roots", ok + ok},
      {"junk after root", ok + "junk"},
      {"NUL after root", ok + std::string(1, '\0') + "x"},
      {"missing attribute", "<m ns=\"26\" ty=\"147\"/>"},
      {"unknown attribute", "<m ns=\"26\" ty=\"147\" tag=\"449250677\" x=\"1\"/>"},
      {"repeated attribute", "<m ns=\"26\" ns=\"26\" ty=\"147\" tag=\"449250677\"/>"},
      {"tag of another class", "<m ns=\"26\" ty=\"147\" tag=\"385007143\"/>"},
      {"number too big", "<m ns=\"99999999999\" ty=\"147\" tag=\"1\"/>"},
      {"negative tag", "<m ns=\"26\" ty=\"147\" tag=\"-1\"/>"},
      {"field number out of range",
       std::string(head) + "<n c=\"1\" k=\"1\" f=\"40000\" s=\"1\" v=\"1\"/></m>"},
      {"bad number value",
       std::string(head) + "<n c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"12a\"/></m>"},
      {"value overflows",
       std::string(head) + "<n c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"9223372036854775808\"/></m>"},
      {"bad escape", std::string(head) + "<t c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"%G1\"/></m>"},
      {"cut escape", std::string(head) + "<t c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"%4\"/></m>"},
      {"repeated field", std::string(head) + "<n c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"1\"/>" +
                             "<t c=\"1\" k=\"1\" f=\"2\" s=\"2\" v=\"x\"/></m>"},
      {"unknown field element", std::string(head) + "<q c=\"1\" k=\"1\" f=\"1\" s=\"1\"/></m>"},
      {"text content", std::string(head) + "hello</m>"},
      {"empty object", std::string(head) + "<o c=\"1\" k=\"1\" f=\"1\" s=\"1\"></o></m>"},
      {"too deep", deep},
      {"too many fields", manyFields},
      {"entity bomb", "<!DOCTYPE m [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" +
                          std::string(head) + "<t c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"&b;\"/></m>"},
      {"declaration", "<?xml version=\"1.0\"?>" + ok},
      {"comment inside", std::string(head) + "<!-- x --></m>"},
      {"oversized", std::string(RKXmlCodec::kMaxDocumentBytes + 1, ' ')},
      {"CDATA in a message", std::string(head) + "<![CDATA[x]]></m>"},
      {"CDATA in a field",
       std::string(head) + "<t c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"\"><![CDATA[x]]></t></m>"},
      {"processing instruction inside", std::string(head) + "<?pi x?></m>"},
      {"DOCTYPE inside", std::string(head) + "<!DOCTYPE m></m>"},
      {"text after a field",
       std::string(head) + "<n c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"1\"/>x</m>"},
      {"no space between attributes", "<m ns=\"26\"ty=\"147\" tag=\"449250677\"/>"},
      {"space inside />", "<m ns=\"26\" ty=\"147\" tag=\"449250677\"/ >"},
      {"unquoted value", "<m ns=26 ty=\"147\" tag=\"449250677\"/>"},
      {"value not closed", "<m ns=\"26\" ty=\"147\" tag=\"449250677/>"},
      {"quotes that differ", "<m ns=\"26' ty=\"147\" tag=\"449250677\"/>"},
      {"end tag of another element", std::string(head) + "</o>"},
      {"end tag not closed", std::string(head) + "</m"},
      {"cut inside a tag", "<m ns=\"26\" ty="},
      {"cut after the root's start", head},
      {"message as a field", std::string(head) + ok + "</m>"},
      {"object with two messages",
       std::string(head) + "<o c=\"1\" k=\"1\" f=\"1\" s=\"1\">" + ok + ok + "</o></m>"},
      {"object with a number inside",
       std::string(head) + "<o c=\"1\" k=\"1\" f=\"1\" s=\"1\"><n c=\"1\" k=\"2\" f=\"1\" s=\"1\" "
                           "v=\"1\"/></o></m>"},
      {"self-closed object", std::string(head) + "<o c=\"1\" k=\"1\" f=\"1\" s=\"1\"/></m>"},
      {"value on an object",
       std::string(head) + "<o c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"1\">" + ok + "</o></m>"},
      {"a field without its value", std::string(head) + "<t c=\"1\" k=\"1\" f=\"1\" s=\"1\"/></m>"},
      {"element inside a number",
       std::string(head) + "<n c=\"1\" k=\"1\" f=\"1\" s=\"1\" v=\"1\">" + ok + "</n></m>"},
      {"long element name", "<mm ns=\"26\" ty=\"147\" tag=\"449250677\"/>"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RKMessageBase> decoded;
    const CUxError error = RKXmlCodec::Decode(c.xml, decoded);
    EXPECT_TRUE(error.IsError()) << c.name;
    // An error must leave no message behind, not even for a document that was correct up to its
    // last element, so callers cannot pick up a half-read one.
    EXPECT_FALSE(decoded) << c.name;
  }
}

// The decoder takes what XML lets a writer vary - white space, quotes, end
// tags, attribute order, leading zeros - as the same message.
TEST(MessagesTest, OtherSpellingsOfTheSameDocumentReadTheSame) {
  const std::string canonical =
      "<m ns=\"26\" ty=\"145\" tag=\"436910369\"><o c=\"436910369\" k=\"862141\" f=\"1\" "
      "s=\"1\"><m ns=\"26\" ty=\"141\" tag=\"444668950\"><n c=\"444668950\" "
      "k=\"12535786\" f=\"1\" s=\"1\" v=\"-42\"/><t c=\"444668950\" k=\"998810\" f=\"2\" "
      "s=\"2\" v=\"a%25b\"/></m></o></m>";
  const std::string spellings[] = {
      "\xEF\xBB\xBF \r\n" + canonical + "\n\t ",
      "<m  ns = \"26\"\nty='145'\ttag=\"436910369\" ><o k=\"862141\" c=\"436910369\" s=\"1\" "
      "f=\"1\" > <m tag=\"0444668950\" ns=\"026\" ty=\"141\"> <n v='-0042' c=\"444668950\" "
      "k=\"12535786\" f=\"01\" s=\"1\"></n>\n<t c=\"444668950\" k=\"998810\" f=\"2\" "
      "s=\"2\" v=\"a%25b\" > </t ></m\n> </o\t></m >",
  };
  std::unique_ptr<RKMessageBase> expected;
  ASSERT_FALSE(RKXmlCodec::Decode(canonical, expected).IsError());
  // Confirms that canonical is exactly what the encoder writes. Without this, the comparisons in
  // the loop could fail because of the expected text and not because of a spelling.
  ASSERT_EQ(RKXmlCodec::Encode(*expected), canonical);
  for (const std::string& xml : spellings) {
    std::unique_ptr<RKMessageBase> decoded;
    ASSERT_FALSE(RKXmlCodec::Decode(xml, decoded).IsError()) << xml;
    EXPECT_EQ(RKXmlCodec::Encode(*decoded), canonical) << xml;
  }
}

// Numbers at the edges of their types, class keys that share digits with
// the one before, escapes in both cases and many fields.
TEST(MessagesTest, NumbersKeysAndEscapesReadExactly) {
  // The row 18446744073709551616 is 2 to the power 64 and would wrap around to 0 in 64 bits, so
  // overflow has to be detected while reading and not from the result. Length is no substitute:
  // the zero-padded 42 has more digits than the largest valid number and is still accepted.
  struct Case {
    const char* value;
    bool ok;
    long long expected;
  } numbers[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"12345678", true, 12345678},
      {"123456789", true, 123456789},
      {"1234567890123456", true, 1234567890123456},
      {"9223372036854775807", true, std::numeric_limits<long long>::max()},
      {"-9223372036854775808", true, std::numeric_limits<long long>::min()},
      {"000000000000000000000000000042", true, 42},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
      {"+1", false, 0},
  };
  for (const Case& c : numbers) {
    const std::string xml =
        std::string("<m ns=\"1\" ty=\"1\" tag=\"16777217\"><n c=\"1\" k=\"1\" ") +
        "f=\"1\" s=\"1\" v=\"" + c.value + "\"/></m>";
    std::unique_ptr<RKMessageBase> decoded;
    ASSERT_EQ(RKXmlCodec::Decode(xml, decoded).IsError(), !c.ok) << c.value;
    // Refused values leave decoded empty, so it may be read just for the accepted ones.
    if (c.ok) {
      EXPECT_EQ(decoded->getint64(1, 1, 1), c.expected) << c.value;
    }
  }
  // Field numbers and slots are shorts, keys unsigned.
  for (const char* head :
       {"c=\"1\" k=\"1\" f=\"32768\" s=\"1\"", "c=\"1\" k=\"1\" f=\"1\" s=\"-32769\"",
        "c=\"1\" k=\"4294967296\" f=\"1\" s=\"1\"", "c=\"-1\" k=\"1\" f=\"1\" s=\"1\""}) {
    // Each head is just outside its type. A plain narrowing cast would turn field number 32768
    // into -32768 and key 4294967296 into 0, both of which look valid afterwards, so the range has
    // to be checked before narrowing.
    std::unique_ptr<RKMessageBase> decoded;
    EXPECT_TRUE(RKXmlCodec::Decode(std::string("<m ns=\"1\" ty=\"1\" tag=\"16777217\"><n ") + head +
                                       " v=\"1\"/></m>",
                                   decoded)
                    .IsError())
        << head;
  }

  // Class keys that begin like the one before them, and more fields than
  // fit on the decoder's stack.
  RKMessageBase message(1, 1);
  // Neighbours share leading digits: 123 extends 12, and 12345678901 is the key before it without
  // the last digit. A decoder that reuses the previous key after comparing just a part of it would
  // give fields the wrong class.
  const unsigned long keys[] = {12, 123, 12, 1, 123456789012ul, 12345678901ul};
  // The field key is i, so no two fields collide although the class keys repeat every six. Kind
  // and class key are tied together: texts get 12 or 1, numbers 123 or 123456789012, and objects
  // 12 or 12345678901.
  for (size_t i = 0; i < 100; ++i) {
    const unsigned long key = keys[i % 6];
    if (i % 3 == 0) {
      message.setstring(static_cast<short>(i), 1, "%x" + std::to_string(i) + "\xFF", key,
                        static_cast<unsigned int>(i));
    } else if (i % 3 == 1) {
      // The cast comes before the minus sign because i is unsigned, and negating it directly would
      // wrap to a huge value instead of giving -1 for i = 1.
      message.setint64(static_cast<short>(i), 2, -static_cast<long long>(i), key,
                       static_cast<unsigned int>(i));
    } else {
      // Ends with each pass of the loop, long before the message is encoded, so setObjectAccessor
      // has to copy what the pointer refers to.
      RKMessageBase inner(2, 2);
      inner.setstring(1, 1, std::to_string(i), key, 1);
      message.setObjectAccessor(&inner, static_cast<short>(i), 3, key,
                                static_cast<unsigned int>(i));
    }
  }
  const std::string xml = RKXmlCodec::Encode(message);
  std::unique_ptr<RKMessageBase> decoded;
  ASSERT_FALSE(RKXmlCodec::Decode(xml, decoded).IsError());
  EXPECT_EQ(RKXmlCodec::Encode(*decoded), xml);
  EXPECT_EQ(decoded->getstring(0, 1, 12, 0), "%x0\xFF");
  // getint64 takes slot, class key and field key but no field number. Here i = 1, which gives slot
  // 2, class key 123 and the value -1.
  EXPECT_EQ(decoded->getint64(2, 123, 1), -1);
  EXPECT_EQ(decoded->getstring(96, 1, 12, 96), "%x96\xFF");

  // Escapes read in either case; the same document with a field repeated at
  // its end is refused as a whole (and frees what it had read).
  std::unique_ptr<RKMessageBase> lower;
  ASSERT_FALSE(
      RKXmlCodec::Decode("<m ns=\"1\" ty=\"1\" tag=\"16777217\"><t c=\"1\" k=\"1\" f=\"1\" "
                         "s=\"1\" v=\"%4a%4A%c3%A9\"/></m>",
                         lower)
          .IsError());
  EXPECT_EQ(lower->getstring(1, 1, 1, 1), "JJ\xC3\xA9");
  std::string repeated =
      xml.substr(0, xml.size() - 4) + "<n c=\"12\" k=\"0\" f=\"1\" s=\"1\" v=\"1\"/></m>";
  EXPECT_TRUE(RKXmlCodec::Decode(repeated, decoded).IsError());
  // decoded still held the message read before, so this also shows that a failed decode clears an
  // earlier result.
  EXPECT_FALSE(decoded);
}

}  // namespace
