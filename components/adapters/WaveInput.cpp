// The "waveinput" demuxer and the adapter that feeds it.

#include "WaveInput.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../utilities/FFUtils.h"
#include "AdapterFormats.h"

namespace ostrelix {

// Private data of an open "waveinput" input; allocated zeroed by the media
// libraries, which also set and free the option fields. Used by the thread
// that opens, reads or closes the input (one at a time).
struct TWaveInputContext {
  // The libraries' option code finds the class through the first member of the private data, so
  // nothing may be placed before this field.
  const AVClass *Class;
  // The options write the rate and the channel count straight into this record through their
  // offsets. The other members start at zero, which makes the first block number 1 and the first
  // time 0.
  TInputWaveInfo Info;
  int32_t CodecId;
  int32_t SampleFormat; // AVSampleFormat
  char *sample_fmt;     // option text
  uint64_t Adapter;     // address, used only through a TAdapterPin
  uint64_t AdapterSerial;
};

// The reader routines run inside the media libraries: no exception leaves
// them (RunDemuxerStep).
struct TWaveInputDemuxer {
  static int ReadHeader(AVFormatContext *s) noexcept;
  static int ReadPacket(AVFormatContext *s, AVPacket *pkt) noexcept;
  static int ReadClose(AVFormatContext *s) noexcept;

private:
  // These helpers do the work and may throw; the libraries call only the noexcept entry points
  // above.
  static int ReadHeaderOf(AVFormatContext *s, TWaveInputContext &c);
  static int ReadPacketOf(AVFormatContext *s, TWaveInputContext &c, AVPacket *pkt);
  static int ChooseSampleFormat(AVFormatContext *s, TWaveInputContext &c);
  static int CreateStream(AVFormatContext *s, TWaveInputContext &c);
};

namespace {

// Sample frames in one packet: for 16-bit stereo that is 4096 bytes, and at 44100 Hz it lasts
// about 23.2 ms.
constexpr int SAMPLES_PER_BLOCK = 1024;

// clang-format off
const AVOption WaveInputOptions[] = {
    {"sample_rate", "set audio sampling rate (in Hz)", offsetof(TWaveInputContext, Info.SampleRate),
     AV_OPT_TYPE_INT, {.i64 = 44100}, 0, INT_MAX, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"channels", "set number of audio channels", offsetof(TWaveInputContext, Info.Channels),
     AV_OPT_TYPE_INT, {.i64 = 2}, 0, INT_MAX, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {"sample_fmt", "set sample format", offsetof(TWaveInputContext, sample_fmt),
     AV_OPT_TYPE_STRING, {.str = "s16"}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr}};
// clang-format on

const AVClass WaveInputClass = AdapterFormatClass("WaveInputFormat", WaveInputOptions);

const AVInputFormat WaveInputFormat = AdapterInputFormat(
    "waveinput", "Wave input", &WaveInputClass, sizeof(TWaveInputContext),
    {TWaveInputDemuxer::ReadHeader, TWaveInputDemuxer::ReadPacket, TWaveInputDemuxer::ReadClose});

} // namespace

// ---- Adapter ----------------------------------------------------------------------------

TWaveInputAdapter::TWaveInputAdapter(TComponent *AOwner) : TFFBaseComponent(AOwner) {
  // Entered from the constructor's body, when the event slots have already been built.
  EnterAdapter(this, TAdapterKind::akWave);
}

TWaveInputAdapter::~TWaveInputAdapter() {
  // The registration goes first, then the slots, and the wait for pinned calls comes last but
  // still in this destructor, because the members are gone by the time the base destructor runs.
  LeaveAdapter(this);
  FOnReadHeader.Close();
  FOnReadClose.Close();
  FOnReadWaveData.Close();
  // A demuxer call in flight holds the adapter pinned: wait for it here,
  // while the fields it may read are still whole.
  LeaveLiveObjects();
}

// The handler is kept twice: as given for the getter, and wrapped for the slot, whose handlers
// return nothing and so pass the result through the last argument. An empty handler clears the
// slot instead of being wrapped, since calling an empty std::function throws.
void TWaveInputAdapter::SetOnReadWaveData(TReadWaveDataEvent AValue) {
  FOnReadWaveDataHandler = AValue;
  if (!AValue) {
    FOnReadWaveData.Clear();
    return;
  }
  FOnReadWaveData.Set(
      [Handler = std::move(AValue)](TObject *ASender, void *AData, PInputWaveInfo AInfo,
                                    int &AResult) { AResult = Handler(ASender, AData, AInfo); });
}

void RegisterWaveInputFormat() {
  // The stub is a null pointer until the libraries are loaded, so this stops a registration that
  // comes too early.
  OSTRELIX_ASSERT(av_default_item_name != nullptr);
  RegisterInputFormat(&WaveInputFormat);
}

// ---- Demuxer ----------------------------------------------------------------------------

int TWaveInputDemuxer::ReadHeader(AVFormatContext *s) noexcept {
  return RunDemuxerStep(s, nullptr, AVERROR_EXTERNAL, [s] {
    return ReadHeaderOf(s, *static_cast<TWaveInputContext *>(s->priv_data));
  });
}

int TWaveInputDemuxer::ReadPacket(AVFormatContext *s, AVPacket *pkt) noexcept {
  return RunDemuxerStep(s, pkt, AVERROR_EXTERNAL, [s, pkt] {
    return ReadPacketOf(s, *static_cast<TWaveInputContext *>(s->priv_data), pkt);
  });
}

int TWaveInputDemuxer::ReadClose(AVFormatContext *s) noexcept {
  return RunDemuxerStep(s, nullptr, 0, [s] {
    auto &c = *static_cast<TWaveInputContext *>(s->priv_data);
    // Pinned again by address and serial, as the adapter may have been destroyed while the input
    // was open; closing then succeeds without an event.
    TAdapterPin<TWaveInputAdapter> Adapter(c.Adapter, c.AdapterSerial);
    if (Adapter)
      Adapter->FOnReadClose.Raise(Adapter.Get());
    return 0;
  });
}

// Checks everything before it publishes anything: the identity is stored and OnReadHeader raised
// only once the stream exists, so the handler sees a complete record with FrameSize filled in.
int TWaveInputDemuxer::ReadHeaderOf(AVFormatContext *s, TWaveInputContext &c) {
  uint64_t Address = 0, Serial = 0;
  int Ret = FindInputAdapter(s, TAdapterKind::akWave, "WaveInputAdapter", Address, Serial);
  if (Ret < 0)
    return Ret;
  // Held until the function returns, so the adapter outlives the OnReadHeader call below.
  TAdapterPin<TWaveInputAdapter> Adapter(Address, Serial);
  if (!Adapter) {
    av_log(s, AV_LOG_ERROR, "Invalid WaveInputAdapter\n");
    return AVERROR(EINVAL);
  }
  // Must come before the block size is computed, because it sets the bits per sample used there.
  Ret = ChooseSampleFormat(s, c);
  if (Ret < 0)
    return Ret;
  if (c.Info.SampleRate <= 0) {
    av_log(s, AV_LOG_ERROR, "Invalid sample rate %d\n", c.Info.SampleRate);
    return AVERROR(EINVAL);
  }
  // A block of 1024 sample frames must fit the packet size's integer.
  const int64_t BlockAlign = int64_t(c.Info.SampleFormat) * c.Info.Channels / 8;
  // The product is taken in 64 bits so that a huge channel count cannot wrap past the test. With
  // s32, 524287 channels still pass, while 524288 give 2147483648 bytes and are refused.
  if (c.Info.Channels <= 0 || BlockAlign * SAMPLES_PER_BLOCK > INT_MAX) {
    av_log(s, AV_LOG_ERROR, "Invalid channels %d\n", c.Info.Channels);
    return AVERROR(EINVAL);
  }
  Ret = CreateStream(s, c);
  if (Ret < 0)
    return Ret;
  c.Adapter = Address;
  c.AdapterSerial = Serial;
  // The adapter only borrows this pointer: the record lies in the private data, which the
  // libraries free with the input.
  Adapter->FWaveInfo = &c.Info;
  Adapter->FOnReadHeader.Raise(Adapter.Get());
  return 0;
}

// Sets three related values: the bits per sample, the matching little-endian codec and the
// library's format number. Missing or empty text means s16; unknown names and planar formats such
// as s16p end in the default branch.
int TWaveInputDemuxer::ChooseSampleFormat(AVFormatContext *s, TWaveInputContext &c) {
  const AVSampleFormat Format =
      (!c.sample_fmt || !*c.sample_fmt) ? AV_SAMPLE_FMT_S16 : av_get_sample_fmt(c.sample_fmt);
  switch (Format) {
  case AV_SAMPLE_FMT_U8:
    c.Info.SampleFormat = 8;
    c.CodecId = AV_CODEC_ID_PCM_U8;
    break;
  case AV_SAMPLE_FMT_S16:
    c.Info.SampleFormat = 16;
    c.CodecId = AV_CODEC_ID_PCM_S16LE;
    break;
  case AV_SAMPLE_FMT_S32:
    c.Info.SampleFormat = 32;
    c.CodecId = AV_CODEC_ID_PCM_S32LE;
    break;
  default:
    av_log(s, AV_LOG_ERROR, "Invalid sample format: \"%s\", it should be u8, s16 or s32\n",
           c.sample_fmt);
    return AVERROR(EINVAL);
  }
  c.SampleFormat = Format;
  return 0;
}

int TWaveInputDemuxer::CreateStream(AVFormatContext *s, TWaveInputContext &c) {
  AVStream *St = avformat_new_stream(s, nullptr);
  if (!St)
    return AVERROR(ENOMEM);
  AVCodecParameters *Par = St->codecpar;
  Par->codec_type = AVMEDIA_TYPE_AUDIO;
  Par->codec_id = static_cast<AVCodecID>(c.CodecId);
  Par->format = c.SampleFormat;
  Par->sample_rate = c.Info.SampleRate;
  // The count only: the input says nothing about the speakers.
  Par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  Par->ch_layout.nb_channels = c.Info.Channels;
  Par->bits_per_coded_sample = av_get_bits_per_sample(Par->codec_id);
  OSTRELIX_ASSERT(Par->bits_per_coded_sample >= 1);
  // The two must agree: the block size comes from the codec's bits, but ReadPacketOf computes
  // times from Info.SampleFormat.
  OSTRELIX_ASSERT(Par->bits_per_coded_sample == c.Info.SampleFormat);
  Par->block_align = Par->bits_per_coded_sample * c.Info.Channels / 8;
  OSTRELIX_ASSERT(Par->block_align >= 1);
  // Widened before multiplying, as high rates with many channels exceed 32 bits. The default
  // options give 44100 * 2 * 16 = 1411200.
  Par->bit_rate = int64_t(c.Info.SampleRate) * c.Info.Channels * Par->bits_per_coded_sample;
  // The stream's frame size counts sample frames; the block's byte size is
  // FrameSize.
  Par->frame_size = SAMPLES_PER_BLOCK;
  c.Info.FrameSize = Par->block_align * SAMPLES_PER_BLOCK;
  // A time base of one microsecond lets ReadPacketOf use Info.TimeStamp as the packet's time
  // unchanged.
  avpriv_set_pts_info(St, 64, 1, 1000000);
  St->start_time = 0;
  s->flags |= AVFMT_FLAG_NOPARSE;
  s->probesize = 0;
  return 0;
}

// Allocates a full block, lets the handler fill it and then cuts the packet to the number of bytes
// it reports.
int TWaveInputDemuxer::ReadPacketOf(AVFormatContext *s, TWaveInputContext &c, AVPacket *pkt) {
  if (av_new_packet(pkt, c.Info.FrameSize) < 0)
    return AVERROR(ENOMEM);
  TInputWaveInfo &Info = c.Info;
  ++Info.FrameNumber;
  // Computed from all bytes delivered so far, so rounding does not add up from block to block. For
  // 16-bit stereo at 44100 Hz, after one block: 500000 * 4096 / 88200 = 23219. The inner division
  // is exact for 1, 2 and 4 bytes.
  Info.TimeStamp = ((1000000 / (Info.SampleFormat / 8)) * Info.TotalSize) /
                   (int64_t(Info.SampleRate) * Info.Channels);
  pkt->pts = pkt->dts = Info.TimeStamp;
  pkt->stream_index = 0;
  // An adapter destroyed since the header reads like one without a handler.
  int Result = -1;
  TAdapterPin<TWaveInputAdapter> Adapter(c.Adapter, c.AdapterSerial);
  if (Adapter &&
      Adapter->FOnReadWaveData.Raise(Adapter.Get(), pkt->data, &Info, Result) == TRaised::Failed) {
    av_packet_unref(pkt);
    return AVERROR_EXTERNAL;
  }
  // The handler's own code is passed on, so AVERROR_EOF reaches the reader as a normal end.
  if (Result < 0) {
    av_log(s, AV_LOG_INFO, "reading wave data return %d\n", Result);
    av_packet_unref(pkt);
    return Result;
  }
  OSTRELIX_ASSERT(Result <= Info.FrameSize);
  // Counts the bytes really written, so a short block moves the next time stamp by its true
  // length.
  Info.TotalSize += Result;
  pkt->size = Result;
  std::memset(pkt->data + Result, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return Result;
}

} // namespace ostrelix
