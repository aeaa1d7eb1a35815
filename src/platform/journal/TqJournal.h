// TqJournal: a durable, append-only log of opaque records with snapshots.
//
// An owner that keeps its state in memory mirrors every change as a record
// (a byte string of at most kMaxRecordBytes) and gets the state back after
// a restart: Open hands every record to a callback, the snapshot's first,
// then those appended since, in the order they were appended.
//
//   TqJournal journal;
//   journal.Open(options, [&](std::string_view record) { Apply(record); });
//   journal.Append(Encode(change));            // under the owner's lock
//   if (journal.WantsCompaction()) journal.Compact(EncodeAll());  // ditto
//
// Writing. Append only queues the record under a short lock and returns;
// it never waits for the disk. Records go to one of kLanes lanes, each with
// a lock of its own, so that owners whose changes are independent (the
// registry's shards, say) append without waiting for each other: records of
// one lane are written in the order they were appended to it, records of
// different lanes in any order (the replay order between them is not
// kept). An owner with one lane gets every record back in its order. One writer thread writes
// whatever has queued in one write and makes it durable with one fdatasync (group commit), so a
// record is durable within about one disk sync of its arrival whatever the
// number of appending threads. Flush waits until everything appended before
// the call is durable.
//
// Compaction. The journal grows until the owner replaces it: once it holds
// more than compactFactor times the bytes of the last snapshot (and at
// least compactMinBytes), WantsCompaction() turns true, and the owner calls
// Compact with records that rebuild its whole current state. Compact only
// hands them to the writer, which writes them as the snapshot of a new
// generation and starts its journal empty; records appended after the call
// go to the new journal, those appended before it are no longer needed. A
// crash at any point leaves either the old snapshot and journal or the new
// ones. The owner must call Compact under the same lock as its Appends, so
// that the snapshot holds exactly the changes appended before the call.
//
// Damage. At Open a torn last record (the end of a write cut off by a
// crash: a short header, a short body, or a bad checksum with nothing good
// after it) is dropped with one log line and the file is cut back to the
// last good record. Other damage costs only what cannot be read in order:
// - In the journal (a damaged record followed by good ones, an end record,
//   a bad header, a journal missing or not a private regular file of this
//   user), the snapshot and the records before the damage are replayed,
//   the rest is set aside and the journal goes on after the good records.
//   A damaged tail is copied to "<name>.broken-<UTC time>" and then cut
//   off; a journal that cannot be used at all is renamed so and a new one
//   started. One error line says what was dropped: how many bytes from
//   which offset, how many records were kept, and the file set aside.
// - In the snapshot, nothing can be kept: the journal's records change the
//   state the snapshot holds, and a part of that state with the changes
//   after it is a state that never was. Both files are renamed to
//   "<name>.broken-<UTC time>" with one error line and the journal starts
//   empty.
// Errors that may pass are not damage: an operation that fails for want of
// descriptors or memory, a read error, is tried kOpenAttempts times retryMs
// apart (one notice line when it then succeeds). When it keeps failing, or the damaged part cannot be set aside
// (disk full), Open fails and hands over nothing; the files stay as they
// are for a later Open. A crash at any step of setting damage aside leaves
// files the next Open handles the same way.
//
// Failing disk. When a write or sync fails (disk full, I/O error), the
// records stay in memory and the writer tries again every retryMs until it
// succeeds, rewriting everything since the last good sync; one error line
// says tracking is not durable, Durable() is false meanwhile and one line
// says when it is durable again. Appends go on succeeding. A snapshot that
// cannot be written is kept and retried the same way (a later Compact
// replaces it); records appended after it wait behind it. What waits is
// bounded by maxBacklogBytes: beyond it the waiting records are dropped
// (each lane reports its bytes a little at a time, so up to half as much
// again may wait before the limit is seen; one error line), the journal on
// disk stays as it was (an older state that is still whole), later appends
// are dropped as well, and WantsCompaction() is true: the owner's next
// Compact writes the whole state again, and only once that snapshot is on
// disk is the journal durable again.
//
// Files live in options.folder (created with mode 0700 when missing); see
// TqJournalFormat.h for their names and layout.
//
// Thread-safety: Append, Flush, Compact, WantsCompaction and Durable may be
// called from any thread at any time; Open and Close by the owner, not
// concurrently with each other. The replay callback runs on the thread
// calling Open, before Open returns, and must not call the journal. The
// journal owns its files and its writer thread; the destructor closes it.
#ifndef TQPLATFORM_JOURNAL_TQJOURNAL_H
#define TQPLATFORM_JOURNAL_TQJOURNAL_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/journal/TqJournalEnv.h"
#include "platform/journal/TqJournalFormat.h"
#include "platform/log/EvDebug.h"

struct TqJournalOptions {
  // Where the files live: a folder of this user only (created when
  // missing), used by one journal at a time.
  std::string folder;
  // The file system; null means ITqJournalEnv::Posix(). Must outlive the
  // journal.
  ITqJournalEnv* env = nullptr;
  // WantsCompaction() once the journal holds more than compactFactor times
  // the last snapshot's bytes and at least compactMinBytes.
  uint64_t compactFactor = 4;
  uint64_t compactMinBytes = 1 << 20;
  // The most bytes of records kept in memory while they cannot be written.
  uint64_t maxBacklogBytes = 64 << 20;
  // The pause before writing again after a failed write or sync.
  unsigned int retryMs = 500;
  // How long Close waits for queued records to become durable.
  unsigned int closeTimeoutMs = 5000;
};

class TQ_EXPORT TqJournal {
 public:
  using ReplayCallback = std::function<void(std::string_view record)>;
  static constexpr size_t kMaxRecordBytes = TqJournalFormat::kMaxRecordBytes;

  TqJournal() = default;
  ~TqJournal();
  TqJournal(const TqJournal&) = delete;
  TqJournal& operator=(const TqJournal&) = delete;

  // Opens the journal in options.folder, hands every stored record to
  // |replay| and starts the writer. An error only when the folder cannot
  // be used, a file cannot be read or its damage cannot be set aside
  // (nothing is handed over then), the options are unusable or the journal
  // is open already; damaged files are set aside instead (see above).
  CUxError Open(const TqJournalOptions& options, const ReplayCallback& replay);

  static constexpr size_t kLanes = 32;
  // Queues |record| to be written, in lane |lane| (modulo kLanes). An error
  // only for a record longer than kMaxRecordBytes, a journal that is not
  // open, or memory that ran out (ENOMEM) before the record was queued;
  // never for the disk. A record Append failed for is not in the journal
  // and no Flush waits for it.
  CUxError Append(std::string_view record, size_t lane = 0);

  // Waits up to |timeoutMs| (negative: no limit) until every record
  // appended before the call, and any snapshot handed over before it, is
  // durable. ETIMEDOUT when it is not by then; an error too when the
  // journal is not open or closes meanwhile.
  CUxError Flush(long timeoutMs);

  // Makes |records| the snapshot that replaces everything appended so far
  // (written by the writer thread; Flush waits for it). An error, and no
  // change, for a record longer than kMaxRecordBytes or a journal that is
  // not open.
  CUxError Compact(std::vector<std::string> records);

  // Whether the owner should call Compact now: the journal has outgrown
  // the snapshot, or records had to be dropped (see above). False while a
  // Compact is being written, unless records were dropped since.
  bool WantsCompaction() const;

  // False while records cannot be written or were dropped; true otherwise
  // (also while records merely wait for the next sync).
  bool Durable() const;

  // Waits up to closeTimeoutMs for queued records, stops the writer and
  // closes the files (one error line when records were not durable by
  // then). The journal may be opened again afterwards.
  void Close();

  // Whether the folder |folder| holds a journal with records in it (its
  // snapshot or its journal file holds more than an empty one), without
  // opening or changing it. False when it cannot be told.
  static bool HoldsRecords(const std::string& folder);

 private:
  // What Open does with the folder's files: replays them, set them aside
  // and starts empty, starts a fresh folder, or gives up for an error that
  // may pass (leaving the files as they are).
  enum class LoadResult { kLoaded, kBroken, kFresh, kUnavailable };
  struct Found;
  // How often an operation of Open that fails for a reason that may pass
  // is tried, retryMs apart.
  static constexpr int kOpenAttempts = 4;

  CUxError AppendOrThrow(std::string_view record, size_t lane);
  // |unavailable| says why, for kUnavailable.
  LoadResult Load(const std::vector<std::string>& names, const ReplayCallback& replay,
                  CUxError& unavailable);
  // The part of Load before anything is handed over: checks the newest
  // generation and sets its damaged part aside.
  LoadResult Find(const std::vector<std::string>& names, Found& found, CUxError& unavailable);
  // An error only for a file that cannot be read; |problem| says what is
  // wrong with one that can.
  CUxError CheckSnapshot(Found& found, std::string& problem);
  CUxError ScanJournal(Found& found);
  CUxError SetAsideTail(Found& found, const std::vector<std::string>& names);
  CUxError ReplaceJournal(Found& found, const std::vector<std::string>& names);
  bool Replay(Found& found, const ReplayCallback& replay);
  // Reader::Next, a read that fails tried again; |error| for kIoError.
  TqJournalReader::Result NextRecord(TqJournalReader& reader, const std::string& name,
                                     CUxError& error);
  // Runs |attempt| (returning a CUxError) until it succeeds, fails with an
  // error that does not pass, or kOpenAttempts attempts failed; memory
  // running out counts as an error that may pass. |action| and |name| are
  // for the line that says an error passed.
  template <typename Attempt>
  CUxError Retrying(const char* action, const std::string& name, Attempt attempt);
  std::string SetAsideName(const std::string& name, const std::vector<std::string>& names) const;
  void SetAside(uint64_t generation, const std::vector<std::string>& names,
                const std::string& problem);
  CUxError WriteGeneration(const std::vector<std::string>& records);
  CUxError WriteBatch();
  void RemoveStale(uint64_t keep);
  void WriterLoop();
  // With mutex_ held: a failed write, records over the backlog limit.
  void NoteFailure(const CUxError& error);
  void StartDropping();
  // The writer's part, with mutex_ held: moves what the lanes hold to
  // batch_.
  void TakeLanes();
  // Takes |mutex|, trying a while before it sleeps: appends hold a lane's
  // lock only to queue a record.
  static std::unique_lock<std::mutex> SpinLock(std::mutex& mutex);
  static constexpr int kLockSpins = 100;
  // Records are numbered per lane: a record's place is its lane and its
  // number there.
  using LaneSeqs = std::array<uint64_t, kLanes>;
  LaneSeqs Appended() const;
  static bool Covers(const LaneSeqs& have, const LaneSeqs& want);
  static void Raise(LaneSeqs& to, const LaneSeqs& from);
  bool DurableLocked() const;
  const char* Folder() const { return options_.folder.c_str(); }

  EvDebug log_;
  TqJournalOptions options_;
  std::unique_ptr<ITqJournalFolder> folder_;

  // Owned by the thread in Open, then by the writer thread alone.
  std::unique_ptr<ITqJournalFile> journal_;
  uint64_t generation_ = 0;      // the committed generation
  uint64_t nextGeneration_ = 1;  // the next one to try
  uint64_t journalEnd_ = 0;      // where the next batch goes: all before it is durable
  std::string batch_;            // records taken from the queue, not yet durable
  LaneSeqs batchSeq_{};          // records up to these numbers are in batch_ or durable
  std::unique_ptr<std::vector<std::string>> snapshot_;  // being written
  LaneSeqs snapshotSeq_{};                              // what snapshot_ stands for
  CUxError outOfMemory_;  // what an attempt that ran out of memory fails with

  // Shared, under mutex_ (written there; the atomics are read without it
  // by Append and WantsCompaction).
  mutable std::mutex mutex_;
  std::condition_variable writerWake_;
  std::condition_variable durableChanged_;
  std::thread writer_;
  std::atomic<bool> open_{false};
  bool stop_ = false;
  LaneSeqs durableSeq_{};  // each lane's first durableSeq_[lane] records are durable
  std::unique_ptr<std::vector<std::string>> pendingSnapshot_;  // from Compact
  LaneSeqs pendingSnapshotSeq_{};
  std::atomic<bool> compacting_{false};     // a Compact is not yet on disk
  bool writesSucceed_ = true;               // the writer's last attempt succeeded
  std::atomic<bool> dropping_{false};       // Append drops records until the next Compact
  bool dropBatch_ = false;                  // tells the writer to drop batch_
  std::atomic<size_t> batchBytes_{0};       // batch_.size() as of the writer's last failure
  std::atomic<uint64_t> snapshotBytes_{0};  // bytes of the last snapshot

  // The lanes: encoded records waiting for the writer, each lane under its
  // own lock (taken after mutex_ when both are).
  struct alignas(64) Lane {
    std::mutex mutex;
    std::string queue;
    // Bytes queued that journalBytes_ and queuedBytes_ do not count yet:
    // they are added publishBytes_ or so at a time. Written under |mutex|.
    std::atomic<uint64_t> unpublished{0};
    // Records appended to the lane since Open, and the last one dropped
    // (durable again past it). Written under |mutex|.
    std::atomic<uint64_t> appended{0};
    std::atomic<uint64_t> lostUpTo{0};
  };
  std::array<Lane, kLanes> lanes_;
  static constexpr uint64_t kPublishBytes = 1024;
  uint64_t publishBytes_ = kPublishBytes;  // set by Open
  // Written by appends, on cache lines of their own. Record bytes appended since the last snapshot,
  // and those in the lanes (both short of what the lanes have not published):
  alignas(64) std::atomic<uint64_t> journalBytes_{0};
  std::atomic<uint64_t> queuedBytes_{0};
  // Something was queued since the writer last took the lanes:
  alignas(64) std::atomic<bool> signalled_{false};
};

#endif  // TQPLATFORM_JOURNAL_TQJOURNAL_H
