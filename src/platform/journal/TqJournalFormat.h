// The journal's files and their layout on disk (format version 1).
//
// A journal folder holds one generation G of two files, written by
// TqJournal:
//   snapshot-G   the state when generation G began, written whole once
//   journal-G    the records appended since, in order
// G is 16 lower-case hexadecimal digits. The current generation is the
// highest G whose snapshot-G exists: a snapshot is written as
// snapshot-G.tmp, synced, its journal-G created and synced, and only then
// renamed to snapshot-G, which commits the new generation. Other names of
// this pattern are remainders of older generations or of an unfinished
// change and are removed; a set-aside file keeps its name followed by
// ".broken-<UTC time>" and is left alone, as is every other name.
//
// Both files start with a 20-byte header; all numbers are little-endian:
//   0   magic       4 bytes, "TQJL" (journal) or "TQSN" (snapshot)
//   4   version     u32, 1; a reader refuses any other
//   8   generation  u64, the G of the file's name
//   16  crc         u32, CRC-32C of bytes 0..15
// Then records, each
//   0   length      u32, payload bytes, 0 .. kMaxRecordBytes
//   4   crc         u32, CRC-32C of the length field and the payload
//   8   payload     length bytes, opaque to the journal
// A snapshot ends with an end record: length field kEndMarker, a crc over
// that field and the count, then the u64 count of records before it.
// Nothing follows it. A journal has no end record.
#ifndef TQPLATFORM_JOURNAL_TQJOURNALFORMAT_H
#define TQPLATFORM_JOURNAL_TQJOURNALFORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/journal/TqJournalEnv.h"

class TQ_EXPORT TqJournalFormat {
 public:
  enum class Kind { kSnapshot, kJournal };

  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kHeaderBytes = 20;
  static constexpr size_t kRecordHeaderBytes = 8;
  static constexpr size_t kEndRecordBytes = 16;
  static constexpr uint32_t kMaxRecordBytes = 64 * 1024;
  static constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

  // "snapshot-000000000000002a" and the like; |temporary| adds ".tmp".
  static std::string FileName(Kind kind, uint64_t generation, bool temporary = false);
  // Reads a name made by FileName. False for any other name.
  static bool ParseFileName(const std::string& name, Kind& kind, uint64_t& generation,
                            bool& temporary);

  static std::string Header(Kind kind, uint64_t generation);
  // Checks a header; false with |problem| set when it is not that of a
  // |kind| file of |generation| in this version.
  static bool CheckHeader(std::string_view header, Kind kind, uint64_t generation,
                          std::string& problem);

  // Writes the 8 bytes that precede |payload| on disk to |out|.
  static void RecordHeader(std::string_view payload, char out[kRecordHeaderBytes]);
  static void AppendRecord(std::string& out, std::string_view payload);
  static void AppendEndRecord(std::string& out, uint64_t count);
};

// Reads the records of one file in order, from just after its header to
// its end, a window at a time. Not thread-safe; the file must outlive it.
class TQ_EXPORT TqJournalReader {
 public:
  enum class Result {
    kRecord,       // a record: Payload()
    kEnd,          // the end of the file, right after a whole record
    kSnapshotEnd,  // a snapshot's end record: Count()
    kBad,          // a record that is cut short or damaged: Problem(), Offset()
    kIoError,      // the file could not be read: Error()
  };

  TqJournalReader(ITqJournalFile& file, uint64_t begin, uint64_t end);

  Result Next();
  std::string_view Payload() const { return payload_; }  // valid until Next
  uint64_t Count() const { return count_; }
  // Where the record last looked at starts; after kRecord, Position() is
  // where the next one starts.
  uint64_t Offset() const { return offset_; }
  uint64_t Position() const { return position_; }
  const std::string& Problem() const { return problem_; }
  const CUxError& Error() const { return error_; }

  // Whether a whole record with a good checksum starts anywhere after
  // |offset|: what tells damage in the middle of a file from a torn end.
  // |found|, when given, is set to where the first such record starts.
  // False too when the file cannot be read (|error| then says why).
  static bool GoodRecordAfter(ITqJournalFile& file, uint64_t offset, uint64_t end, CUxError& error,
                              uint64_t* found = nullptr);

 private:
  // Makes the |count| bytes from position_ (or up to end_) available.
  bool Fill(size_t count);
  const char* At(uint64_t offset) const { return buffer_.data() + (offset - bufferStart_); }

  ITqJournalFile& file_;
  uint64_t end_;
  uint64_t position_;
  uint64_t offset_ = 0;
  std::string buffer_;
  uint64_t bufferStart_;
  std::string scratch_;
  std::string_view payload_;
  uint64_t count_ = 0;
  std::string problem_;
  CUxError error_;
};

#endif  // TQPLATFORM_JOURNAL_TQJOURNALFORMAT_H
