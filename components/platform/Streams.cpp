/*
 * Implements streams over a file descriptor and over a byte vector, and a process-wide map from
 * stream numbers to shared entries. Constructors do not register a stream; RegisterStream does,
 * and the destructors take it out again. A lease looks up the entry under the registry lock, then
 * holds the entry's own lock while the stream is used. Unregistering first erases the entry from
 * the map and then clears its pointer under the entry lock, so a lease that was already waiting
 * finds null.
 */
#include "Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace ostrelix {

// ---- TStream -------------------------------------------------------------------

TStream::~TStream() {
  // Finds no entry, and returns at once, when the derived destructor has already unregistered the
  // stream.
  UnregisterStream(this);
}

// Measures by seeking to the end and back, so it suits only streams that can seek; if the first
// seek fails, nothing has moved.
int64_t TStream::Size() {
  const int64_t Current = Seek(0, soCurrent);
  if (Current < 0)
    return -1;
  const int64_t End = Seek(0, soEnd);
  Seek(Current, soBeginning);
  return End;
}

// ---- TFileStream ---------------------------------------------------------------

namespace {

int OpenFlags(TFileMode AMode) {
  switch (AMode) {
  case fmCreate:
    return O_RDWR | O_CREAT | O_TRUNC;
  case fmOpenRead:
    return O_RDONLY;
  case fmOpenWrite:
    return O_WRONLY;
  case fmOpenReadWrite:
    return O_RDWR;
  }
  return O_RDONLY;
}

int Whence(TSeekOrigin AOrigin) {
  switch (AOrigin) {
  case soBeginning:
    return SEEK_SET;
  case soCurrent:
    return SEEK_CUR;
  case soEnd:
    return SEEK_END;
  }
  return SEEK_SET;
}

} // namespace

TFileStream::TFileStream(const std::string &AFileName, TFileMode AMode) : FFileName(AFileName) {
  // The mode 0644 counts only when fmCreate makes a new file, and the umask still applies.
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  FHandle = ::open(AFileName.c_str(), OpenFlags(AMode) | O_CLOEXEC, 0644);
  if (FHandle < 0)
    throw EFOpenError("Cannot open file \"" + AFileName + "\". " + std::strerror(errno));
  // A seek by zero moves nothing but fails on pipes and sockets.
  FCanSeek = ::lseek(FHandle, 0, SEEK_CUR) >= 0;
}

TFileStream::~TFileStream() {
  // Must come before close(): a lease in use may still be reading through FHandle.
  UnregisterStream(this);
  if (FHandle >= 0)
    ::close(FHandle);
}

// Short reads of pipes are returned as they come; EINTR is retried.
int64_t TFileStream::Read(void *ABuffer, int64_t ACount) {
  if (ACount <= 0)
    return 0;
  for (;;) {
    const ssize_t N = ::read(FHandle, ABuffer, static_cast<size_t>(ACount));
    if (N >= 0 || errno != EINTR)
      return N;
  }
}

// Loops because write() may accept only part of the data. If 3000 of 5000 bytes went out before an
// error, the result is 3000; -1 means that nothing was written.
int64_t TFileStream::Write(const void *ABuffer, int64_t ACount) {
  const auto *Bytes = static_cast<const uint8_t *>(ABuffer);
  int64_t Done = 0;
  while (Done < ACount) {
    const ssize_t N = ::write(FHandle, Bytes + Done, static_cast<size_t>(ACount - Done));
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return Done > 0 ? Done : -1;
    Done += N;
  }
  return Done;
}

int64_t TFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  return ::lseek(FHandle, AOffset, Whence(AOrigin));
}

int64_t TFileStream::Size() {
  struct stat Info {};
  // st_size is used only for regular files; pipes and devices give -1. Unlike the inherited Size,
  // this never moves the position.
  if (::fstat(FHandle, &Info) != 0 || !S_ISREG(Info.st_mode))
    return -1;
  return Info.st_size;
}

// ---- TMemoryStream -------------------------------------------------------------

TMemoryStream::~TMemoryStream() {
  UnregisterStream(this);
}

int64_t TMemoryStream::Read(void *ABuffer, int64_t ACount) {
  // Negative when the position lies past the end: size 10 and position 15 give -5, which reads as
  // end of data.
  const int64_t Available = Size() - FPosition;
  const int64_t N = std::min(ACount, Available);
  if (N <= 0)
    return 0;
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int64_t TMemoryStream::Write(const void *ABuffer, int64_t ACount) {
  if (ACount <= 0)
    return 0;
  // With size 4 and position 10, writing 3 bytes resizes to 13 and zero-fills bytes 4 to 9.
  if (FPosition + ACount > Size())
    FData.resize(static_cast<size_t>(FPosition + ACount));
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<size_t>(ACount));
  FPosition += ACount;
  return ACount;
}

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  const int64_t Base = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPosition : Size();
  // Refuses a target before byte 0 and keeps the position: with size 10, soEnd and -11 fail, while
  // -10 reaches the start.
  if (AOffset < -Base)
    return -1;
  FPosition = Base + AOffset;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t AValue) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(AValue, 0)));
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string &AFileName) {
  TFileStream File(AFileName, fmOpenRead);
  // Collected apart from FData, so a failed read leaves the old content and position untouched.
  std::vector<uint8_t> Data;
  uint8_t Chunk[65536];
  for (;;) {
    const int64_t N = File.Read(Chunk, sizeof(Chunk));
    if (N < 0)
      throw EFOpenError("Cannot read file \"" + AFileName + "\". " + std::strerror(errno));
    if (N == 0)
      break;
    Data.insert(Data.end(), Chunk, Chunk + N);
  }
  FData = std::move(Data);
  FPosition = 0;
}

// ---- Registry ------------------------------------------------------------------

struct TStreamLease::TEntry {
  std::mutex Lock;
  TStream *Stream = nullptr; // null once unregistered; guarded by Lock
};

namespace {

struct TStreamRegistry {
  // Guards the map; the pointer inside an entry has its own lock.
  std::mutex Lock;
  std::unordered_map<int64_t, std::shared_ptr<TStreamLease::TEntry>> Entries;
};

// Never destroyed: streams may still unregister while statics go away.
TStreamRegistry &Registry() {
  static auto *Instance = new TStreamRegistry;
  return *Instance;
}

} // namespace

int64_t StreamNumber(const TStream *AStream) {
  // An address can be reused, so a number is meaningful only while its stream lives.
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(AStream));
}

void RegisterStream(TStream *AStream) {
  if (!AStream)
    return;
  TStreamRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  auto &Entry = R.Entries[StreamNumber(AStream)];
  if (!Entry) {
    Entry = std::make_shared<TStreamLease::TEntry>();
    // Needs no entry lock: the entry is new, and the registry lock keeps others from finding it
    // yet.
    Entry->Stream = AStream;
  }
}

// A thread must not call this while it holds a lease on the same stream, because the entry's mutex
// is not recursive and the call would wait for itself.
void UnregisterStream(TStream *AStream) {
  std::shared_ptr<TStreamLease::TEntry> Entry;
  {
    TStreamRegistry &R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    auto It = R.Entries.find(StreamNumber(AStream));
    if (It == R.Entries.end())
      return;
    // Taken out of the map so that the entry outlives the erase and the wait below happens without
    // the registry lock.
    Entry = std::move(It->second);
    R.Entries.erase(It);
  }
  std::lock_guard<std::mutex> Guard(Entry->Lock); // waits for a lease in use
  Entry->Stream = nullptr;
}

// The answer may be outdated on return; to use the stream, take a lease and test Stream().
bool IsStreamRegistered(int64_t ANumber) {
  TStreamRegistry &R = Registry();
  std::lock_guard<std::mutex> Guard(R.Lock);
  return R.Entries.count(ANumber) != 0;
}

TStreamLease::TStreamLease(int64_t ANumber) {
  {
    TStreamRegistry &R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    auto It = R.Entries.find(ANumber);
    if (It == R.Entries.end())
      return;
    FEntry = It->second;
  }
  // Locked after the registry lock is released, so waiting for one busy stream does not hold up
  // the others.
  FEntry->Lock.lock();
  // Read only under the entry lock, as the stream may have been unregistered since the lookup.
  FStream = FEntry->Stream;
}

TStreamLease::~TStreamLease() {
  // Unlocks even when Stream() is null; only an unknown number leaves FEntry empty. The entry
  // itself is released after this body, so its mutex is still there to unlock.
  if (FEntry)
    FEntry->Lock.unlock();
}

} // namespace ostrelix
