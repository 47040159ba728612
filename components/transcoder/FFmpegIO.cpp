// Custom I/O of the engine: opening inputs and output I/O contexts with the
// interrupt callbacks and their time-out stamps, and application streams
// named "memory:%d:%s", which the engine serves itself through an I/O context
// of its own over the registered stream (the media libraries have no such
// protocol). The stream is looked up by number for every operation, so a
// forged or stale number is refused and a stream destroyed during a run only
// fails the I/O.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "FFmpeg.h"

namespace ostrelix {

namespace {

constexpr char MemoryPrefix[] = "memory:";
constexpr int StreamIOBufferSize = 32768;

// "memory:<number>:<text>": true with ANumber set. The number is a signed
// decimal that must be followed by a colon.
bool ParseStreamNumber(const char *AName, int64_t &ANumber) {
  const char *Digits = AName + sizeof(MemoryPrefix) - 1;
  if (!std::isdigit(static_cast<unsigned char>(Digits[Digits[0] == '-' ? 1 : 0])))
    return false;
  errno = 0;
  char *End = nullptr;
  const long long Number = std::strtoll(Digits, &End, 10);
  if (errno != 0 || *End != ':')
    return false;
  ANumber = Number;
  return true;
}

bool IsStreamName(const char *AName) {
  return AName && std::strncmp(AName, MemoryPrefix, sizeof(MemoryPrefix) - 1) == 0;
}

} // namespace

std::string ApplicationStreamName(TStream *AStream, const std::string &APrivateData) {
  RegisterStream(AStream);
  return Format("memory:%lld:%s", static_cast<long long>(StreamNumber(AStream)),
                APrivateData.c_str());
}

// Serves one I/O context over the application stream of one number. Used by
// the thread that performs the engine's I/O; the engine, whose interrupt
// callback it consults before every transfer like the libraries' own
// protocols do, outlives it.
class TStreamIO {
public:
  TStreamIO(int64_t ANumber, const AVIOInterruptCB &AInterrupt)
      : FNumber(ANumber), FInterrupt(AInterrupt) {}

  // Allocates the I/O context: 0 or a negative code.
  int Open(bool AWrite, bool ASeekable) {
    TAVMemPtr<uint8_t> Buffer(static_cast<uint8_t *>(av_malloc(StreamIOBufferSize)));
    if (!Buffer)
      return AVERROR(ENOMEM);
    FContext.reset(avio_alloc_context(Buffer.get(), StreamIOBufferSize, AWrite ? 1 : 0, this,
                                      AWrite ? nullptr : &TStreamIO::ReadPacket,
                                      AWrite ? &TStreamIO::WritePacket : nullptr,
                                      ASeekable ? &TStreamIO::SeekStream : nullptr));
    if (!FContext)
      return AVERROR(ENOMEM);
    Buffer.release(); // the context owns it now
    return 0;
  }
  AVIOContext *Context() const { return FContext.get(); }

private:
  bool Interrupted() const { return FInterrupt.callback && FInterrupt.callback(FInterrupt.opaque); }

  // Runs AOperation on the live stream, unless the engine asks to abort.
  // No exception leaves the callbacks.
  template <typename TOperation> static int Transfer(void *AOpaque, TOperation AOperation) {
    auto *Self = static_cast<TStreamIO *>(AOpaque);
    try {
      if (Self->Interrupted())
        return AVERROR_EXIT;
      TStreamLease Lease(Self->FNumber);
      return Lease.Stream() ? AOperation(*Lease.Stream()) : AVERROR(EIO);
    } catch (...) {
      return AVERROR(EIO);
    }
  }

  static int ReadPacket(void *AOpaque, uint8_t *ABuffer, int ASize) {
    return Transfer(AOpaque, [&](TStream &AStream) {
      const int64_t N = AStream.Read(ABuffer, ASize);
      return N > 0 ? static_cast<int>(N) : N == 0 ? AVERROR_EOF : AVERROR(EIO);
    });
  }

  static int WritePacket(void *AOpaque, uint8_t *ABuffer, int ASize) {
    return Transfer(AOpaque, [&](TStream &AStream) {
      return AStream.Write(ABuffer, ASize) == ASize ? ASize : AVERROR(EIO);
    });
  }

  static int64_t SeekStream(void *AOpaque, int64_t AOffset, int AWhence) {
    auto *Self = static_cast<TStreamIO *>(AOpaque);
    try {
      TStreamLease Lease(Self->FNumber);
      if (!Lease.Stream())
        return AVERROR(EIO);
      if (AWhence & AVSEEK_SIZE) {
        const int64_t Size = Lease.Stream()->Size();
        return Size >= 0 ? Size : AVERROR(ENOSYS);
      }
      switch (AWhence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        return Seeked(Lease.Stream()->Seek(AOffset, soBeginning));
      case SEEK_CUR:
        return Seeked(Lease.Stream()->Seek(AOffset, soCurrent));
      case SEEK_END:
        return Seeked(Lease.Stream()->Seek(AOffset, soEnd));
      default:
        return AVERROR(EINVAL);
      }
    } catch (...) {
      return AVERROR(EIO);
    }
  }
  static int64_t Seeked(int64_t APosition) { return APosition >= 0 ? APosition : AVERROR(EIO); }

  const int64_t FNumber;
  const AVIOInterruptCB FInterrupt;
  TCustomIOContextPtr FContext;
};

void TStreamIODeleter::operator()(TStreamIO *AStreamIO) const {
  delete AStreamIO;
}

int TCustomFFmpeg::ResolveStreamName(const char *AName, bool AWrite, TStreamIOPtr &AIO) {
  if (!IsStreamName(AName))
    return 1;
  int64_t Number = 0;
  bool Seekable = false;
  {
    const bool Parsed = ParseStreamNumber(AName, Number);
    TStreamLease Lease(Parsed ? Number : 0);
    if (!Parsed || !Lease.Stream()) {
      FLastErrMsg = Format("Invalid memory stream: %s", AName);
      Log(llError, FLastErrMsg);
      return AVERROR(EINVAL);
    }
    Seekable = Lease.Stream()->CanSeek();
  }
  TStreamIOPtr IO(new TStreamIO(Number, AWrite ? FWriteCallback : FReadCallback));
  const int Ret = IO->Open(AWrite, Seekable);
  if (Ret < 0) {
    FLastErrMsg = Format("%s: %s", AName, GetErrorText(Ret).c_str());
    return Ret;
  }
  AIO = std::move(IO);
  return 0;
}

int TCustomFFmpeg::OpenInputContext(AVFormatContext **AContext, const char *AName,
                                    const AVInputFormat *AFormat, AVDictionary **AOptions) {
  TStreamIOPtr IO;
  const int Resolved = ResolveStreamName(AName, false, IO);
  if (Resolved < 0) {
    avformat_free_context(*AContext); // as a failed avformat_open_input does
    *AContext = nullptr;
    return Resolved;
  }
  if (!*AContext && !(*AContext = avformat_alloc_context()))
    return AVERROR(ENOMEM);
  (*AContext)->interrupt_callback = FReadCallback;
  if (IO) {
    (*AContext)->pb = IO->Context();
    (*AContext)->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  FLastRead = MonotonicMicroseconds();
  // On failure the context is freed and nulled; a custom I/O context is not
  // touched, and goes with IO here.
  const int Ret = avformat_open_input(AContext, AName, AFormat, AOptions);
  if (Ret >= 0 && IO)
    FStreamIOs.push_back(std::move(IO));
  return Ret;
}

int TCustomFFmpeg::OpenOutputIO(AVFormatContext *AContext, const char *AName,
                                AVDictionary **AOptions) {
  TStreamIOPtr IO;
  const int Resolved = ResolveStreamName(AName, true, IO);
  if (Resolved < 0)
    return Resolved;
  AContext->interrupt_callback = FWriteCallback;
  if (IO) {
    AContext->pb = IO->Context();
    AContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    FStreamIOs.push_back(std::move(IO));
    return 0;
  }
  FLastWrite = MonotonicMicroseconds();
  return avio_open2(&AContext->pb, AName, AVIO_FLAG_WRITE, &FWriteCallback, AOptions);
}

} // namespace ostrelix
