// Application streams: an abstract byte stream with file and memory streams,
// and the registry of live streams that lets the media layer refer to a
// stream by number without ever dereferencing a forged or stale one.
//
// Threads: a stream object is used by one thread at a time. The registry is
// process-wide and guarded by its own lock; a lease (TStreamLease) holds the
// entry lock of one stream while it is used, so that unregistering (from the
// stream's destructor, in any thread) waits for an operation in flight on
// that stream. Lock order: registry lock, then an entry lock (never inverse).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes.h"

namespace ostrelix {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// Raised when a file stream cannot open its file.
class EFOpenError : public Exception {
public:
  using Exception::Exception;
};

class TStream : public TObject {
public:
  // Leaves the registry (waiting for an operation in flight). A concrete
  // stream calls UnregisterStream(this) first in its own destructor too,
  // so that its own part is still whole while a lease may use it.
  ~TStream() override;
  std::string ClassName() const override { return "TStream"; }

  // Bytes read into ABuffer (0 at the end, -1 on failure).
  virtual int64_t Read(void *ABuffer, int64_t ACount) = 0;
  // Bytes written (less than ACount, or -1, on failure).
  virtual int64_t Write(const void *ABuffer, int64_t ACount) = 0;
  // The new position, or -1 when the stream cannot move there.
  virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  // False for streams that only go forward (pipes, sockets).
  virtual bool CanSeek() const { return true; }
  // Size in bytes (-1 when unknown); the position is kept.
  virtual int64_t Size();
  int64_t Position() { return Seek(0, soCurrent); }
  bool SetPosition(int64_t AValue) { return Seek(AValue, soBeginning) == AValue; }
};

// Open modes of a file stream.
enum TFileMode { fmCreate, fmOpenRead, fmOpenWrite, fmOpenReadWrite };

// A stream over a file descriptor of its own.
class TFileStream : public TStream {
public:
  // fmCreate creates or truncates the file for reading and writing; the
  // other modes open an existing file. Raises EFOpenError.
  TFileStream(const std::string &AFileName, TFileMode AMode);
  ~TFileStream() override;
  TFileStream(const TFileStream &) = delete;
  TFileStream &operator=(const TFileStream &) = delete;
  std::string ClassName() const override { return "TFileStream"; }

  int64_t Read(void *ABuffer, int64_t ACount) override;
  int64_t Write(const void *ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  bool CanSeek() const override { return FCanSeek; }
  int64_t Size() override;
  const std::string &FileName() const { return FFileName; }

private:
  std::string FFileName;
  int FHandle = -1;
  bool FCanSeek = false;
};

// A growable stream in memory. Writing past the end grows it (a gap left
// by a seek past the end reads as zeros).
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream &) = delete;
  TMemoryStream &operator=(const TMemoryStream &) = delete;
  std::string ClassName() const override { return "TMemoryStream"; }

  int64_t Read(void *ABuffer, int64_t ACount) override;
  int64_t Write(const void *ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  // Resizes (zero-filled when growing); the position stays, even past the end.
  void SetSize(int64_t AValue);
  void Clear();
  const uint8_t *Memory() const { return FData.data(); }
  // Replaces the content by a whole file and rewinds; raises EFOpenError.
  void LoadFromFile(const std::string &AFileName);

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// ---- Registry of live streams ------------------------------------------------

// The number that names AStream (its address as a signed 64-bit number).
int64_t StreamNumber(const TStream *AStream);
// Makes AStream reachable by its number; registering twice is harmless.
void RegisterStream(TStream *AStream);
// Makes AStream unreachable; waits while an operation on it is in flight.
void UnregisterStream(TStream *AStream);
bool IsStreamRegistered(int64_t ANumber);

// Access to a registered stream for one operation: holds the stream's entry
// lock, so the stream cannot go away meanwhile. Stream() is null when the
// number names no live stream.
class TStreamLease {
public:
  struct TEntry;
  explicit TStreamLease(int64_t ANumber);
  ~TStreamLease();
  TStreamLease(const TStreamLease &) = delete;
  TStreamLease &operator=(const TStreamLease &) = delete;
  TStream *Stream() const { return FStream; }

private:
  std::shared_ptr<TEntry> FEntry;
  TStream *FStream = nullptr;
};

} // namespace ostrelix
