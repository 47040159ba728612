// The decoding core of the shared utilities: one stream's decoder with its
// send/receive state, and the audio converter (see the "Decoding core"
// section of FFUtils.h).
#include <algorithm>
#include <climits>
#include <vector>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/MyUtils.h"
#include "../foundation/SwResampleStubs.h"
#include "FFUtils.h"

namespace ostrelix {

// ==== TStreamDecoder =======================================================

TStreamDecoder::TStreamDecoder() = default;

// Close() releases the codec context and empties the held packet while every member still exists.
TStreamDecoder::~TStreamDecoder() {
  Close();
}

// Everything is built in the local Context and moved into FContext only once all steps have
// succeeded, so a failed Open leaves the object idle, with the former stream already closed. A
// forced codec replaces the lookup by codec id. Returns 0 or a negative AVERROR code.
int TStreamDecoder::Open(AVFormatContext *AFormat, int AStreamIndex, AVDictionary *ACodecOpts,
                         const AVCodec *AForcedCodec, std::string *AUnusedOption) {
  Close();
  AVStream *Stream = AFormat->streams[AStreamIndex];
  const AVCodec *Codec =
      AForcedCodec ? AForcedCodec : avcodec_find_decoder(Stream->codecpar->codec_id);
  if (!Codec)
    return AVERROR_DECODER_NOT_FOUND;
  TCodecContextPtr Context(avcodec_alloc_context3(Codec));
  if (!Context)
    return AVERROR(ENOMEM);
  int Ret = avcodec_parameters_to_context(Context.get(), Stream->codecpar);
  if (Ret < 0)
    return Ret;
  // Frames then carry their times in the stream's time base.
  Context->pkt_timebase = Stream->time_base;

  AVDictionary *Opts =
      codec_opts_for_stream(ACodecOpts, Stream->codecpar->codec_id, AFormat, Stream, Codec);
  // A picture far from its key frame needs every picture before it decoded;
  // one core for that is slow. Frame and slice threads are the codec's
  // default kinds; only the count has to be asked for.
  if (!av_dict_get(Opts, "threads", nullptr, 0))
    av_dict_set(&Opts, "threads", "auto", 0);
  // avcodec_open2 takes the options it knows out of Opts and leaves the rest there. Whatever
  // remains is therefore an option that no part of the decoder accepted.
  Ret = avcodec_open2(Context.get(), Codec, &Opts);
  const AVDictionaryEntry *Unused = av_dict_get(Opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  // Leftover options count as an error only when the caller passed a string to receive the name;
  // with a null AUnusedOption they are ignored. The key is copied before av_dict_free, because
  // Unused points into that dictionary.
  if (Ret >= 0 && AUnusedOption && Unused) {
    *AUnusedOption = Unused->key;
    Ret = AVERROR_OPTION_NOT_FOUND;
  }
  av_dict_free(&Opts);
  if (Ret < 0)
    return Ret;

  // The packet shell is allocated once and survives Close(), which only empties it. SendPacket and
  // Flush use it without a null check, relying on a successful Open having made it.
  if (!FHeldPacket)
    FHeldPacket.reset(av_packet_alloc());
  if (!FHeldPacket)
    return AVERROR(ENOMEM);
  FContext = std::move(Context);
  FStreamIndex = AStreamIndex;
  FState = dsDecoding;
  FDrainSent = false;
  FErrors = 0;
  FLastError = 0;
  return 0;
}

// Can be called repeatedly and on an object that was never opened. The skip limit goes too, so the
// next stream does not inherit a time measured in another time base. The error count and last
// error stay readable until the next successful Open.
void TStreamDecoder::Close() {
  FSkipLimit = AV_NOPTS_VALUE;
  FContext.reset();
  if (FHeldPacket && av_packet_unref)
    av_packet_unref(FHeldPacket.get());
  FState = dsIdle;
  FStreamIndex = -1;
  FDrainSent = false;
}

int TStreamDecoder::CountError(int ACode) {
  ++FErrors;
  FLastError = ACode;
  return ACode;
}

// Returns 0 when the decoder took the packet, 1 when it was full and the packet was moved into
// FHeldPacket, or a negative code. After 1 the caller's packet is empty and ReceiveFrame will
// submit the content later; after 0 the caller still has its own reference to release.
int TStreamDecoder::SendPacket(AVPacket *APacket) {
  if (FState == dsIdle)
    return AVERROR(EINVAL);
  if (FState != dsDecoding)
    return AVERROR_EOF;
  // Only one packet can wait; the caller takes output first.
  if (HasHeldPacket())
    return AVERROR(EAGAIN);
  ChooseSkip(APacket);
  const int Ret = avcodec_send_packet(FContext.get(), APacket);
  if (Ret == AVERROR(EAGAIN)) {
    // av_packet_move_ref overwrites its target without releasing it, so the held packet is emptied
    // first.
    av_packet_unref(FHeldPacket.get());
    av_packet_move_ref(FHeldPacket.get(), APacket);
    return 1;
  }
  return Ret < 0 ? CountError(Ret) : 0;
}

// Only changes the state; the empty packet that starts the drain is sent later by ReceiveFrame,
// after a held packet has gone in. From here on SendPacket refuses input with AVERROR_EOF until
// Flush or Open.
void TStreamDecoder::StartDrain() {
  if (FState == dsDecoding) {
    FState = dsDraining;
    FDrainSent = false;
  }
}

// Returns 1 with a frame, 0 when the decoder needs another packet, AVERROR_EOF at the end, or
// another negative code on failure. The loop asks for output before it feeds anything, so a held
// packet is submitted only after the decoder has reported that it wants input.
int TStreamDecoder::ReceiveFrame(AVFrame *AFrame) {
  for (;;) {
    if (FState == dsIdle)
      return AVERROR(EINVAL);
    if (FState == dsEnded)
      return AVERROR_EOF;
    const int Ret = avcodec_receive_frame(FContext.get(), AFrame);
    if (Ret >= 0)
      return 1;
    if (Ret == AVERROR_EOF) {
      FState = dsEnded;
      return AVERROR_EOF;
    }
    // A decoding error is reported but does not end the stream while packets are still coming: the
    // caller may go on. Only during a drain does a spent error budget end it, as otherwise a
    // decoder that fails on each call would keep the caller asking forever.
    if (Ret != AVERROR(EAGAIN)) {
      CountError(Ret);
      // One that only fails while draining has nothing more to give.
      if (FState == dsDraining && ErrorBudgetSpent())
        FState = dsEnded;
      return Ret;
    }
    // The decoder wants input: the held-back packet first, then (while
    // draining) the empty packet that asks for the rest.
    if (HasHeldPacket()) {
      ChooseSkip(FHeldPacket.get());
      const int Sent = avcodec_send_packet(FContext.get(), FHeldPacket.get());
      av_packet_unref(FHeldPacket.get());
      if (Sent < 0 && Sent != AVERROR(EAGAIN))
        return CountError(Sent);
      continue;
    }
    // FDrainSent keeps the empty packet from being sent twice. If sending it fails, control falls
    // through to the next test, which ends the stream.
    if (FState == dsDraining && !FDrainSent) {
      FDrainSent = true;
      if (avcodec_send_packet(FContext.get(), nullptr) >= 0)
        continue;
    }
    if (FState == dsDraining) {
      // A decoder that still asks for input after the empty packet holds
      // nothing more.
      FState = dsEnded;
      return AVERROR_EOF;
    }
    return 0;
  }
}

// Packets timed before ALimit, in the stream's time base, may have their non-reference frames
// skipped; AV_NOPTS_VALUE turns this off. The codec's own setting is saved only when no limit was
// active. With one active, skip_frame may hold AVDISCARD_NONREF, and saving that would lose the
// original, so it is restored instead.
void TStreamDecoder::SkipNonReferenceBefore(int64_t ALimit) {
  if (!FContext)
    return;
  if (FSkipLimit == AV_NOPTS_VALUE)
    FOwnSkip = FContext->skip_frame;
  else
    FContext->skip_frame = FOwnSkip;
  FSkipLimit = ALimit;
}

// The frame threads take the setting with each packet, so it can change
// from one packet to the next.
void TStreamDecoder::ChooseSkip(const AVPacket *APacket) {
  // Nothing to do without a limit, or when the codec's own setting already discards at least as
  // much. Otherwise, with a limit of 9000, a packet at 6000 is sent with AVDISCARD_NONREF, while
  // one at 9000, or one without a time, gets the original setting.
  if (FSkipLimit == AV_NOPTS_VALUE || FOwnSkip >= AVDISCARD_NONREF)
    return;
  const bool Before = APacket->pts != AV_NOPTS_VALUE && APacket->pts < FSkipLimit;
  FContext->skip_frame = Before ? AVDISCARD_NONREF : FOwnSkip;
}

// Makes the decoder ready for packets from another position: the skip limit, buffered frames, held
// packet and error count are all dropped. It also leaves the draining and ended states, so a
// stream that has finished can be decoded again without a new Open.
void TStreamDecoder::Flush() {
  if (FState == dsIdle)
    return;
  SkipNonReferenceBefore(AV_NOPTS_VALUE);
  avcodec_flush_buffers(FContext.get());
  av_packet_unref(FHeldPacket.get());
  FState = dsDecoding;
  FDrainSent = false;
  FErrors = 0;
}

// ==== TAudioFormat =========================================================

namespace {

// Custom-order layouts own a channel map; the others are plain values.
void CopyLayout(AVChannelLayout &ADest, const AVChannelLayout &ASource) {
  // A custom channel map in the target is released before the structure is overwritten, since its
  // pointer would be lost afterwards.
  if (ADest.order == AV_CHANNEL_ORDER_CUSTOM && av_channel_layout_uninit)
    av_channel_layout_uninit(&ADest);
  ADest = AVChannelLayout{};
  if (ASource.order == AV_CHANNEL_ORDER_CUSTOM) {
    if (av_channel_layout_copy)
      av_channel_layout_copy(&ADest, &ASource);
  } else {
    ADest = ASource;
  }
}

} // namespace

TAudioFormat::TAudioFormat(const TAudioFormat &AOther)
    : SampleRate(AOther.SampleRate), Format(AOther.Format) {
  CopyLayout(Layout, AOther.Layout);
}

TAudioFormat &TAudioFormat::operator=(const TAudioFormat &AOther) {
  // Self-assignment has to be excluded: CopyLayout clears the target first and would wipe the
  // source with it.
  if (this != &AOther) {
    SampleRate = AOther.SampleRate;
    Format = AOther.Format;
    CopyLayout(Layout, AOther.Layout);
  }
  return *this;
}

TAudioFormat::~TAudioFormat() {
  if (Layout.order == AV_CHANNEL_ORDER_CUSTOM && av_channel_layout_uninit)
    av_channel_layout_uninit(&Layout);
}

// av_channel_layout_compare gives 0 for equal layouts and a positive or negative value otherwise,
// so a failed comparison counts as different formats.
bool TAudioFormat::operator==(const TAudioFormat &AOther) const {
  return SampleRate == AOther.SampleRate && Format == AOther.Format &&
         Layout.nb_channels == AOther.Layout.nb_channels &&
         av_channel_layout_compare(&Layout, &AOther.Layout) == 0;
}

// A frame that gives only a channel count receives the default layout for that count. Two channels
// of unspecified order thus become stereo and compare equal to a frame that names stereo, which
// avoids a needless resampler rebuild in Convert.
TAudioFormat TAudioFormat::OfFrame(const AVFrame *AFrame) {
  TAudioFormat Result;
  Result.SampleRate = AFrame->sample_rate;
  Result.Format = AFrame->format;
  if (AFrame->ch_layout.nb_channels > 0 && AFrame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_copy(&Result.Layout, &AFrame->ch_layout);
  else
    av_channel_layout_default(&Result.Layout, AFrame->ch_layout.nb_channels);
  return Result;
}

// An empty result means the values can be used; otherwise it is the message that SetOutput stores.
std::string CheckAudioOutput(int AChannels, int ASampleRate) {
  if (AChannels < 1 || AChannels > MaxAudioChannels)
    return Format("Invalid audio channel count %d: 1 to %d channels can be converted.", AChannels,
                  MaxAudioChannels);
  if (ASampleRate < 1 || ASampleRate > MaxAudioSampleRate)
    return Format("Invalid audio sample rate %d: 1 to %d Hz can be converted.", ASampleRate,
                  MaxAudioSampleRate);
  return std::string();
}

// ==== TAudioConverter ======================================================

bool TAudioConverter::SetOutput(int AChannels, int ASampleRate, AVSampleFormat AFormat) {
  const std::string Why = CheckAudioOutput(AChannels, ASampleRate);
  if (!Why.empty()) {
    FLastErrMsg = Why;
    return false;
  }
  // Setting the same output again keeps the resampler and the samples it holds. A real change
  // drops both, and Convert fills FOutput anew from the three values. A refused output leaves the
  // former one in force.
  if (AChannels == FOutChannels && ASampleRate == FOutRate && AFormat == FOutFormat)
    return true;
  FOutChannels = AChannels;
  FOutRate = ASampleRate;
  FOutFormat = AFormat;
  FOutput = TAudioFormat();
  FResampler.reset();
  return true;
}

int TAudioConverter::BytesPerFrame() const {
  return FOutChannels * std::max(av_get_bytes_per_sample(FOutFormat), 0);
}

void TAudioConverter::DropResampler() {
  FResampler.reset();
}

// Unlike DropResampler, this also forgets the input format, so the next Convert does not report a
// changed input.
void TAudioConverter::Reset() {
  FResampler.reset();
  FInput = TAudioFormat();
  FPreviousInput = TAudioFormat();
  FInputChanged = FResamplerCreated = false;
}

int TAudioConverter::Fail(TStatus AStatus, int ACode, const std::string &AText) {
  FStatus = AStatus;
  FLastErrMsg = AText;
  return ACode;
}

// Returns a buffer for ASamples samples per channel, or null. av_fast_malloc may free the block
// and put another in its place, so the owner lets go of the pointer first and takes back whatever
// results. Old content is not preserved when the buffer grows.
uint8_t *TAudioConverter::GrowScratch(int ASamples) {
  const int Bytes = av_samples_get_buffer_size(nullptr, FOutChannels, ASamples, FOutFormat, 0);
  if (Bytes < 0)
    return nullptr;
  uint8_t *Scratch = FScratch.release();
  av_fast_malloc(&Scratch, &FScratchSize, static_cast<size_t>(Bytes));
  FScratch.reset(Scratch);
  return Scratch;
}

int TAudioConverter::BuildResampler() {
  SwrContext *Swr = nullptr;
  if (swr_alloc_set_opts2(&Swr, &FOutput.Layout, FOutFormat, FOutRate, &FInput.Layout,
                          static_cast<AVSampleFormat>(FInput.Format), FInput.SampleRate, 0,
                          nullptr) < 0 ||
      !Swr) {
    swr_free(&Swr);
    return Fail(csSetupFailed, AVERROR(EINVAL), "swr_alloc_set_opts2() failed");
  }
  FResampler.reset(Swr);
  const int Ret = swr_init(Swr);
  if (Ret < 0) {
    FResampler.reset();
    return Fail(csInitFailed, Ret, GetErrorText(Ret, "swr_init() failed"));
  }
  FResamplerCreated = true;
  return 0;
}

// Returns the number of bytes at AData or a negative code, with FStatus naming the failed step.
// AData points into the frame itself or into the scratch buffer, so it must be used before the
// frame is released and before the next Convert or Flush.
int TAudioConverter::Convert(const AVFrame *AFrame, const uint8_t *&AData) {
  FInputChanged = FResamplerCreated = false;
  FStatus = csOk;
  AData = nullptr;
  if (FOutput.Format < 0) {
    FOutput.SampleRate = FOutRate;
    FOutput.Format = FOutFormat;
    av_channel_layout_default(&FOutput.Layout, FOutChannels);
  }
  TAudioFormat In = TAudioFormat::OfFrame(AFrame);
  if (In != FInput) {
    if (FInput.Format >= 0) {
      FInputChanged = true;
      FPreviousInput = FInput;
    }
    // What the resampler holds is in the old format; it cannot go on.
    FResampler.reset();
    FInput = In;
  }

  const int BytesPerSample = av_get_bytes_per_sample(FOutFormat);
  // Equal formats need no conversion: the frame's first plane is handed out directly. For 1024
  // stereo samples of 16 bits that is 1024 * 2 * 2 = 4096 bytes.
  if (FInput == FOutput && !FResampler) {
    AData = AFrame->data[0];
    return AFrame->nb_samples * FOutChannels * BytesPerSample;
  }
  if (!FResampler) {
    const int Ret = BuildResampler();
    if (Ret < 0)
      return Ret;
  }
  // Room for the frame and what the resampler still holds from before.
  const int Room =
      std::max(swr_get_out_samples(FResampler.get(), AFrame->nb_samples),
               static_cast<int>(int64_t(AFrame->nb_samples) * FOutRate / FInput.SampleRate)) +
      256;
  // Room counts samples per channel. With 1024 samples going from 48000 to 44100 Hz, the plain
  // ratio gives 940, and the larger of it and the resampler's own estimate gets 256 added.
  uint8_t *Out = GrowScratch(Room);
  if (!Out)
    return Fail(csNoMemory, AVERROR(ENOMEM), "av_fast_malloc() failed");
  const int Converted =
      swr_convert(FResampler.get(), &Out, Room, const_cast<const uint8_t **>(AFrame->extended_data),
                  AFrame->nb_samples);
  if (Converted < 0)
    return Fail(csConvertFailed, Converted, GetErrorText(Converted, "swr_convert() failed"));
  AData = Out;
  return Converted * FOutChannels * BytesPerSample;
}

// Collects what the resampler still holds and returns its size in bytes, 0 if there is no
// resampler. AData points into FFlushed and lasts until the next Flush. The next Convert that
// needs a resampler builds a new one.
int TAudioConverter::Flush(const uint8_t *&AData) {
  FInputChanged = FResamplerCreated = false;
  FStatus = csOk;
  AData = nullptr;
  if (!FResampler)
    return 0;
  const int BytesPerFrameOut = BytesPerFrame();
  FFlushed.clear();
  // swr_convert without input gives what the filter delay kept back; the
  // resampler is spent afterwards.
  for (int Round = 0; Round < 64; ++Round) {
    const int Room = std::max(swr_get_out_samples(FResampler.get(), 0), 0) + 256;
    uint8_t *Out = GrowScratch(Room);
    if (!Out)
      return Fail(csNoMemory, AVERROR(ENOMEM), "av_fast_malloc() failed");
    const int Converted = swr_convert(FResampler.get(), &Out, Room, nullptr, 0);
    if (Converted < 0) {
      FResampler.reset();
      return Fail(csConvertFailed, Converted, GetErrorText(Converted, "swr_convert() failed"));
    }
    if (Converted == 0)
      break;
    // Each round's samples are copied out at once, because the next round writes into the same
    // scratch buffer.
    FFlushed.insert(FFlushed.end(), Out, Out + int64_t(Converted) * BytesPerFrameOut);
  }
  FResampler.reset();
  AData = FFlushed.data();
  return static_cast<int>(FFlushed.size());
}

} // namespace ostrelix
