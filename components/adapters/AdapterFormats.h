// What the demuxers of the two input adapters share: the registry of live
// adapters, reading an input's identity text, their class and format records,
// and the boundary that keeps exceptions out of the media libraries.
//
// A demuxer of "waveinput" or
// "frameinput" is given an adapter as its file name: the adapter's address as
// unsigned decimal text. That text comes from outside (an option string), so
// the demuxer never trusts it as a pointer: it asks this registry whether an
// adapter of its kind lives at that address, and pins the adapter for the
// length of every call it makes on it, so that an adapter destroyed while its
// input is still open is not touched again.
//
// Threads: adapters enter and leave in the thread that creates and destroys
// them; demuxers look up and pin in whichever thread opens or reads an input.
// The registry's lock is a leaf.
#pragma once

#include <cstdint>
#include <exception>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../platform/Classes.h"

namespace ostrelix {

enum class TAdapterKind { akWave, akFrame };

// Called by an adapter's constructor.
void EnterAdapter(TObject *AAdapter, TAdapterKind AKind);
// Called first thing by an adapter's destructor: from then on the identity
// text of the adapter finds nothing.
void LeaveAdapter(TObject *AAdapter);

enum class TIdentityParse { ipNumber, ipNotANumber, ipZero };

// Reads an identity text: decimal digits only, fitting 64 bits.
TIdentityParse ParseAdapterIdentity(const char *AText, uint64_t &AAddress);

// The live-object serial of the adapter of AKind at AAddress, or 0 when no
// such adapter lives. The address is compared, never read.
uint64_t FindAdapter(uint64_t AAddress, TAdapterKind AKind);

// Holds one adapter for the length of a demuxer call: nullptr when the
// adapter found at open time has gone since. Its destructor waits while the
// pin is held.
template <typename TAdapter> class TAdapterPin {
public:
  TAdapterPin(uint64_t AAddress, uint64_t ASerial)
      : FAdapter(static_cast<TAdapter *>(
            FPin.Take(reinterpret_cast<const void *>(static_cast<uintptr_t>(AAddress)), ASerial))) {
  }
  TAdapter *operator->() const { return FAdapter; }
  TAdapter *Get() const { return FAdapter; }
  explicit operator bool() const { return FAdapter != nullptr; }

private:
  TLiveObjectPin FPin;
  TAdapter *FAdapter;
};

// The identity text of an input (its file name) made into the live adapter
// of AKind: logs the could-not-parse or the invalid-adapter message with
// AAdapterName ("WaveInputAdapter") and gives -22 when there is none.
int FindInputAdapter(AVFormatContext *s, TAdapterKind AKind, const char *AAdapterName,
                     uint64_t &AAddress, uint64_t &ASerial);

// The private class of an adapter's demuxer: the libraries' default item
// name, the version word 0x380E64, AOptions.
AVClass AdapterFormatClass(const char *AName, const AVOption *AOptions);

struct TAdapterReaders {
  int (*ReadHeader)(AVFormatContext *);
  int (*ReadPacket)(AVFormatContext *, AVPacket *);
  int (*ReadClose)(AVFormatContext *);
};
// The format record of an adapter's demuxer: no file, no probe, no seek.
AVInputFormat AdapterInputFormat(const char *AName, const char *ALongName, const AVClass *AClass,
                                 int APrivateSize, TAdapterReaders AReaders);

// Runs a reader routine's body inside the media libraries: an exception (a
// handler's, a failed consistency check) is logged at error level with the
// format context as source, the packet (when given) is released and
// AFailure is the result.
int LogDemuxerFailure(AVFormatContext *s, AVPacket *pkt, const char *AText, int AFailure);
template <typename TBody>
int RunDemuxerStep(AVFormatContext *s, AVPacket *pkt, int AFailure, TBody ABody) noexcept {
  try {
    return ABody();
  } catch (const std::exception &E) {
    return LogDemuxerFailure(s, pkt, E.what(), AFailure);
  } catch (...) {
    return LogDemuxerFailure(s, pkt, "Unknown exception", AFailure);
  }
}

} // namespace ostrelix
