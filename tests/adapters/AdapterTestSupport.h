// Shared pieces of the adapter tests: the libraries and both formats loaded
// once, an adapter's identity text, a tone fixture handed out in blocks, the
// dominant frequency of decoded samples, a demuxer opened straight through
// the media libraries, and whole engine runs that copy an adapter's input
// into a file for ffprobe and ffmpeg to read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../transcoder/TranscoderTestSupport.h"
#include "TestSupport.h"
#include "adapters/FrameInput.h"
#include "adapters/WaveInput.h"
#include "utilities/FFDeleters.h"

namespace ostrelix::test {

inline void LoadAdapterLibraries() {
  LoadEngineLibraries();
  RegisterWaveInputFormat();
  RegisterFrameInputFormat();
}

inline std::string IdentityText(const TObject *AAdapter) {
  return std::to_string(reinterpret_cast<uintptr_t>(AAdapter));
}

// The identity text of an adapter of type T that no longer exists.
template <typename T> std::string DestroyedAdapterIdentity() {
  auto Adapter = std::make_unique<T>();
  return IdentityText(Adapter.get());
}

// An input opened with avformat_open_input and a forced own format.
struct TOpenedInput {
  int Result = 0;
  TFormatInputPtr Context;
};

inline TOpenedInput OpenThroughLibraries(const std::string &AFormat, const std::string &AName,
                                         const std::string &AOptions) {
  TOpenedInput R;
  TDictionary Options;
  if (!AOptions.empty())
    av_dict_parse_string(Options.Ref(), AOptions.c_str(), "=", ",", 0);
  AVFormatContext *Context = nullptr;
  R.Result =
      avformat_open_input(&Context, AName.c_str(), FindInputFormat(AFormat.c_str()), Options.Ref());
  R.Context.reset(Context);
  return R;
}

// Reads packets until the demuxer refuses one; returns that code.
template <typename TOnPacket> int ReadAllPackets(AVFormatContext *AContext, TOnPacket AOnPacket) {
  TPacketPtr Packet(av_packet_alloc());
  for (;;) {
    const int Ret = av_read_frame(AContext, Packet.get());
    if (Ret < 0)
      return Ret;
    AOnPacket(*Packet);
    av_packet_unref(Packet.get());
  }
}

// 1 s of a 1 kHz tone, 44.1 kHz stereo s16, without any header: 43 whole
// blocks of 4096 bytes and a last one of 272.
inline std::string SinePcmFixture() {
  return MakeFixture("ad_sine1k.s16",
                     {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=1",
                      "-ac", "2", "-f", "s16le"});
}

// Hands out a PCM buffer in blocks of at most ABlock bytes, then the end of
// file; records the information record of every call.
struct TPcmSource {
  std::string Data;
  size_t Offset = 0;
  int Block = 0; // 0: FrameSize
  std::vector<TInputWaveInfo> Calls;

  int Read(void *AData, PInputWaveInfo AInfo) {
    Calls.push_back(*AInfo);
    if (Offset >= Data.size())
      return AVERROR_EOF;
    const size_t Want = static_cast<size_t>(Block > 0 ? Block : AInfo->FrameSize);
    const size_t N = std::min(Want, Data.size() - Offset);
    std::memcpy(AData, Data.data() + Offset, N);
    Offset += N;
    return static_cast<int>(N);
  }
  TReadWaveDataEvent Handler() {
    return [this](TObject *, void *AData, PInputWaveInfo AInfo) { return Read(AData, AInfo); };
  }
};


// The frequency with the most energy in 0.1 s of the first channel of
// interleaved s16 samples, taken from the middle, in steps of 10 Hz from
// 20 Hz to half the rate (a Goertzel filter per step).
inline double DominantFrequency(const std::string &AS16, int AChannels, int ARate) {
  const auto *Samples = reinterpret_cast<const int16_t *>(AS16.data());
  const size_t Frames = AS16.size() / sizeof(int16_t) / size_t(AChannels);
  const size_t Window = size_t(ARate) / 10;
  if (Frames < Window)
    return 0;
  const size_t First = (Frames - Window) / 2;
  double Best = 0, BestPower = -1;
  for (double F = 20; F <= ARate / 2.0; F += 10) {
    const double Coefficient = 2 * std::cos(2 * M_PI * F / ARate);
    double S1 = 0, S2 = 0;
    for (size_t I = First; I < First + Window; ++I) {
      const double S0 = Samples[I * size_t(AChannels)] + Coefficient * S1 - S2;
      S2 = S1;
      S1 = S0;
    }
    const double Power = S1 * S1 + S2 * S2 - Coefficient * S1 * S2;
    if (Power > BestPower) {
      BestPower = Power;
      Best = F;
    }
  }
  return Best;
}

class TAdapterEngine : public TCustomFFmpeg {};

// An engine with one adapter input and one output, not yet started. The
// input's index is -1 (and LastErrMsg tells why) when it did not open.
inline std::unique_ptr<TAdapterEngine> MakeEngine(const std::string &AInputOptions,
                                                  const std::string &AIdentity,
                                                  const std::string &AOutputOptions,
                                                  const std::string &AOutput,
                                                  int *AInputIndex = nullptr) {
  auto Engine = std::make_unique<TAdapterEngine>();
  TPerFileOptions o;
  Engine->InitPerFileOptions(o);
  int In = -1;
  try {
    In = Engine->OpenInputFile(o, AInputOptions, "", AIdentity);
  } catch (const std::exception &) {
    In = -1;
  }
  Engine->FreePerFileOptions(o);
  if (AInputIndex)
    *AInputIndex = In;
  if (In < 0 || AOutput.empty())
    return Engine;
  Engine->InitPerFileOptions(o);
  const int Out = Engine->OpenOutputFile(o, AOutputOptions, "", AOutput);
  Engine->FreePerFileOptions(o);
  EXPECT_GE(Out, 0) << Engine->LastErrMsg();
  return Engine;
}

// Decodes a file's first stream of AType ("a" or "v") to raw bytes with the
// ffmpeg tool, in the given output options ("-f s16le", "-f rawvideo
// -pix_fmt bgr24").
inline std::string DecodeToRaw(const std::string &APath, const std::string &AType,
                               const std::vector<std::string> &AFormat) {
  std::vector<std::string> Args = {"ffmpeg", "-v", "error", "-i", APath, "-map", "0:" + AType};
  Args.insert(Args.end(), AFormat.begin(), AFormat.end());
  Args.push_back("-");
  const TProcessResult R = RunProcess(Args);
  EXPECT_EQ(R.ExitCode, 0) << R.Errors;
  return R.Output;
}

// A value of ffprobe's "default=nw=1:nk=1" output for one entry.
inline std::string ProbeEntry(const std::string &APath, const std::string &AEntries,
                              const std::string &AStream = "") {
  std::vector<std::string> Args = {"ffprobe", "-v", "error"};
  if (!AStream.empty())
    Args.insert(Args.end(), {"-select_streams", AStream});
  Args.insert(Args.end(),
              {"-count_packets", "-show_entries", AEntries, "-of", "default=nw=1:nk=1", APath});
  std::string Out = RunProcess(Args).Output;
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r'))
    Out.pop_back();
  return Out;
}

// An input that must not open: the engine's code, the demuxer's message
// logged once at error level, no input file kept.
struct TRefusedInput {
  std::string Options; // after "-f <format> "
  std::string Name;
  int Code;
  std::string Message;
};

inline void ExpectRefused(TLogRecorder &ALog, const std::string &AFormat,
                          const std::vector<TRefusedInput> &ACases) {
  for (const TRefusedInput &C : ACases) {
    SCOPED_TRACE(C.Options + " " + C.Name);
    const int Before = ALog.Count(C.Message, llError);
    int In = 0;
    auto Engine = MakeEngine("-f " + AFormat + " " + C.Options, C.Name, "", "", &In);
    EXPECT_EQ(In, C.Code);
    EXPECT_EQ(ALog.Count(C.Message, llError) - Before, 1);
    EXPECT_EQ(Engine->Fnb_input_files(), 0);
  }
}

// Reads ACount packets in a new thread, keeping each av_read_frame result.
inline std::thread ReadInThread(AVFormatContext *AContext, int ACount, std::vector<int> &AResults) {
  return std::thread([AContext, ACount, &AResults] {
    TPacketPtr Packet(av_packet_alloc());
    for (int I = 0; I < ACount; ++I) {
      AResults.push_back(av_read_frame(AContext, Packet.get()));
      av_packet_unref(Packet.get());
    }
  });
}

} // namespace ostrelix::test
