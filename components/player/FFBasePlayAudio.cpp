// The player's audio output: the SDL audio device with its fallbacks, the
// audio callback that fills the device buffer from the audio frame queue,
// conversion to the device format with clock compensation, tempo and pitch
// through SoundTouch, volume, mute, the audio hook and the audio clock.
//
// Threads: the device is opened and closed by the thread that opens and
// closes the audio stream component; everything else runs in SDL's audio
// thread, which is the only user of the audio_* output fields of the state
// while the device runs.
#include "FFBasePlay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ostrelix {

namespace {

// SDL_GetError is tested as a pointer before the call, and a null text becomes an empty string, so
// the result can go straight into a %s.
const char *SDLErrorText() {
  const char *Text = SDL_GetError ? SDL_GetError() : nullptr;
  return Text ? Text : "";
}

// The channel count to try after a device refused one, by min(count, 7).
constexpr int NextChannelCount[] = {0, 0, 1, 6, 2, 6, 4, 6};
// Sample rates to fall back to, tried downwards from the wanted one.
constexpr int FallbackSampleRates[] = {0, 44100, 48000, 96000, 192000};

// __builtin_clz is undefined for 0, so 0 is answered separately. 1470 gives 10, because 1024 <=
// 1470 < 2048.
int FloorLog2(unsigned AValue) {
  return AValue ? 31 - __builtin_clz(AValue) : 0;
}

// Device buffers of about 1/30 s, a power of two and at least 512 samples.
uint16_t DeviceBufferSamples(int ASampleRate) {
  // 2 << log2 is the next power of two above the 1/30 s count: 44100 / 30 = 1470 gives 2 << 10 =
  // 2048 samples, about 46 ms. At 8000 Hz, 266 gives 2 << 8 = 512, which is also the floor.
  return uint16_t(std::max(512, 2 << FloorLog2(unsigned(ASampleRate / 30))));
}

// Returns 0 when FFmpeg has no native layout for the count; OpenAudioOutput takes that 0 as a
// channel count it cannot use.
int64_t DefaultLayoutMask(int AChannels) {
  AVChannelLayout Layout{};
  av_channel_layout_default(&Layout, AChannels);
  const int64_t Mask = Layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(Layout.u.mask) : 0;
  av_channel_layout_uninit(&Layout);
  return Mask;
}

int ChannelsOfMask(int64_t AMask) {
  return __builtin_popcountll(uint64_t(AMask));
}

// The frame's layout mask, or the default one of its channel count.
int64_t FrameLayoutMask(const AVFrame *AFrame) {
  const AVChannelLayout &Layout = AFrame->ch_layout;
  // The union's mask has a meaning in native order alone, and it is used just when its bit count
  // agrees with nb_channels. Anything else gets the default layout, so mask and count cannot
  // disagree in the converter setup.
  if (Layout.order == AV_CHANNEL_ORDER_NATIVE &&
      ChannelsOfMask(int64_t(Layout.u.mask)) == Layout.nb_channels)
    return int64_t(Layout.u.mask);
  return DefaultLayoutMask(Layout.nb_channels);
}

// Grows an av_malloc'ed buffer to at least ASize bytes (contents dropped);
// false when memory ran out.
bool GrowBuffer(TAVMemPtr<uint8_t> &ABuffer, unsigned &ACapacity, size_t ASize) {
  // av_fast_malloc may free the old block itself, so ownership leaves the smart pointer first and
  // comes back afterwards. On failure it leaves a null pointer and a capacity of 0, and the next
  // call starts afresh. It may also allocate more than asked, so ACapacity can exceed ASize.
  uint8_t *Raw = ABuffer.release();
  av_fast_malloc(&Raw, &ACapacity, ASize);
  ABuffer.reset(Raw);
  return Raw != nullptr;
}

} // namespace

// The caller owns the returned layout and has to uninit it. A mask whose bit count differs from
// the channel count is ignored in favour of the default layout.
AVChannelLayout TFFBasePlayer::AudioLayoutOf(const TAudioParams &AParams) {
  AVChannelLayout Layout{};
  if (AParams.channel_layout && ChannelsOfMask(AParams.channel_layout) == AParams.channels)
    av_channel_layout_from_mask(&Layout, uint64_t(AParams.channel_layout));
  else
    av_channel_layout_default(&Layout, AParams.channels);
  return Layout;
}

// ---- Settings ------------------------------------------------------------------------

void TFFBasePlayer::SetAudioVolume(int AValue) {
  // At SDL_MIX_MAXVOLUME the callback copies samples unchanged; lower values go through SDL's
  // mixer.
  FAudioVolume = std::clamp(AValue, 0, SDL_MIX_MAXVOLUME);
}

// Returned by value, so the caller's copy stays valid after the lock is released and another
// thread sets a new name.
std::string TFFBasePlayer::AudioDevice() const {
  std::lock_guard<std::mutex> Guard(FTextSettingsLock);
  return FAudioDevice;
}

void TFFBasePlayer::SetAudioDevice(const std::string &AValue) {
  std::lock_guard<std::mutex> Guard(FTextSettingsLock);
  FAudioDevice = AValue;
}

// ---- Opening and closing the device ------------------------------------------------------

int TFFBasePlayer::OpenAudioOutput(TVideoState *AState, int64_t AWantedLayout, int AWantedChannels,
                                   int AWantedSampleRate, TAudioParams &ATarget) {
  // The environment variable overrides the stream's channel count. Text that is not a number
  // becomes 0 through atoi and is refused by the check below.
  if (const char *Env = SDL_getenv("SDL_AUDIO_CHANNELS")) {
    AWantedChannels = std::atoi(Env);
    AWantedLayout = DefaultLayoutMask(AWantedChannels);
  }
  if (!AWantedLayout || ChannelsOfMask(AWantedLayout) != AWantedChannels)
    AWantedLayout = DefaultLayoutMask(AWantedChannels) & ~int64_t(AV_CH_LAYOUT_STEREO_DOWNMIX);
  if (AWantedSampleRate <= 0 || AWantedChannels <= 0) {
    Log(llError, "Invalid sample rate or channel count!");
    return -1;
  }
  // Finds the highest table rate below the wanted one. For 48000 the index stops at 1, so 44100 is
  // the one fallback; for 44100 it stops at 0, whose rate 0 means there is nothing left to try.
  int RateIndex = int(std::size(FallbackSampleRates)) - 1;
  while (RateIndex > 0 && FallbackSampleRates[RateIndex] >= AWantedSampleRate)
    --RateIndex;

  SDL_AudioSpec Wanted{};
  SDL_AudioSpec Obtained{};
  Wanted.freq = AWantedSampleRate;
  Wanted.format = AUDIO_S16SYS;
  Wanted.channels = uint8_t(std::min(AWantedChannels, 255));
  Wanted.silence = 0;
  Wanted.samples = DeviceBufferSamples(AWantedSampleRate);
  // SDL passes AState back on its own thread for each buffer, so the state has to outlive the
  // device.
  Wanted.callback = &TFFBasePlayer::AudioCallbackMain;
  Wanted.userdata = AState;
  const std::string DeviceName = AudioDevice();
  SDL_AudioDeviceID Device = 0;
  // SDL returns 0 for a refused combination, and the loop then tries fewer channels before lower
  // rates. A device opens paused, so no callback runs until OpenStreamComponent unpauses it. SDL
  // may change rate and channels but not the sample format.
  while (!(Device = SDL_OpenAudioDevice(
               DeviceName.empty() ? nullptr : DeviceName.c_str(), 0, &Wanted, &Obtained,
               SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE))) {
    Log(llWarning, Format("SDL_OpenAudio (%d channels, %d Hz): %s", int(Wanted.channels),
                          Wanted.freq, SDLErrorText()));
    // Starting from 6 channels the table leads through 4, 2 and 1 to 0; 3, 5 and 7 or more go to 6
    // first. The 0 ends the round for this sample rate.
    Wanted.channels = uint8_t(NextChannelCount[std::min(7, int(Wanted.channels))]);
    if (!Wanted.channels) {
      // The next lower rate starts again with the full channel count. Rate 0 in the table's first
      // entry ends the search before the decremented index could be used again.
      Wanted.freq = FallbackSampleRates[RateIndex--];
      Wanted.channels = uint8_t(std::min(AWantedChannels, 255));
      if (!Wanted.freq) {
        Log(llError, "No more combinations to try, audio open failed");
        return -1;
      }
    }
    // Keeps the layout in step with the count being tried, as the mask of the earlier count no
    // longer fits.
    AWantedLayout = DefaultLayoutMask(Wanted.channels);
  }
  // From here on the device is open, so each refusal has to close it. FAudioDeviceID is still
  // unset, and CloseAudioOutput would not find it.
  const auto Refuse = [&](const std::string &AText) {
    SDL_CloseAudioDevice(Device);
    Log(llError, AText);
    return -1;
  };
  if (Obtained.format != AUDIO_S16SYS)
    return Refuse(Format("SDL advised audio format %d is not supported!", int(Obtained.format)));
  // SDL may have picked another channel count than the one asked for. The layout follows it,
  // because audio_tgt must describe what the device really plays.
  if (Obtained.channels != Wanted.channels) {
    AWantedLayout = DefaultLayoutMask(Obtained.channels);
    if (!AWantedLayout)
      return Refuse(
          Format("SDL advised channel count %d is not supported!", int(Obtained.channels)));
  }
  ATarget.fmt = AV_SAMPLE_FMT_S16;
  ATarget.freq = Obtained.freq;
  ATarget.channel_layout = AWantedLayout;
  ATarget.channels = Obtained.channels;
  // Alignment 1 means no padding: stereo S16 has 4 bytes a frame, and at 48000 Hz bytes_per_sec is
  // 192000.
  ATarget.frame_size = av_samples_get_buffer_size(nullptr, ATarget.channels, 1, ATarget.fmt, 1);
  ATarget.bytes_per_sec =
      av_samples_get_buffer_size(nullptr, ATarget.channels, ATarget.freq, ATarget.fmt, 1);
  // Buffer times and the audio clock are computed by dividing by bytes_per_sec, so zero or an
  // error must not get through.
  if (ATarget.frame_size <= 0 || ATarget.bytes_per_sec <= 0)
    return Refuse("av_samples_get_buffer_size failed");
  if (Obtained.channels != AWantedChannels)
    Log(llInfo, Format("Audio channels changed from %d to %d (SDL advised)", AWantedChannels,
                       int(Obtained.channels)));
  if (Obtained.freq != AWantedSampleRate)
    Log(llInfo, Format("Audio sample rate changed from %d to %d (SDL advised)", AWantedSampleRate,
                       Obtained.freq));
  // Stored after the last check, so a nonzero id stands for a device that was fully accepted.
  FAudioDeviceID = Device;
  std::string Shown = DeviceName;
  // An empty name asked SDL for its default device. The first listed name is then stored as the
  // setting, so a later open asks for that device by name unless the setting changes.
  if (Shown.empty()) {
    const std::vector<std::string> Devices = SDLLoader().AudioDevices();
    if (!Devices.empty()) {
      Shown = Devices.front();
      SetAudioDevice(Shown);
    }
  }
  Log(llInfo, Format("Current audio device [SDL audio id %d]: %s", int(Device), Shown.c_str()));
  // The size of SDL's buffer in bytes, which OpenAudioComponent keeps as audio_hw_buf_size; a
  // negative result means failure.
  return int(Obtained.size);
}

// The exchange takes the id exactly once, so a second call finds 0 and does nothing.
void TFFBasePlayer::CloseAudioOutput() {
  // Closing waits for a callback in flight.
  if (const SDL_AudioDeviceID Device = FAudioDeviceID.exchange(0)) {
    SDL_CloseAudioDevice(Device);
    // Cleared after the close, since a callback still running would set it again.
    FAudioThreadID = 0;
  }
}

// ---- The audio callback --------------------------------------------------------------------

void SDLCALL TFFBasePlayer::AudioCallbackMain(void *AState, Uint8 *AStream, int ALength) noexcept {
  auto *State = static_cast<TVideoState *>(AState);
  State->Owner->FAudioThreadID = CurrentThreadID();
  try {
    State->Owner->AudioCallback(State, AStream, ALength);
  } catch (...) {
    // No exception may unwind into SDL: what is left of the buffer plays
    // as silence, and the next round tries again.
    std::memset(AStream, 0, size_t(ALength));
  }
}

void TFFBasePlayer::AudioCallback(TVideoState *AState, uint8_t *AStream, int ALength) {
  TVideoState *is = AState;
  // Taken once per callback: it starts the waiting limit in NextAudioFrame and is the time at
  // which the audio clock is set below.
  Faudio_callback_time = av_gettime_relative();
  bool EndOfFile = false;
  // One callback may use several blocks, and one block may last for several callbacks;
  // audio_buf_index keeps the position in between.
  while (ALength > 0) {
    if (is->audio_buf_index >= int(is->audio_buf_size)) {
      const int Size = DecodeAudioFrame(is, EndOfFile);
      // Tested after decoding, because the abort may arrive while NextAudioFrame waits. The early
      // return also leaves the clocks as they were.
      if (is->audioq.abort_request) {
        // Stopping: what SDL's buffer held before must not be played again.
        std::memset(AStream, 0, size_t(ALength));
        return;
      }
      if (Size < 0) {
        // The input has ended and everything decoded was handed to SDL.
        if (EndOfFile)
          is->audio_drained_serial = is->audioq.serial.load();
        // A short block of silence, whole sample frames only.
        const int FrameSize = std::max(is->audio_tgt.frame_size, 1);
        // A null audio_buf marks silence for the copy step below. The size is 512 bytes rounded
        // down to whole frames: 12-byte frames give 42 * 12 = 504.
        is->audio_buf = nullptr;
        is->audio_buf_size = unsigned(std::max(512 / FrameSize, 1) * FrameSize);
      } else {
        // The hook and the sample display get the block at full level, before volume and mute are
        // applied.
        RunAudioHook(is, is->audio_buf, Size);
        if (is->show_mode != SHOW_MODE_VIDEO)
          is->UpdateSampleDisplay(reinterpret_cast<const int16_t *>(is->audio_buf), Size);
        is->audio_buf_size = unsigned(Size);
      }
      is->audio_buf_index = 0;
    }
    const int Count = std::min(ALength, int(is->audio_buf_size) - is->audio_buf_index);
    const uint8_t *Source = is->audio_buf ? is->audio_buf + is->audio_buf_index : nullptr;
    // Mute and volume are read once per chunk, so a change from another thread cannot split the
    // decision from the mixing.
    const bool Muted = FMute;
    const int Volume = FAudioVolume;
    if (!Muted && Source && Volume == SDL_MIX_MAXVOLUME) {
      std::memcpy(AStream, Source, size_t(Count));
    } else {
      // SDL_MixAudioFormat adds to what the destination holds, so it is zeroed first. Muted or
      // missing sound simply stays at these zeros.
      std::memset(AStream, 0, size_t(Count));
      if (!Muted && Source)
        SDL_MixAudioFormat(AStream, Source, AUDIO_S16SYS, uint32_t(Count), Volume);
    }
    ALength -= Count;
    AStream += Count;
    is->audio_buf_index += Count;
  }
  // The bytes of the current block not yet handed to SDL. audio_clock is the time at the end of
  // that block, so they count as pending too.
  is->audio_write_buf_size = int(is->audio_buf_size) - is->audio_buf_index;
  if (!std::isnan(is->audio_clock) && !EndOfFile) {
    // What SDL still holds is played before the block now written.
    const double Pending =
        double(2 * is->audio_hw_buf_size + is->audio_write_buf_size) / is->audio_tgt.bytes_per_sec;
    // With an 8192-byte device buffer, 1024 bytes left and 192000 bytes/s, Pending is (16384 +
    // 1024) / 192000 = 0.091 s, and the clock is set that far behind audio_clock.
    is->audclk.SetAt(is->audio_clock - Pending, is->audio_clock_serial,
                     double(Faudio_callback_time) / 1000000.0);
    is->extclk.SyncToSlave(is->audclk);
  }
}

void TFFBasePlayer::RunAudioHook(TVideoState *AState, uint8_t *ABlock, int ASize) {
  if (!FAudioHook)
    return;
  const auto Call = FOnAudioHook.Acquire();
  if (!Call)
    return;
  // In microseconds relative to the start of the input: an audio_clock of 12.5 s with StartTime 0
  // gives 12500000.
  const int64_t Pts = std::llround(AState->audio_clock * 1000000.0) - AState->StartTime;
  THandlerScope Scope(this);
  // A std::exception from the handler is logged and the block still plays. Any other type goes on
  // up to AudioCallbackMain, which turns it into silence.
  try {
    Call(this, Pts, ABlock, ASize, AState->audio_tgt.freq, AState->audio_tgt.channels);
  } catch (const std::exception &E) {
    Log(llError, std::string("Error occurs OnAudioHook: ") + E.what());
  }
}

// ---- Producing output blocks -------------------------------------------------------------

TFFFrame *TFFBasePlayer::NextAudioFrame(TVideoState *AState, bool &AEndOfFile) {
  TVideoState *is = AState;
  // Half the play time of the device buffer in microseconds: 8192 bytes at 192000 bytes/s last
  // 42666, so the wait ends after 21333.
  const int64_t Patience =
      int64_t(is->audio_hw_buf_size) * 1000000 / std::max(is->audio_tgt.bytes_per_sec, 1) / 2;
  for (;;) {
    if (is->sampq.NbRemaining() > 0 || is->audioq.eof) {
      // No slot at this point means the end of the audio, unless the queue is being aborted, which
      // must not be reported as an end.
      TFFFrame *Frame = is->sampq.PeekReadable();
      if (!Frame) {
        AEndOfFile = !is->audioq.abort_request;
        return nullptr;
      }
      is->sampq.Next();
      // Frames decoded under an earlier serial belong to data from before a flush. They are
      // skipped until one of the current serial turns up.
      if (Frame->serial != is->audioq.serial)
        continue;
      return Frame;
    }
    // Nothing decoded yet: wait a little, but not so long that the device
    // runs dry.
    if (is->audioq.abort_request || av_gettime_relative() - Faudio_callback_time > Patience)
      return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Makes the next block: on success audio_buf points to it and the result is its size in bytes. A
// negative result makes the callback play a piece of silence and ask again, also while paused.
int TFFBasePlayer::DecodeAudioFrame(TVideoState *AState, bool &AEndOfFile) {
  TVideoState *is = AState;
  AEndOfFile = false;
  if ((is->paused && is->seek_paused != 1) || is->audioq.abort_request)
    return -1;
  // After a seek while paused an audio-only input plays one block.
  if (is->seek_paused == 1 && is->video_stream < 0)
    is->seek_paused = 2;
  TFFFrame *Slot = NextAudioFrame(is, AEndOfFile);
  if (!Slot) {
    if (AEndOfFile) {
      // At the end SoundTouch may still hold sound. Each drained block withdraws the end-of-file
      // mark; it stands once a drain gives nothing.
      const int Drained = DrainTempoAndPitch(is);
      if (Drained > 0) {
        AEndOfFile = false;
        return Drained;
      }
    }
    return -1;
  }
  AVFrame *Frame = Slot->frame;
  const int Samples = Frame->nb_samples;
  int Wanted = Samples;
  // With SoundTouch the speed is applied later as tempo, so the sample count stays. Without it the
  // frame is resampled to another length: 1024 samples at speed 2.0 become 512. At normal speed
  // SynchronizeAudio picks the count.
  if (is->GetMasterSyncType() == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0)
    Wanted = SoundTouchUsable(is) ? Samples : int(std::lrint(Samples / is->extclk.speed));
  else
    Wanted = is->SynchronizeAudio(Samples);

  // Conversion comes first, because ChangeTempoAndPitch works on S16 data in the device's format.
  int Size = ResampleAudioFrame(is, Frame, Wanted);
  if (Size < 0)
    return Size;
  Size = ChangeTempoAndPitch(is, Size);
  if (Size < 0)
    return Size;
  // The clock advances by the input's samples, not by the stretched output: 1024 samples at 48000
  // Hz add 0.0213 s of stream time. An unknown pts makes it NaN, and the callback then leaves the
  // audio clock alone.
  is->audio_clock = std::isnan(Slot->pts) ? NAN : Slot->pts + double(Samples) / Frame->sample_rate;
  is->audio_clock_serial = Slot->serial;
  is->audio_frame_available = 1;
  return Size;
}

int TFFBasePlayer::ResampleAudioFrame(TVideoState *AState, AVFrame *AFrame, int AWantedSamples) {
  TVideoState *is = AState;
  const TAudioParams &Tgt = is->audio_tgt;
  const auto Format_ = static_cast<AVSampleFormat>(AFrame->format);
  const int Channels = AFrame->ch_layout.nb_channels;
  const int64_t Layout = FrameLayoutMask(AFrame);
  const int Samples = AFrame->nb_samples;
  const int DataSize = av_samples_get_buffer_size(nullptr, Channels, Samples, Format_, 1);

  // audio_src starts out equal to the device format, so matching frames need no converter. One is
  // built when the frame's format changes, or when the sample count must be corrected and there is
  // none yet.
  if (Format_ != is->audio_src.fmt || Layout != is->audio_src.channel_layout ||
      AFrame->sample_rate != is->audio_src.freq || (AWantedSamples != Samples && !is->swr_ctx)) {
    is->swr_ctx.reset();
    AVChannelLayout Out = AudioLayoutOf(Tgt);
    AVChannelLayout In{};
    av_channel_layout_from_mask(&In, uint64_t(Layout));
    SwrContext *Context = nullptr;
    int Ret = swr_alloc_set_opts2(&Context, &Out, Tgt.fmt, Tgt.freq, &In, Format_,
                                  AFrame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&Out);
    av_channel_layout_uninit(&In);
    // Ownership is taken before the result is checked, so a context whose initialisation fails is
    // freed by the reset below.
    is->swr_ctx.reset(Context);
    if (Ret >= 0)
      Ret = swr_init(Context);
    if (Ret < 0) {
      Log(llError, Format("Cannot create sample rate converter for conversion of %d Hz %s %d "
                          "channels to %d Hz %s %d channels!",
                          AFrame->sample_rate, av_get_sample_fmt_name(Format_), Channels, Tgt.freq,
                          av_get_sample_fmt_name(Tgt.fmt), Tgt.channels));
      is->swr_ctx.reset();
      return -1;
    }
    // Remembered after success alone; after a failure the next frame still differs from audio_src
    // and the build is tried again.
    is->audio_src.channel_layout = Layout;
    is->audio_src.channels = Channels;
    is->audio_src.freq = AFrame->sample_rate;
    is->audio_src.fmt = Format_;
  }
  if (!is->swr_ctx) {
    // The block is borrowed from the frame without a copy, so the frame's data has to stay in
    // place until the callback has used it up.
    is->audio_buf = AFrame->data[0];
    return DataSize;
  }

  // Output samples at the device rate plus 256 spare: 1024 samples from 44100 to 48000 Hz give
  // 1114 + 256 = 1370.
  const int OutCount = int(int64_t(AWantedSamples) * Tgt.freq / AFrame->sample_rate + 256);
  const int OutSize = av_samples_get_buffer_size(nullptr, Tgt.channels, OutCount, Tgt.fmt, 0);
  if (OutSize < 0) {
    Log(llError, "av_samples_get_buffer_size() failed");
    return -1;
  }
  // Both arguments count output samples. At equal rates, 1034 wanted from 1024 means 10 extra
  // samples spread over 1034, a stretch rather than a jump.
  if (AWantedSamples != Samples &&
      swr_set_compensation(is->swr_ctx.get(),
                           int(int64_t(AWantedSamples - Samples) * Tgt.freq / AFrame->sample_rate),
                           int(int64_t(AWantedSamples) * Tgt.freq / AFrame->sample_rate)) < 0) {
    Log(llError, "swr_set_compensation() failed");
    return -1;
  }
  if (!GrowBuffer(is->audio_buf1, is->audio_buf1_size, size_t(OutSize))) {
    Log(llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  uint8_t *Out = is->audio_buf1.get();
  const int Converted = swr_convert(is->swr_ctx.get(), &Out, OutCount,
                                    const_cast<const uint8_t **>(AFrame->extended_data), Samples);
  if (Converted < 0) {
    Log(llError, "swr_convert() failed");
    return -1;
  }
  // A completely filled output suggests that the converter holds more. Initialising it again drops
  // that rest, which would otherwise add to the delay.
  if (Converted == OutCount) {
    Log(llWarning, "audio buffer is probably too small");
    if (swr_init(is->swr_ctx.get()) < 0)
      is->swr_ctx.reset();
  }
  is->audio_buf = is->audio_buf1.get();
  // swr_convert counts samples per channel: 1114 in stereo S16 are 1114 * 2 * 2 = 4456 bytes.
  return Converted * Tgt.channels * av_get_bytes_per_sample(Tgt.fmt);
}

// The library's functions are tested as pointers before use. Version ids from 10800 on are used
// with any channel count, 10000 to 10799 with at most two channels, and lower ids not at all.
bool TFFBasePlayer::SoundTouchUsable(const TVideoState *AState) const {
  if (!FUseSoundTouch || !soundtouch_createInstance || !soundtouch_putSamples_i16 ||
      !soundtouch_receiveSamples_i16)
    return false;
  return SoundTouchVersionId >= 10800 ||
         (SoundTouchVersionId >= 10000 && AState->audio_tgt.channels <= 2);
}

// Returns ASize and leaves audio_buf alone when neither speed nor pitch is changed or SoundTouch
// cannot be used; otherwise audio_buf moves to audio_buf2.
int TFFBasePlayer::ChangeTempoAndPitch(TVideoState *AState, int ASize) {
  TVideoState *is = AState;
  const bool ExternalSpeed =
      is->GetMasterSyncType() == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0;
  const float Pitch = is->audio_pitch;
  if ((!ExternalSpeed && Pitch == 1.0f) || !SoundTouchUsable(is))
    return ASize;
  const TAudioParams &Tgt = is->audio_tgt;
  if (Tgt.fmt != AV_SAMPLE_FMT_S16) {
    Log(llError, "Invalidate audio format for changing playback speed and/or audio pitch.");
    return -1;
  }
  const double Speed = is->extclk.speed;
  const int FrameBytes = 2 * Tgt.channels;
  // Rounded down to whole frames: 4096 bytes of stereo at speed 1.5 give 2730, then 682 frames,
  // which is 2728 bytes.
  const int Expected =
      ExternalSpeed ? FrameBytes * int(std::trunc(std::trunc(ASize / Speed) / FrameBytes)) : ASize;
  if (!GrowBuffer(is->audio_buf2, is->audio_buf2_size, size_t(std::max(Expected, 1)))) {
    Log(llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  const double Tempo = ExternalSpeed ? Speed : 1.0;
  // The instance is made on first use and kept between blocks, because it carries samples over
  // from one to the next. The st_* fields remember its settings, and later calls pass on just what
  // changed.
  if (!is->soundtouch) {
    is->soundtouch = soundtouch_createInstance();
    if (!is->soundtouch) {
      Log(llError, "soundtouch_createInstance() failed");
      return AVERROR(ENOMEM);
    }
    soundtouch_setChannels(is->soundtouch, unsigned(Tgt.channels));
    soundtouch_setSampleRate(is->soundtouch, unsigned(Tgt.freq));
    if (ExternalSpeed)
      soundtouch_setTempo(is->soundtouch, float(Tempo));
    soundtouch_setPitch(is->soundtouch, Pitch);
  } else {
    if (Tgt.channels != is->st_channels)
      soundtouch_setChannels(is->soundtouch, unsigned(Tgt.channels));
    if (Tgt.freq != is->st_sample_rate)
      soundtouch_setSampleRate(is->soundtouch, unsigned(Tgt.freq));
    if (Tempo != is->st_tempo)
      soundtouch_setTempo(is->soundtouch, float(Tempo));
    if (Pitch != is->st_pitch)
      soundtouch_setPitch(is->soundtouch, Pitch);
  }
  is->st_channels = Tgt.channels;
  is->st_sample_rate = Tgt.freq;
  is->st_tempo = Tempo;
  is->st_pitch = Pitch;
  // New input makes the earlier flush out of date, so DrainTempoAndPitch has to flush again at the
  // next end.
  is->st_flushed = false;
  soundtouch_putSamples_i16(is->soundtouch, reinterpret_cast<const short *>(is->audio_buf),
                            unsigned(ASize / FrameBytes));
  // The limit is in sample frames: the buffer holds Expected bytes.
  const unsigned Frames =
      soundtouch_receiveSamples_i16(is->soundtouch, reinterpret_cast<short *>(is->audio_buf2.get()),
                                    unsigned(Expected / FrameBytes));
  // SoundTouch may take in samples before it gives any out. The -1 makes the callback play a piece
  // of silence meanwhile.
  if (Frames == 0)
    return -1;
  is->audio_buf = is->audio_buf2.get();
  return int(Frames) * FrameBytes;
}

int TFFBasePlayer::DrainTempoAndPitch(TVideoState *AState) {
  TVideoState *is = AState;
  const int FrameBytes = 2 * is->audio_tgt.channels;
  if (!is->soundtouch || FrameBytes <= 0 || !is->audio_buf2)
    return -1;
  // Flushing pushes the samples of the processing window out (padded with
  // silence); without it the last tens of milliseconds are never played.
  if (!is->st_flushed) {
    // Done once per end of input: each flush pads with silence, so repeating it on every call
    // would keep producing output and the drain would not finish.
    if (soundtouch_flush)
      soundtouch_flush(is->soundtouch);
    is->st_flushed = true;
  }
  // Uses the buffer's real capacity, in whole sample frames; what does not fit is fetched by the
  // next call.
  const unsigned Capacity = is->audio_buf2_size / unsigned(FrameBytes);
  if (Capacity == 0)
    return -1;
  const unsigned Frames = soundtouch_receiveSamples_i16(
      is->soundtouch, reinterpret_cast<short *>(is->audio_buf2.get()), Capacity);
  if (Frames == 0)
    return -1;
  is->audio_buf = is->audio_buf2.get();
  return int(Frames) * FrameBytes;
}

} // namespace ostrelix
