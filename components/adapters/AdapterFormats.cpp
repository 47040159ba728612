/*
 * Keeps the table of live input adapters and turns the decimal text given as an input's URL into
 * an adapter address that is known to be registered. Adapters enter and leave the table, while
 * FindInputAdapter parses the text, looks the number up by address and kind, and hands back
 * address and serial for the caller to pin. The remaining functions fill the class and format
 * records and log a demuxer's failure. The table is reached only under RegistryLock.
 */
#include "AdapterFormats.h"

#include <map>
#include <mutex>

#include "../foundation/AVUtilStubs.h"

namespace ostrelix {

namespace {

struct TLiveAdapter {
  TAdapterKind Kind;
  // Tells apart two adapters that lived at the same address one after the other.
  uint64_t Serial;
};

std::mutex RegistryLock;
// Guarded by RegistryLock.
std::map<uintptr_t, TLiveAdapter> &Adapters() {
  static std::map<uintptr_t, TLiveAdapter> Map;
  return Map;
}

// Looked up at every call, so that the classes stay right across a reload of
// the libraries.
const char *AdapterItemName(void *AContext) {
  return av_default_item_name(AContext);
}

} // namespace

void EnterAdapter(TObject *AAdapter, TAdapterKind AKind) {
  // The serial is taken before the lock, so no call into TLiveObjects is made while RegistryLock
  // is held.
  const uint64_t Serial = TLiveObjects::Enter(AAdapter);
  std::lock_guard<std::mutex> Guard(RegistryLock);
  Adapters()[reinterpret_cast<uintptr_t>(AAdapter)] = {AKind, Serial};
}

void LeaveAdapter(TObject *AAdapter) {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  Adapters().erase(reinterpret_cast<uintptr_t>(AAdapter));
}

TIdentityParse ParseAdapterIdentity(const char *AText, uint64_t &AAddress) {
  AAddress = 0;
  if (!AText || !*AText)
    return TIdentityParse::ipNotANumber;
  for (const char *P = AText; *P; ++P) {
    if (*P < '0' || *P > '9')
      return TIdentityParse::ipNotANumber;
    const uint64_t Digit = static_cast<uint64_t>(*P - '0');
    // Tested before multiplying, so the sum cannot wrap: 18446744073709551615 is accepted, and one
    // more is refused at its last digit.
    if (AAddress > (UINT64_MAX - Digit) / 10)
      return TIdentityParse::ipNotANumber;
    AAddress = AAddress * 10 + Digit;
  }
  return AAddress == 0 ? TIdentityParse::ipZero : TIdentityParse::ipNumber;
}

uint64_t FindAdapter(uint64_t AAddress, TAdapterKind AKind) {
  // Where pointers have 32 bits, the cast below would cut a larger number down to some other
  // address.
  if (AAddress > UINTPTR_MAX)
    return 0;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  const auto It = Adapters().find(static_cast<uintptr_t>(AAddress));
  return It != Adapters().end() && It->second.Kind == AKind ? It->second.Serial : 0;
}

int FindInputAdapter(AVFormatContext *s, TAdapterKind AKind, const char *AAdapterName,
                     uint64_t &AAddress, uint64_t &ASerial) {
  ASerial = 0;
  switch (ParseAdapterIdentity(s->url, AAddress)) {
  case TIdentityParse::ipNotANumber:
    av_log(s, AV_LOG_ERROR, "Could not parse %s: \"%s\", it should be address of %s\n",
           AAdapterName, s->url ? s->url : "", AAdapterName);
    return AVERROR(EINVAL);
  case TIdentityParse::ipZero:
    break;
  case TIdentityParse::ipNumber:
    // Only a live adapter of this kind is ever used; any other number is
    // refused like 0, never read.
    ASerial = FindAdapter(AAddress, AKind);
    break;
  }
  // Zero, an unknown address and an adapter of the other kind leave ASerial at 0 and share the
  // message below.
  if (ASerial != 0)
    return 0;
  av_log(s, AV_LOG_ERROR, "Invalid %s\n", AAdapterName);
  return AVERROR(EINVAL);
}

AVClass AdapterFormatClass(const char *AName, const AVOption *AOptions) {
  AVClass C{};
  C.class_name = AName;
  C.item_name = AdapterItemName;
  C.option = AOptions;
  C.version = 0x380E64;
  return C;
}

AVInputFormat AdapterInputFormat(const char *AName, const char *ALongName, const AVClass *AClass,
                                 int APrivateSize, TAdapterReaders AReaders) {
  AVInputFormat F{};
  F.name = AName;
  F.long_name = ALongName;
  // The URL is an address text, so the media library must not try to open it as a file.
  F.flags = AVFMT_NOFILE;
  F.priv_class = AClass;
  F.priv_data_size = APrivateSize;
  F.read_header = AReaders.ReadHeader;
  F.read_packet = AReaders.ReadPacket;
  F.read_close = AReaders.ReadClose;
  return F;
}

int LogDemuxerFailure(AVFormatContext *s, AVPacket *pkt, const char *AText, int AFailure) {
  // Frees what the failed step had already put into the packet, since the caller gets an error and
  // no data.
  if (pkt)
    av_packet_unref(pkt);
  av_log(s, AV_LOG_ERROR, "%s\n", AText);
  return AFailure;
}

} // namespace ostrelix
