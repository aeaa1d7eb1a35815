#include "platform/journal/TqJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <new>
#include <thread>

#include "platform/base/TqClock.h"
#include "platform/base/TqFormat.h"

namespace {

constexpr char kOpen[] = "CUxError TqJournal::Open(const TqJournalOptions&, const ReplayCallback&)";
constexpr char kWriter[] = "void TqJournal::WriterLoop()";
constexpr char kAppend[] = "CUxError TqJournal::Append(std::string_view)";
constexpr char kClose[] = "void TqJournal::Close()";
constexpr char kRemoveStale[] = "void TqJournal::RemoveStale(uint64_t)";

using Format = TqJournalFormat;
using Kind = TqJournalFormat::Kind;

// Snapshots are written a piece of about this size at a time.
constexpr size_t kSnapshotChunkBytes = 1 << 20;

// Repeats short writes until |data| is used up. A write that succeeds with zero bytes becomes EIO,
// as the loop would otherwise never end. On an error an unknown part may be in the file, so
// callers must overwrite or remove it.
CUxError WriteAll(ITqJournalFile& file, uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    size_t written = 0;
    CUxError error = file.Write(offset, data, written);
    if (error.IsError()) return error;
    if (written == 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "a write wrote nothing");
    }
    offset += written;
    data.remove_prefix(written);
  }
  return CUxError::Success();
}

// A record of exactly kMaxRecordBytes passes, and so does an empty one. Append and Compact call
// this before they change anything, so a refused record leaves the journal as it was.
CUxError CheckRecord(std::string_view record) {
  if (record.size() <= TqJournal::kMaxRecordBytes) return CUxError::Success();
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EMSGSIZE,
                                 "a record of %zu bytes is longer than the journal's %zu",
                                 record.size(), TqJournal::kMaxRecordBytes);
}

// Made before it is needed: when memory has run out, it could not be made.
const CUxError& OutOfMemory() {
  static const CUxError error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOMEM, "memory ran out");
  return error;
}

CUxError NotOpen() {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "the journal is not open");
}

// The wall-clock time in names of set-aside files: 20240131T120000Z.
std::string UtcStamp() {
  const time_t now = TqTime();
  struct tm parts {};
  gmtime_r(&now, &parts);
  // The stamp is 16 characters plus the terminating null.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Tells the CPU that this thread spins, waiting for another.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether |error| says that a file or folder cannot be used as it is
// (missing, of another kind, not private), which trying again does not
// change. Every other error may pass: descriptors or memory short for a
// moment, a read that fails once.
bool Unusable(const CUxError& error) {
  switch (error.ErrNo()) {
    case ENOENT:
    case ELOOP:
    case EISDIR:
    case ENOTDIR:
    case EINVAL:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

TqJournal::~TqJournal() { Close(); }

template <typename Attempt>
CUxError TqJournal::Retrying(const char* action, const std::string& name, Attempt attempt) {
  CUxError failure;
  for (int attempts = 1;; ++attempts) {
    CUxError error;
    try {
      error = attempt();
    } catch (const std::bad_alloc&) {
      error = OutOfMemory();
    }
    if (!error.IsError()) {
      if (failure.IsError()) {
        log_.DebugLvl(kOpen, kEvLevelNotice,
                      "Journal %s: %s %s failed (%s); it succeeded when tried again", Folder(),
                      action, name.c_str(), failure.AsString().c_str());
      }
      return error;
    }
    if (Unusable(error) || attempts == kOpenAttempts) return error;
    failure = error;
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.retryMs));
  }
}

CUxError TqJournal::Open(const TqJournalOptions& options, const ReplayCallback& replay) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBUSY, "the journal in %s is open already",
                                     Folder());
    }
  }
  if (options.folder.empty() || options.compactFactor == 0 || options.maxBacklogBytes == 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL,
                                   "journal options need a folder, a compaction factor and a "
                                   "backlog limit");
  }
  options_ = options;
  ITqJournalEnv& env = options.env != nullptr ? *options.env : ITqJournalEnv::Posix();
  CUxError error =
      Retrying("opening", options.folder, [&] { return env.OpenFolder(options.folder, folder_); });
  if (error.IsError()) return error;
  std::vector<std::string> names;
  error = Retrying("listing", options.folder, [&] { return folder_->List(names); });
  if (error.IsError()) {
    folder_.reset();
    return error;
  }

  // Writer state and shared state start over (the thread is not running).
  journal_.reset();
  snapshot_.reset();
  pendingSnapshot_.reset();
  batch_.clear();
  for (Lane& lane : lanes_) {
    lane.queue.clear();
    lane.unpublished = 0;
  }
  queuedBytes_ = 0;
  // Small enough that what the lanes hold back stays under half the
  // backlog limit: past one and a half times the limit, records are dropped
  // whatever the lanes hold back.
  publishBytes_ = std::max<uint64_t>(
      1, std::min<uint64_t>(kPublishBytes, options.maxBacklogBytes / (2 * kLanes)));
  signalled_ = false;
  generation_ = 0;
  nextGeneration_ = 1;
  journalEnd_ = 0;
  batchSeq_ = snapshotSeq_ = durableSeq_ = pendingSnapshotSeq_ = LaneSeqs{};
  for (Lane& lane : lanes_) lane.appended = lane.lostUpTo = 0;
  compacting_ = dropping_ = dropBatch_ = stop_ = false;
  writesSucceed_ = true;
  outOfMemory_ = OutOfMemory();
  batchBytes_ = 0;
  journalBytes_ = snapshotBytes_ = 0;
  for (const std::string& name : names) {
    Kind kind;
    uint64_t generation;
    bool temporary;
    if (Format::ParseFileName(name, kind, generation, temporary) && generation < UINT64_MAX) {
      nextGeneration_ = std::max(nextGeneration_, generation + 1);
    }
  }

  const LoadResult loaded = Load(names, replay, error);
  if (loaded == LoadResult::kUnavailable) {
    // Nothing was handed over, and the files stay for a later open.
    journal_.reset();
    folder_.reset();
    return error;
  }
  if (loaded != LoadResult::kLoaded) {
    error = WriteGeneration({});
    if (error.IsError()) {
      // The writer keeps trying to lay down the (empty) first snapshot.
      std::lock_guard<std::mutex> lock(mutex_);
      pendingSnapshot_ = std::make_unique<std::vector<std::string>>();
      compacting_ = true;
      NoteFailure(error);
    }
    snapshotBytes_ = Format::kHeaderBytes + Format::kEndRecordBytes;
  }
  RemoveStale(generation_);

  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  writer_ = std::thread(&TqJournal::WriterLoop, this);
  return CUxError::Success();
}

// What Find read of the generation to replay, and what it repaired.
struct TqJournal::Found {
  uint64_t generation = 0;
  std::string snapshotName;
  std::string journalName;
  std::unique_ptr<ITqJournalFile> snapshot;
  std::unique_ptr<ITqJournalFile> journal;
  uint64_t snapshotSize = 0;
  uint64_t journalSize = 0;
  // Where the journal's good records end, and how many there are before.
  uint64_t journalEnd = 0;
  uint64_t journalRecords = 0;
  // What is wrong at journalEnd, when anything is ("" when nothing).
  std::string problem;
  // The journal could not be used at all: its header is bad, or it is
  // missing or not a private regular file (problem says which).
  bool journalUnusable = false;
  bool journalMissing = false;
  // More than a torn record follows journalEnd: whole records after the
  // damage (|afterAll|: all there are; else at least that many).
  bool damaged = false;
  uint64_t after = 0;
  bool afterAll = true;
  // The name the damaged part was set aside under.
  std::string setAsideAs;
};

TqJournal::LoadResult TqJournal::Load(const std::vector<std::string>& names,
                                      const ReplayCallback& replay, CUxError& unavailable) {
  Found found;
  LoadResult result;
  try {
    result = Find(names, found, unavailable);
  } catch (const std::bad_alloc&) {
    // What Find had changed leaves the folder as the next open expects.
    unavailable = OutOfMemory();
    result = LoadResult::kUnavailable;
  }
  if (result != LoadResult::kLoaded) return result;

  generation_ = found.generation;
  snapshotBytes_ = found.snapshotSize;
  journalBytes_ = found.journalEnd - Format::kHeaderBytes;
  journalEnd_ = found.journalEnd;
  if (!Replay(found, replay)) {
    // Not seen when the files were checked a moment ago, and not passing
    // when tried again. What was handed over is a whole, older state; the
    // unread rest counts as one lost record, which only the next snapshot
    // makes good.
    dropping_ = true;
    lanes_[0].appended = lanes_[0].lostUpTo = 1;
    log_.Error(kOpen,
               "Journal %s: replay stopped at a read error; records after it are lost and "
               "tracking is not durable until the next snapshot",
               Folder());
  }
  const unsigned long long end = found.journalEnd;
  if (found.journalMissing) {
    log_.Error(kOpen,
               "Journal %s: %s is missing: kept the snapshot alone and started its journal again",
               Folder(), found.journalName.c_str());
  } else if (found.journalUnusable) {
    log_.Error(kOpen,
               "Journal %s: %s cannot be read (%s): kept the snapshot alone; the journal is set "
               "aside as %s",
               Folder(), found.journalName.c_str(), found.problem.c_str(),
               found.setAsideAs.c_str());
  } else if (found.damaged) {
    log_.Error(kOpen,
               "Journal %s: %s has %s at offset %llu%s: kept the snapshot and the %llu records "
               "before it; the %llu bytes from offset %llu (the damaged record and %s%llu whole "
               "records after it) are set aside as %s",
               Folder(), found.journalName.c_str(), found.problem.c_str(), end,
               found.after > 0 ? ", followed by good records" : "",
               static_cast<unsigned long long>(found.journalRecords),
               static_cast<unsigned long long>(found.journalSize - found.journalEnd), end,
               found.afterAll ? "" : "at least ", static_cast<unsigned long long>(found.after),
               found.setAsideAs.c_str());
  } else if (!found.problem.empty()) {
    log_.DebugLvl(kOpen, kEvLevelNotice,
                  "Journal %s: dropped a torn last record (%s at offset %llu of %s)", Folder(),
                  found.problem.c_str(), end, found.journalName.c_str());
    CUxError error = found.journal->Truncate(found.journalEnd);
    if (!error.IsError()) error = found.journal->DataSync();
    if (error.IsError()) {
      // New records overwrite the torn one all the same.
      log_.Error(kOpen, "Journal %s: cannot cut off the torn record: %s", Folder(),
                 error.AsString().c_str());
    }
  }
  journal_ = std::move(found.journal);
  return LoadResult::kLoaded;
}

TqJournal::LoadResult TqJournal::Find(const std::vector<std::string>& names, Found& found,
                                      CUxError& unavailable) {
  bool any = false;
  for (const std::string& name : names) {
    Kind kind;
    uint64_t parsed;
    bool temporary;
    if (Format::ParseFileName(name, kind, parsed, temporary) && kind == Kind::kSnapshot &&
        !temporary && (!any || parsed > found.generation)) {
      any = true;
      found.generation = parsed;
    }
  }
  if (!any) return LoadResult::kFresh;

  const uint64_t generation = found.generation;
  found.snapshotName = Format::FileName(Kind::kSnapshot, generation);
  found.journalName = Format::FileName(Kind::kJournal, generation);
  auto broken = [&](const std::string& problem) {
    SetAside(generation, names, problem);
    return LoadResult::kBroken;
  };
  auto failed = [&](const CUxError& error) {
    unavailable = error;
    return LoadResult::kUnavailable;
  };

  // The snapshot is the state every journal record changes: it is used
  // whole or not at all. Nothing reaches the owner before both files are
  // checked.
  CUxError error = Retrying("opening", found.snapshotName,
                            [&] { return folder_->Open(found.snapshotName, found.snapshot); });
  if (error.IsError()) return Unusable(error) ? broken(error.AsString()) : failed(error);
  std::string problem;
  error = CheckSnapshot(found, problem);
  if (error.IsError()) return failed(error);
  if (!problem.empty()) return broken(problem);

  // The journal is used up to its first damage.
  error = Retrying("opening", found.journalName,
                   [&] { return folder_->Open(found.journalName, found.journal); });
  if (error.IsError() && !Unusable(error)) return failed(error);
  if (error.IsError()) {
    found.journalUnusable = true;
    found.journalMissing = error.ErrNo() == ENOENT;
    found.problem = error.AsString();
  } else {
    error = ScanJournal(found);
    if (error.IsError()) return failed(error);
  }
  if (found.journalUnusable) {
    error = ReplaceJournal(found, names);
    if (error.IsError()) return failed(error);
  } else if (found.damaged) {
    error = SetAsideTail(found, names);
    if (error.IsError()) return failed(error);
  }
  return LoadResult::kLoaded;
}

CUxError TqJournal::CheckSnapshot(Found& found, std::string& problem) {
  ITqJournalFile& file = *found.snapshot;
  const std::string& name = found.snapshotName;
  std::string header;
  CUxError error = Retrying("inspecting", name, [&] { return file.Size(found.snapshotSize); });
  if (!error.IsError()) {
    error = Retrying("reading", name, [&] { return file.Read(0, Format::kHeaderBytes, header); });
  }
  if (error.IsError()) return error;
  if (!Format::CheckHeader(header, Kind::kSnapshot, found.generation, problem)) {
    problem = name + ": " + problem;
    return CUxError::Success();
  }
  TqJournalReader reader(file, Format::kHeaderBytes, found.snapshotSize);
  uint64_t records = 0;
  for (bool ended = false;;) {
    const TqJournalReader::Result result = NextRecord(reader, name, error);
    if (result == TqJournalReader::Result::kIoError) return error;
    if (result == TqJournalReader::Result::kRecord && !ended) {
      ++records;
      continue;
    }
    if (result == TqJournalReader::Result::kSnapshotEnd && !ended) {
      if (reader.Count() != records) {
        problem = FXString::Format("%s: %llu records before an end record that counts %llu",
                                   name.c_str(), static_cast<unsigned long long>(records),
                                   static_cast<unsigned long long>(reader.Count()));
        return CUxError::Success();
      }
      ended = true;
      continue;
    }
    if (result == TqJournalReader::Result::kEnd && ended) return CUxError::Success();
    problem = FXString::Format("%s: %s at offset %llu", name.c_str(),
                               result == TqJournalReader::Result::kEnd ? "no end record"
                               : ended                                 ? "data after the end record"
                                                                       : reader.Problem().c_str(),
                               static_cast<unsigned long long>(reader.Offset()));
    return CUxError::Success();
  }
}

CUxError TqJournal::ScanJournal(Found& found) {
  ITqJournalFile& file = *found.journal;
  const std::string& name = found.journalName;
  std::string header;
  CUxError error = Retrying("inspecting", name, [&] { return file.Size(found.journalSize); });
  if (!error.IsError()) {
    error = Retrying("reading", name, [&] { return file.Read(0, Format::kHeaderBytes, header); });
  }
  if (error.IsError()) return error;
  if (!Format::CheckHeader(header, Kind::kJournal, found.generation, found.problem)) {
    found.journalUnusable = true;
    return CUxError::Success();
  }
  TqJournalReader reader(file, Format::kHeaderBytes, found.journalSize);
  TqJournalReader::Result result;
  while ((result = NextRecord(reader, name, error)) == TqJournalReader::Result::kRecord) {
    ++found.journalRecords;
  }
  found.journalEnd = reader.Offset();
  if (result == TqJournalReader::Result::kEnd) return CUxError::Success();
  if (result == TqJournalReader::Result::kIoError) return error;
  // A bad record with nothing good after it is the torn end of a write
  // that a crash cut off; anything else is damage. An end record is never
  // written to a journal.
  uint64_t next = reader.Position();
  if (result == TqJournalReader::Result::kSnapshotEnd) {
    found.problem = "an end record";
    found.damaged = true;
  } else {
    found.problem = reader.Problem();
    error = Retrying("reading", name, [&] {
      CUxError scanError;
      found.damaged = TqJournalReader::GoodRecordAfter(file, found.journalEnd, found.journalSize,
                                                       scanError, &next);
      return scanError;
    });
    if (error.IsError()) return error;
  }
  if (found.damaged) {
    // What the damage costs, for the line that says so: the whole records
    // that follow it, as far as they chain. A read error only ends the
    // count.
    TqJournalReader rest(file, next, found.journalSize);
    while ((result = rest.Next()) == TqJournalReader::Result::kRecord) ++found.after;
    found.afterAll = result == TqJournalReader::Result::kEnd;
  }
  return CUxError::Success();
}

std::string TqJournal::SetAsideName(const std::string& name,
                                    const std::vector<std::string>& names) const {
  const std::string base = name + ".broken-" + UtcStamp();
  std::string target = base;
  for (int n = 2; Contains(names, target); ++n) target = base + "-" + std::to_string(n);
  return target;
}

CUxError TqJournal::SetAsideTail(Found& found, const std::vector<std::string>& names) {
  ITqJournalFile& journal = *found.journal;
  const std::string& name = found.journalName;
  std::unique_ptr<ITqJournalFile> copy;
  std::vector<std::string> taken = names;
  std::string target = SetAsideName(name, taken);
  CUxError error = folder_->Create(target, copy);
  // A name made since the folder was listed is not taken over.
  for (int tries = 1; error.ErrNo() == EEXIST && tries < 100; ++tries) {
    taken.push_back(target);
    target = SetAsideName(name, taken);
    error = folder_->Create(target, copy);
  }
  if (error.IsError()) return error;
  // The journal stays as it is until the copy is durable; a copy that
  // could not be made whole goes again.
  std::string chunk;
  for (uint64_t at = found.journalEnd; at < found.journalSize && !error.IsError();) {
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(kSnapshotChunkBytes, found.journalSize - at));
    error = Retrying("reading", name, [&] { return journal.Read(at, want, chunk); });
    if (!error.IsError() && chunk.empty()) {
      error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "%s shrank while it was read",
                                      name.c_str());
    }
    if (!error.IsError()) error = WriteAll(*copy, at - found.journalEnd, chunk);
    at += chunk.size();
  }
  if (!error.IsError()) error = copy->DataSync();
  if (!error.IsError()) error = folder_->Sync();
  if (error.IsError()) {
    copy.reset();
    folder_->Remove(target);
    return error;
  }
  found.setAsideAs = target;
  // Cut off, so that new records follow the good ones. Should the cut not
  // be made, the next open finds the same damage and sets it aside again.
  error = journal.Truncate(found.journalEnd);
  if (!error.IsError()) error = journal.DataSync();
  return error;
}

CUxError TqJournal::ReplaceJournal(Found& found, const std::vector<std::string>& names) {
  const std::string& name = found.journalName;
  found.journal.reset();
  CUxError error;
  if (!found.journalMissing) {
    found.setAsideAs = SetAsideName(name, names);
    error = folder_->Rename(name, found.setAsideAs);
    if (error.IsError()) return error;
  }
  // Until the new journal is durable the folder holds a snapshot without
  // its journal, which the next open treats as this one does.
  error = folder_->Create(name, found.journal);
  if (!error.IsError()) {
    error = WriteAll(*found.journal, 0, Format::Header(Kind::kJournal, found.generation));
    if (!error.IsError()) error = found.journal->DataSync();
    if (!error.IsError()) error = folder_->Sync();
    if (error.IsError()) {
      found.journal.reset();
      folder_->Remove(name);
    }
  }
  found.journalSize = found.journalEnd = Format::kHeaderBytes;
  return error;
}

bool TqJournal::Replay(Found& found, const ReplayCallback& replay) {
  CUxError error;
  TqJournalReader snapshotReader(*found.snapshot, Format::kHeaderBytes, found.snapshotSize);
  for (;;) {
    const TqJournalReader::Result result = NextRecord(snapshotReader, found.snapshotName, error);
    if (result == TqJournalReader::Result::kSnapshotEnd) break;
    if (result != TqJournalReader::Result::kRecord) return false;
    if (replay) replay(snapshotReader.Payload());
  }
  TqJournalReader journalReader(*found.journal, Format::kHeaderBytes, found.journalEnd);
  for (;;) {
    const TqJournalReader::Result result = NextRecord(journalReader, found.journalName, error);
    if (result == TqJournalReader::Result::kEnd) break;
    if (result != TqJournalReader::Result::kRecord) return false;
    if (replay) replay(journalReader.Payload());
  }
  return true;
}

TqJournalReader::Result TqJournal::NextRecord(TqJournalReader& reader, const std::string& name,
                                              CUxError& error) {
  TqJournalReader::Result result = TqJournalReader::Result::kIoError;
  error = Retrying("reading", name, [&] {
    result = TqJournalReader::Result::kIoError;
    result = reader.Next();
    return result == TqJournalReader::Result::kIoError ? reader.Error() : CUxError::Success();
  });
  return result;
}

void TqJournal::SetAside(uint64_t generation, const std::vector<std::string>& names,
                         const std::string& problem) {
  std::string moved;
  // The journal first: should a crash come between the two, the damaged
  // snapshot is found again, whereas a journal without its snapshot would
  // be removed as a remainder.
  for (Kind kind : {Kind::kJournal, Kind::kSnapshot}) {
    const std::string name = Format::FileName(kind, generation);
    if (!Contains(names, name)) continue;
    const std::string target = SetAsideName(name, names);
    const CUxError error = folder_->Rename(name, target);
    if (!moved.empty()) moved += ", ";
    moved += error.IsError() ? name + " (not renamed: " + error.AsString() + ")" : target;
  }
  folder_->Sync();
  log_.Error(kOpen, "Journal %s cannot be read (%s): set aside as %s; starting empty", Folder(),
             problem.c_str(), moved.c_str());
}

// Lays down a snapshot and an empty journal, then switches to them. The members change only after
// the last sync, so after any failure journal_, generation_ and journalEnd_ still describe the
// previous generation. Runs without mutex_, in Open before the thread exists and later on the
// writer thread.
CUxError TqJournal::WriteGeneration(const std::vector<std::string>& records) {
  // The number is used up even when the attempt fails. A retry thus gets new names and cannot
  // collide with a rename whose fate on disk is unknown.
  const uint64_t generation = nextGeneration_++;
  const std::string temporaryName = Format::FileName(Kind::kSnapshot, generation, true);
  const std::string snapshotName = Format::FileName(Kind::kSnapshot, generation);
  const std::string journalName = Format::FileName(Kind::kJournal, generation);
  std::unique_ptr<ITqJournalFile> snapshot;
  std::unique_ptr<ITqJournalFile> journal;
  bool journalCreated = false;
  // Until the rename nothing of the new generation counts: on a failure
  // its files go again, to give back their space.
  auto fail = [&](const CUxError& error) {
    snapshot.reset();
    journal.reset();
    folder_->Remove(temporaryName);
    if (journalCreated) folder_->Remove(journalName);
    return error;
  };

  CUxError error = folder_->Create(temporaryName, snapshot);
  if (error.IsError()) return fail(error);
  std::string chunk = Format::Header(Kind::kSnapshot, generation);
  uint64_t offset = 0;
  for (const std::string& record : records) {
    Format::AppendRecord(chunk, record);
    // A piece is written once it reaches the limit, so it may exceed it by part of a record:
    // 1,048,500 bytes plus an encoded record of 100 make one write of 1,048,600. The file header
    // leads the first piece, and the end record goes out with whatever remains.
    if (chunk.size() >= kSnapshotChunkBytes) {
      error = WriteAll(*snapshot, offset, chunk);
      if (error.IsError()) return fail(error);
      offset += chunk.size();
      chunk.clear();
    }
  }
  Format::AppendEndRecord(chunk, records.size());
  error = WriteAll(*snapshot, offset, chunk);
  // The contents must be on disk before the rename; otherwise a crash could leave a committed name
  // on an incomplete snapshot.
  if (!error.IsError()) error = snapshot->DataSync();
  if (error.IsError()) return fail(error);

  error = folder_->Create(journalName, journal);
  if (error.IsError()) return fail(error);
  journalCreated = true;
  error = WriteAll(*journal, 0, Format::Header(Kind::kJournal, generation));
  if (!error.IsError()) error = journal->DataSync();
  // The journal's name must be on disk before the snapshot's commits the
  // generation.
  if (!error.IsError()) error = folder_->Sync();
  if (!error.IsError()) error = folder_->Rename(temporaryName, snapshotName);
  if (error.IsError()) return fail(error);
  error = folder_->Sync();
  if (error.IsError()) {
    // The rename may or may not be on disk; either way the folder holds a
    // whole generation. Keep the files: a later attempt supersedes them.
    return error;
  }

  journal_ = std::move(journal);
  generation_ = generation;
  journalEnd_ = Format::kHeaderBytes;
  // The old generation goes only after the folder sync above. Removed earlier, a crash could leave
  // neither generation whole.
  RemoveStale(generation);
  return CUxError::Success();
}

CUxError TqJournal::WriteBatch() {
  if (!journal_) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "no journal file");
  CUxError error;
  try {
    error = WriteAll(*journal_, journalEnd_, batch_);
    if (!error.IsError()) error = journal_->DataSync();
  } catch (const std::exception&) {
    error = outOfMemory_;
  }
  if (error.IsError()) {
    // Cut off what got written; the next attempt writes it all again.
    journal_->Truncate(journalEnd_);
    return error;
  }
  journalEnd_ += batch_.size();
  return CUxError::Success();
}

// Deletes journal files of other generations, and a temporary file even of |keep|. Failures are
// harmless to the next Open, which takes the highest committed generation, so they get just a
// debug line.
void TqJournal::RemoveStale(uint64_t keep) {
  std::vector<std::string> names;
  if (folder_->List(names).IsError()) return;
  for (const std::string& name : names) {
    Kind kind;
    uint64_t generation;
    bool temporary;
    if (!Format::ParseFileName(name, kind, generation, temporary)) continue;
    if (generation == keep && !temporary) continue;
    const CUxError error = folder_->Remove(name);
    if (error.IsError()) {
      log_.Debug(kRemoveStale, "Journal %s: cannot remove %s: %s", Folder(), name.c_str(),
                 error.AsString().c_str());
    }
  }
}

void TqJournal::NoteFailure(const CUxError& error) {
  if (writesSucceed_) {
    const int number = error.ErrNo();
    // The error's text may not be made when memory ran out; the line goes.
    try {
      log_.Error(kWriter, "Journal %s cannot be written (%s): tracking is not durable until %s",
                 Folder(), error.AsString().c_str(),
                 number == ENOSPC || number == EDQUOT ? "space returns"
                                                      : "the journal can be written again");
    } catch (const std::exception&) {
    }
  }
  writesSucceed_ = false;
}

void TqJournal::StartDropping() {
  // The line may not be made when memory ran out; the records go all the
  // same.
  try {
    log_.Error(kAppend,
               "Journal %s: more than %llu bytes of records wait to be written; they and later "
               "records are dropped until the next snapshot",
               Folder(), static_cast<unsigned long long>(options_.maxBacklogBytes));
  } catch (const std::exception&) {
  }
  dropping_ = true;
  dropBatch_ = true;
  batchBytes_ = 0;
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> laneLock(lane.mutex);
    lane.lostUpTo = lane.appended.load();
    std::string().swap(lane.queue);
    journalBytes_ += lane.unpublished;
    lane.unpublished = 0;
  }
  queuedBytes_ = 0;
}

void TqJournal::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool retrying = false;
  for (;;) {
    if (retrying) {
      writerWake_.wait_for(lock, std::chrono::milliseconds(options_.retryMs),
                           [this] { return stop_ || pendingSnapshot_ != nullptr; });
    } else {
      writerWake_.wait(lock, [this] {
        return stop_ || pendingSnapshot_ != nullptr || signalled_ || snapshot_ != nullptr ||
               !batch_.empty();
      });
    }
    if (stop_) return;
    if (dropBatch_) {
      std::string().swap(batch_);
      batchSeq_ = durableSeq_;
      dropBatch_ = false;
    }
    if (pendingSnapshot_ != nullptr) {
      // Everything before the snapshot is in it: what the old journal still
      // waited for is not needed any more.
      snapshot_ = std::move(pendingSnapshot_);
      snapshotSeq_ = pendingSnapshotSeq_;
      batch_.clear();
    }
    TakeLanes();
    batchBytes_ = batch_.size();
    lock.unlock();

    // Writing allocates too (a snapshot's pieces, errors' texts): memory
    // running out fails the attempt like a failed write, and the writer
    // tries again later. Nothing may end this thread.
    CUxError error;
    bool committed = false;
    try {
      if (snapshot_ != nullptr) {
        error = WriteGeneration(*snapshot_);
        committed = !error.IsError();
      }
      if (!error.IsError() && !batch_.empty()) error = WriteBatch();
    } catch (const std::exception&) {
      error = outOfMemory_;
    }

    lock.lock();
    const bool wasDurable = DurableLocked();
    if (committed) {
      snapshot_.reset();
      Raise(durableSeq_, snapshotSeq_);
      if (pendingSnapshot_ == nullptr) compacting_ = false;
    }
    if (!error.IsError()) {
      Raise(durableSeq_, batchSeq_);
      batch_.clear();
      batchBytes_ = 0;
      writesSucceed_ = true;
      retrying = false;
    } else {
      NoteFailure(error);
      retrying = true;
      batchBytes_ = batch_.size();
      if (!dropping_ && batchBytes_ + queuedBytes_ > options_.maxBacklogBytes) StartDropping();
    }
    if (dropBatch_) {
      std::string().swap(batch_);
      batchSeq_ = durableSeq_;
      batchBytes_ = 0;
      dropBatch_ = false;
    }
    if (!wasDurable && DurableLocked()) {
      log_.DebugLvl(kWriter, kEvLevelNotice, "Journal %s: tracking is durable again", Folder());
    }
    durableChanged_.notify_all();
  }
}

CUxError TqJournal::Append(std::string_view record, size_t lane) {
  try {
    return AppendOrThrow(record, lane);
  } catch (const std::bad_alloc&) {
    // Before the record was queued: nothing of it counts.
    return OutOfMemory();
  }
}

CUxError TqJournal::AppendOrThrow(std::string_view record, size_t lane) {
  CUxError error = CheckRecord(record);
  if (error.IsError()) return error;
  char header[Format::kRecordHeaderBytes];
  Format::RecordHeader(record, header);
  const uint64_t bytes = sizeof header + record.size();
  if (!open_) return NotOpen();
  Lane& chosen = lanes_[lane % kLanes];
  bool backlogged = false;
  {
    std::unique_lock<std::mutex> lock = SpinLock(chosen.mutex);
    if (!open_) return NotOpen();
    // Numbered and queued under the lane's lock, so that the lane's count
    // the writer reads under that lock names exactly what it takes.
    const uint64_t number = chosen.appended.load(std::memory_order_relaxed) + 1;
    if (dropping_) {
      chosen.appended = number;
      journalBytes_ += bytes;
      chosen.lostUpTo = number;
      return CUxError::Success();
    }
    // The room first, so that a queue that cannot grow is left as it was
    // (never a header without its record) and the record is not counted:
    // a flush must not report it durable. reserve grows the queue
    // geometrically, as append would.
    std::string& queue = chosen.queue;
    if (queue.capacity() - queue.size() < bytes) queue.reserve(queue.size() + bytes);
    queue.append(header, sizeof header);
    queue.append(record.data(), record.size());
    chosen.appended = number;
    // The shared counts are kept a few KiB at a time: every append writing
    // them would have every CPU fetch their cache line in turn.
    const uint64_t pending = chosen.unpublished.load(std::memory_order_relaxed) + bytes;
    if (pending >= publishBytes_) {
      journalBytes_ += pending;
      backlogged = (queuedBytes_ += pending) + batchBytes_ > options_.maxBacklogBytes;
      chosen.unpublished = 0;
    } else {
      chosen.unpublished = pending;
    }
  }
  if (backlogged) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && !dropping_) StartDropping();
    return CUxError::Success();
  }
  if (!signalled_.load(std::memory_order_relaxed) && !signalled_.exchange(true)) {
    std::lock_guard<std::mutex> lock(mutex_);
    writerWake_.notify_one();
  }
  return CUxError::Success();
}

void TqJournal::TakeLanes() {
  signalled_ = false;
  // A batch that cannot grow for want of memory is written as it is; the
  // lanes left wait for the next round, and so do their numbers.
  try {
    for (size_t i = 0; i < kLanes; ++i) {
      Lane& lane = lanes_[i];
      std::lock_guard<std::mutex> laneLock(lane.mutex);
      // The lane's number counts once its records are in the batch: a lane
      // whose records could not be added stays behind, and no flush counts
      // them durable before they are written. While records are dropped,
      // those numbered since are not in any batch.
      const uint64_t appended = lane.appended;
      if (!lane.queue.empty()) {
        const size_t size = lane.queue.size();
        if (batch_.empty()) {
          batch_.swap(lane.queue);
        } else {
          batch_ += lane.queue;
        }
        lane.queue.clear();
        // What the lane had not published yet never counted as queued.
        const uint64_t pending = lane.unpublished;
        journalBytes_ += pending;
        queuedBytes_ -= size - pending;
        lane.unpublished = 0;
      }
      if (!dropping_) batchSeq_[i] = appended;
    }
  } catch (const std::exception&) {
    signalled_ = true;
  }
}

TqJournal::LaneSeqs TqJournal::Appended() const {
  LaneSeqs appended;
  for (size_t i = 0; i < kLanes; ++i) appended[i] = lanes_[i].appended;
  return appended;
}

bool TqJournal::Covers(const LaneSeqs& have, const LaneSeqs& want) {
  for (size_t i = 0; i < kLanes; ++i) {
    if (have[i] < want[i]) return false;
  }
  return true;
}

void TqJournal::Raise(LaneSeqs& to, const LaneSeqs& from) {
  for (size_t i = 0; i < kLanes; ++i) to[i] = std::max(to[i], from[i]);
}

bool TqJournal::DurableLocked() const {
  if (!writesSucceed_) return false;
  for (size_t i = 0; i < kLanes; ++i) {
    if (durableSeq_[i] < lanes_[i].lostUpTo) return false;
  }
  return true;
}

CUxError TqJournal::Flush(long timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!open_) return NotOpen();
  const LaneSeqs target = Appended();
  auto done = [&] { return !open_ || (Covers(durableSeq_, target) && !compacting_); };
  if (timeoutMs < 0) {
    durableChanged_.wait(lock, done);
  } else {
    durableChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  }
  if (!open_) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "the journal closed during a flush");
  }
  if (Covers(durableSeq_, target) && !compacting_) return CUxError::Success();
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ETIMEDOUT,
                                 "records of the journal in %s are not durable after %ld ms",
                                 Folder(), timeoutMs);
}

CUxError TqJournal::Compact(std::vector<std::string> records) {
  uint64_t bytes = Format::kHeaderBytes + Format::kEndRecordBytes;
  for (const std::string& record : records) {
    CUxError error = CheckRecord(record);
    if (error.IsError()) return error;
    bytes += Format::kRecordHeaderBytes + record.size();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return NotOpen();
    pendingSnapshot_ = std::make_unique<std::vector<std::string>>(std::move(records));
    for (size_t i = 0; i < kLanes; ++i) {
      Lane& lane = lanes_[i];
      std::lock_guard<std::mutex> laneLock(lane.mutex);
      pendingSnapshotSeq_[i] = lane.appended;
      lane.queue.clear();
      lane.unpublished = 0;
    }
    queuedBytes_ = 0;
    compacting_ = true;
    dropping_ = false;
    journalBytes_ = 0;
    snapshotBytes_ = bytes;
  }
  writerWake_.notify_one();
  return CUxError::Success();
}

bool TqJournal::WantsCompaction() const {
  if (!open_) return false;
  if (dropping_) return true;
  if (compacting_) return false;
  auto outgrown = [this](uint64_t bytes) {
    return bytes >= options_.compactMinBytes && bytes / options_.compactFactor > snapshotBytes_;
  };
  const uint64_t published = journalBytes_;
  if (outgrown(published)) return true;
  if (!outgrown(published + kLanes * publishBytes_)) return false;
  // What the lanes hold back may make the difference: near the line they
  // are counted too. A lane publishes by adding to journalBytes_ first and
  // then clearing its count, so reading the lanes first never misses bytes
  // (at worst counts a lane's twice, and compacts a little early).
  uint64_t bytes = 0;
  for (const Lane& lane : lanes_) bytes += lane.unpublished;
  bytes += journalBytes_;
  return outgrown(bytes);
}

std::unique_lock<std::mutex> TqJournal::SpinLock(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  for (int spin = 0; spin < kLockSpins && !lock.owns_lock(); ++spin) {
    CpuRelax();
    lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

bool TqJournal::Durable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ && DurableLocked();
}

void TqJournal::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
  }
  const CUxError flushed = Flush(options_.closeTimeoutMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    open_ = false;
  }
  writerWake_.notify_all();
  durableChanged_.notify_all();
  writer_.join();
  if (flushed.IsError()) {
    log_.Error(kClose, "Journal %s closed with records that are not durable: %s", Folder(),
               flushed.AsString().c_str());
  }
  journal_.reset();
  snapshot_.reset();
  folder_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  pendingSnapshot_.reset();
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> laneLock(lane.mutex);
    std::string().swap(lane.queue);
    lane.unpublished = 0;
  }
  queuedBytes_ = 0;
  std::string().swap(batch_);
}

bool TqJournal::HoldsRecords(const std::string& folder) {
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(entries)) {
    Kind kind;
    uint64_t generation;
    bool temporary;
    if (!Format::ParseFileName(entry->d_name, kind, generation, temporary) || temporary) continue;
    struct stat info {};
    if (fstatat(dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    const uint64_t empty =
        Format::kHeaderBytes + (kind == Kind::kSnapshot ? Format::kEndRecordBytes : 0);
    if (static_cast<uint64_t>(info.st_size) > empty) {
      holds = true;
      break;
    }
  }
  closedir(entries);
  return holds;
}
