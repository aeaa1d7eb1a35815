/*
 * Encodes the journal's and snapshot's file names, headers and records, and reads them back with
 * checks. A record is a 4-byte length, a 4-byte checksum and the payload; an end record puts a
 * marker in the length field and an 8-byte count after the checksum. TqJournalReader walks a range
 * of a file: Next asks Fill for the bytes it needs, has GoodRecordAt judge them and moves on only
 * past a good record. GoodRecordAfter uses the same test to search for a record beyond a damaged
 * place.
 */
#include "platform/journal/TqJournalFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/TqFormat.h"
#include "platform/journal/TqCrc32c.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the journal's numbers are stored as the machine holds them: little-endian");

namespace {

// Four bytes without a terminating zero, so they are copied and compared with an explicit length.
constexpr char kJournalMagic[4] = {'T', 'Q', 'J', 'L'};
constexpr char kSnapshotMagic[4] = {'T', 'Q', 'S', 'N'};
constexpr char kTemporarySuffix[] = ".tmp";
constexpr size_t kHexDigits = 16;
// How much a reader asks of the file at a time.
constexpr size_t kWindowBytes = 1 << 20;

// Records start at any byte offset, so |p| may be unaligned; memcpy reads it where a cast pointer
// would be undefined behaviour.
uint32_t Load32(const char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint64_t Load64(const char* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

void Put32(char* p, uint32_t value) { std::memcpy(p, &value, sizeof value); }
void Put64(char* p, uint64_t value) { std::memcpy(p, &value, sizeof value); }

// One checksum runs over the length field and on over the payload, skipping the checksum field
// between them, so a changed length is caught as well as a changed payload.
uint32_t RecordCrc(const char* lengthField, const char* payload, size_t size) {
  return TqCrc32c(TqCrc32c(0, lengthField, 4), payload, size);
}

const char* MagicOf(TqJournalFormat::Kind kind) {
  return kind == TqJournalFormat::Kind::kJournal ? kJournalMagic : kSnapshotMagic;
}

const char* PrefixOf(TqJournalFormat::Kind kind) {
  return kind == TqJournalFormat::Kind::kJournal ? "journal-" : "snapshot-";
}

// Whether a whole record with a good checksum starts at |p|, with |left|
// bytes available from there.
bool GoodRecordAt(const char* p, size_t left) {
  if (left < TqJournalFormat::kRecordHeaderBytes) return false;
  const uint32_t length = Load32(p);
  if (length == TqJournalFormat::kEndMarker) {
    return left >= TqJournalFormat::kEndRecordBytes && RecordCrc(p, p + 8, 8) == Load32(p + 4);
  }
  // The first check keeps this subtraction from wrapping. A checksum is computed only for a length
  // that is allowed and fits, which also keeps GoodRecordAfter's byte-by-byte search affordable.
  return length <= TqJournalFormat::kMaxRecordBytes &&
         left - TqJournalFormat::kRecordHeaderBytes >= length &&
         RecordCrc(p, p + 8, length) == Load32(p + 4);
}

}  // namespace

// The digits are lowercase hex padded with zeros: journal generation 26 becomes
// "journal-000000000000001a", so names of one kind sort by generation.
std::string TqJournalFormat::FileName(Kind kind, uint64_t generation, bool temporary) {
  char digits[kHexDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generation));
  std::string name = PrefixOf(kind);
  name += digits;
  if (temporary) name += kTemporarySuffix;
  return name;
}

// Accepts exactly what FileName produces, so uppercase digits are refused. The three results are
// set only when it returns true.
bool TqJournalFormat::ParseFileName(const std::string& name, Kind& kind, uint64_t& generation,
                                    bool& temporary) {
  for (Kind candidate : {Kind::kSnapshot, Kind::kJournal}) {
    const std::string prefix = PrefixOf(candidate);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    // Leaves only 16 characters, or 16 and the suffix, so the loop below stays in bounds. A
    // shorter rest such as "1a" is compared with "1a.tmp" and refused.
    if (rest.size() != kHexDigits && rest != std::string(rest, 0, kHexDigits) + kTemporarySuffix) {
      return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < kHexDigits; ++i) {
      const char c = rest[i];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      // Sixteen digits of four bits fill the 64-bit value exactly; a final "1a" adds 1, then 1 *
      // 16 + 10 = 26.
      value = value << 4 | static_cast<uint64_t>(digit);
    }
    kind = candidate;
    generation = value;
    temporary = rest.size() != kHexDigits;
    return true;
  }
  return false;
}

// The checksum at byte 16 covers the 16 bytes before it, so it is computed last. Bytes after it
// stay zero and are not checked.
std::string TqJournalFormat::Header(Kind kind, uint64_t generation) {
  std::string header(kHeaderBytes, '\0');
  std::memcpy(&header[0], MagicOf(kind), 4);
  Put32(&header[4], kVersion);
  Put64(&header[8], generation);
  Put32(&header[16], TqCrc32c(0, header.data(), 16));
  return header;
}

// The order decides the message: magic first, so a file of the other kind is named as such, and
// the checksum before version and generation, so those two are judged only on intact bytes.
// |problem| is set only on failure.
bool TqJournalFormat::CheckHeader(std::string_view header, Kind kind, uint64_t generation,
                                  std::string& problem) {
  if (header.size() < kHeaderBytes) {
    problem = FXString::Format("a header cut short (%zu bytes)", header.size());
    return false;
  }
  if (std::memcmp(header.data(), MagicOf(kind), 4) != 0) {
    problem = "not a file of this kind (wrong magic)";
    return false;
  }
  if (TqCrc32c(0, header.data(), 16) != Load32(header.data() + 16)) {
    problem = "a header with a bad checksum";
    return false;
  }
  const uint32_t version = Load32(header.data() + 4);
  if (version != kVersion) {
    problem =
        FXString::Format("format version %u, this program reads version %u", version, kVersion);
    return false;
  }
  const uint64_t stored = Load64(header.data() + 8);
  if (stored != generation) {
    problem = FXString::Format("generation %llu in a file named for %llu",
                               static_cast<unsigned long long>(stored),
                               static_cast<unsigned long long>(generation));
    return false;
  }
  return true;
}

// The length goes in first because the checksum reads it from |out|. The payload must not exceed
// kMaxRecordBytes, or readers refuse the record.
void TqJournalFormat::RecordHeader(std::string_view payload, char out[kRecordHeaderBytes]) {
  Put32(out, static_cast<uint32_t>(payload.size()));
  Put32(out + 4, RecordCrc(out, payload.data(), payload.size()));
}

void TqJournalFormat::AppendRecord(std::string& out, std::string_view payload) {
  char header[kRecordHeaderBytes];
  RecordHeader(payload, header);
  out.append(header, sizeof header);
  out.append(payload.data(), payload.size());
}

void TqJournalFormat::AppendEndRecord(std::string& out, uint64_t count) {
  char record[kEndRecordBytes];
  Put32(record, kEndMarker);
  Put64(record + 8, count);
  Put32(record + 4, RecordCrc(record, record + 8, 8));
  out.append(record, sizeof record);
}

TqJournalReader::TqJournalReader(ITqJournalFile& file, uint64_t begin, uint64_t end)
    : file_(file), end_(end), position_(begin), bufferStart_(begin) {}

// True means only that no read failed: near the end of the range, or in a file that shrank, fewer
// than |count| bytes may be there, so callers measure the buffer. Dropping the consumed bytes
// invalidates earlier pointers and payload views.
bool TqJournalReader::Fill(size_t count) {
  const uint64_t bufferEnd = bufferStart_ + buffer_.size();
  if (position_ + count <= bufferEnd) return true;
  buffer_.erase(0, static_cast<size_t>(position_ - bufferStart_));
  bufferStart_ = position_;
  const uint64_t from = bufferStart_ + buffer_.size();
  // The buffer holds fewer than |count| bytes here, so the subtraction cannot wrap. With 3 bytes
  // left of 8 needed, a whole window is asked for, or just 200 bytes if the range ends there.
  const uint64_t want = std::min<uint64_t>(std::max(count - buffer_.size(), kWindowBytes),
                                           end_ > from ? end_ - from : 0);
  if (want == 0) return true;
  // Read replaces its output, so it goes to a scratch string and the bytes already buffered
  // survive. After an error the buffer and position still agree, and the call can be repeated.
  error_ = file_.Read(from, static_cast<size_t>(want), scratch_);
  if (error_.IsError()) return false;
  buffer_ += scratch_;
  return true;
}

// The payload view holds only until the next call. After kBad or kIoError the position is
// unchanged, so offset_ tells where the unread record starts.
TqJournalReader::Result TqJournalReader::Next() {
  payload_ = std::string_view();
  problem_.clear();
  offset_ = position_;
  if (position_ >= end_) return Result::kEnd;
  const uint64_t left = end_ - position_;
  if (left < TqJournalFormat::kRecordHeaderBytes) {
    problem_ = FXString::Format("a record header cut short (%llu bytes)",
                                static_cast<unsigned long long>(left));
    return Result::kBad;
  }
  if (!Fill(TqJournalFormat::kRecordHeaderBytes)) return Result::kIoError;
  // |left| comes from the range given at construction, |available| from what was really read.
  const uint64_t available = bufferStart_ + buffer_.size() - position_;
  if (available < TqJournalFormat::kRecordHeaderBytes) {
    problem_ = "a file that shrank while read";
    return Result::kBad;
  }
  const char* record = At(position_);
  const uint32_t length = Load32(record);
  if (length == TqJournalFormat::kEndMarker) {
    if (left < TqJournalFormat::kEndRecordBytes) {
      problem_ = "an end record cut short";
      return Result::kBad;
    }
    if (!Fill(TqJournalFormat::kEndRecordBytes)) return Result::kIoError;
    // Fill may have shifted or reallocated the buffer, so the address is taken again.
    record = At(position_);
    if (!GoodRecordAt(record, bufferStart_ + buffer_.size() - position_)) {
      problem_ = "an end record with a bad checksum";
      return Result::kBad;
    }
    // The count is only stored here, not compared with the number of records read.
    count_ = Load64(record + 8);
    position_ += TqJournalFormat::kEndRecordBytes;
    return Result::kSnapshotEnd;
  }
  if (length > TqJournalFormat::kMaxRecordBytes) {
    problem_ = FXString::Format("a record length of %u bytes", length);
    return Result::kBad;
  }
  // Checked before Fill, so a torn record is reported without reading its body: length 50 with 12
  // bytes left gives "50 bytes cut short at 12".
  if (left - TqJournalFormat::kRecordHeaderBytes < length) {
    problem_ = FXString::Format(
        "a record of %u bytes cut short at %llu", length,
        static_cast<unsigned long long>(left - TqJournalFormat::kRecordHeaderBytes));
    return Result::kBad;
  }
  if (!Fill(TqJournalFormat::kRecordHeaderBytes + length)) return Result::kIoError;
  record = At(position_);
  // Passing the bytes really buffered makes a short read fail here instead of running past the
  // buffer.
  if (!GoodRecordAt(record, bufferStart_ + buffer_.size() - position_)) {
    problem_ = FXString::Format("a record of %u bytes with a bad checksum", length);
    return Result::kBad;
  }
  payload_ = std::string_view(record + TqJournalFormat::kRecordHeaderBytes, length);
  position_ += TqJournalFormat::kRecordHeaderBytes + length;
  return Result::kRecord;
}

// A damaged length hides where the next record starts, so every later byte is tried as a start;
// end records count too. False means either nothing found or a failed read, which |error| tells
// apart.
bool TqJournalReader::GoodRecordAfter(ITqJournalFile& file, uint64_t offset, uint64_t end,
                                      CUxError& error, uint64_t* found) {
  error = CUxError::Success();
  // Each window is searched for starts in its first kWindowBytes and holds
  // enough after them for the longest record.
  constexpr size_t kReach = TqJournalFormat::kRecordHeaderBytes + TqJournalFormat::kMaxRecordBytes;
  std::string window;
  for (uint64_t start = offset + 1; start + TqJournalFormat::kRecordHeaderBytes <= end;
       start += kWindowBytes) {
    const uint64_t want = std::min<uint64_t>(end - start, kWindowBytes + kReach);
    error = file.Read(start, static_cast<size_t>(want), window);
    if (error.IsError()) return false;
    // A last window of 300 bytes has 300 starts, and those too near its end fail GoodRecordAt's
    // size checks. An empty read has none.
    const size_t starts = std::min(window.size(), kWindowBytes);
    for (size_t i = 0; i < starts; ++i) {
      if (GoodRecordAt(window.data() + i, window.size() - i)) {
        if (found != nullptr) *found = start + i;
        return true;
      }
    }
  }
  return false;
}
