// Media information tool on the decoder component: prints what the decoder
// knows of a file, and optionally writes its audio as raw PCM or one of its
// pictures as a .bmp file.
//
//   ffinfo FILE [-f FORMAT]
//   ffinfo FILE -pcm OUT [-ar RATE] [-ac CHANNELS]
//   ffinfo FILE -frame MICROSECONDS -bmp OUT
//
// Runs in one thread; the exit code is 0 on success and 1 on any error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/FFDecode.h"
#include "foundation/MyUtils.h"
#include "platform/Graphics.h"

namespace ostrelix {
namespace {

struct TArguments {
  std::string FileName;
  std::string FormatName;
  std::string PcmFile;
  std::string BmpFile;
  int64_t FrameTime = -1;
  int SampleRate = 44100;
  int Channels = 2;
};

void PrintUsage() {
  std::fprintf(stderr, "usage: ffinfo FILE [-f FORMAT] [-pcm OUT [-ar RATE] [-ac CHANNELS]]\n"
                       "                    [-frame MICROSECONDS -bmp OUT]\n");
}

bool ParseNumber(const std::string &AText, int64_t AMin, int64_t &AValue) {
  if (AText.empty())
    return false;
  char *End = nullptr;
  errno = 0;
  const long long Value = std::strtoll(AText.c_str(), &End, 10);
  if (errno != 0 || *End != '\0' || Value < AMin || Value > INT32_MAX * 1000000LL)
    return false;
  AValue = Value;
  return true;
}

// Fills AArgs; on a mistake prints what is wrong and returns false.
bool ParseArguments(int argc, char **argv, TArguments &AArgs) {
  for (int I = 1; I < argc; ++I) {
    const std::string Word = argv[I];
    auto Value = [&](std::string &AOut) {
      if (I + 1 >= argc) {
        std::fprintf(stderr, "ffinfo: missing value for %s\n", Word.c_str());
        return false;
      }
      AOut = argv[++I];
      return true;
    };
    std::string Text;
    int64_t Number = 0;
    if (Word == "-f") {
      if (!Value(AArgs.FormatName))
        return false;
    } else if (Word == "-pcm") {
      if (!Value(AArgs.PcmFile))
        return false;
    } else if (Word == "-bmp") {
      if (!Value(AArgs.BmpFile))
        return false;
    } else if (Word == "-frame" || Word == "-ar" || Word == "-ac") {
      if (!Value(Text))
        return false;
      const int64_t Min = Word == "-frame" ? 0 : 1;
      if (!ParseNumber(Text, Min, Number) || (Word != "-frame" && Number > 1000000)) {
        std::fprintf(stderr, "ffinfo: invalid value \"%s\" for %s\n", Text.c_str(), Word.c_str());
        return false;
      }
      if (Word == "-frame")
        AArgs.FrameTime = Number;
      else if (Word == "-ar")
        AArgs.SampleRate = static_cast<int>(Number);
      else
        AArgs.Channels = static_cast<int>(Number);
    } else if (!Word.empty() && Word[0] == '-') {
      std::fprintf(stderr, "ffinfo: unknown option %s\n", Word.c_str());
      return false;
    } else if (AArgs.FileName.empty()) {
      AArgs.FileName = Word;
    } else {
      std::fprintf(stderr, "ffinfo: more than one input file given\n");
      return false;
    }
  }
  if (AArgs.FileName.empty()) {
    PrintUsage();
    return false;
  }
  if ((AArgs.FrameTime >= 0) != !AArgs.BmpFile.empty()) {
    std::fprintf(stderr, "ffinfo: -frame and -bmp go together\n");
    return false;
  }
  return true;
}

void PutLE(std::vector<uint8_t> &AOut, uint32_t AValue, int ABytes) {
  for (int I = 0; I < ABytes; ++I)
    AOut.push_back(static_cast<uint8_t>(AValue >> (8 * I)));
}

// The bitmap's memory already is a bottom-up device-independent bitmap:
// headers, the palette for 8 bits, then the pixel block as it stands.
bool WriteBmpFile(const std::string &APath, const TBitmap &ABitmap) {
  const int Bits = ABitmap.BitsPerPixel();
  const uint32_t PaletteBytes = Bits == 8 ? 256 * 4 : 0;
  const uint32_t ImageBytes = static_cast<uint32_t>(ABitmap.ImageSize());
  const uint32_t Offset = 14 + 40 + PaletteBytes;
  std::vector<uint8_t> Data;
  Data.push_back('B');
  Data.push_back('M');
  PutLE(Data, Offset + ImageBytes, 4);
  PutLE(Data, 0, 4);
  PutLE(Data, Offset, 4);
  PutLE(Data, 40, 4);
  PutLE(Data, static_cast<uint32_t>(ABitmap.Width()), 4);
  PutLE(Data, static_cast<uint32_t>(ABitmap.Height()), 4);
  PutLE(Data, 1, 2);
  PutLE(Data, static_cast<uint32_t>(Bits), 2);
  // 16-bit pictures are 5-6-5 or 5-5-5 and need bit fields; the tool only
  // writes 8, 24 and 32 bits, which are plain RGB.
  PutLE(Data, 0, 4);
  PutLE(Data, ImageBytes, 4);
  PutLE(Data, 2835, 4);
  PutLE(Data, 2835, 4);
  PutLE(Data, Bits == 8 ? 256 : 0, 4);
  PutLE(Data, 0, 4);
  if (Bits == 8)
    for (const TRGBQuad &Q : ABitmap.Palette()) {
      Data.push_back(Q.rgbBlue);
      Data.push_back(Q.rgbGreen);
      Data.push_back(Q.rgbRed);
      Data.push_back(0);
    }
  if (const uint8_t *Pixels = ABitmap.Bits())
    Data.insert(Data.end(), Pixels, Pixels + ImageBytes);

  FILE *F = std::fopen(APath.c_str(), "wb");
  if (!F)
    return false;
  const bool Ok = std::fwrite(Data.data(), 1, Data.size(), F) == Data.size();
  return std::fclose(F) == 0 && Ok;
}

int WritePcm(TFFDecoder &ADecoder, const TArguments &AArgs) {
  ADecoder.SetDesireAudioSampleRate(AArgs.SampleRate);
  ADecoder.SetDesireAudioChannels(AArgs.Channels);
  // The decoder refuses layouts its resampler cannot produce.
  if (ADecoder.DesireAudioSampleRate() != AArgs.SampleRate ||
      ADecoder.DesireAudioChannels() != AArgs.Channels) {
    std::fprintf(stderr, "ffinfo: %s\n", ADecoder.LastErrMsg().c_str());
    return 1;
  }
  FILE *F = std::fopen(AArgs.PcmFile.c_str(), "wb");
  if (!F) {
    std::fprintf(stderr, "ffinfo: %s: %s\n", AArgs.PcmFile.c_str(), std::strerror(errno));
    return 1;
  }
  // The decoder hands out about one codec frame per call (a few KB): a large
  // file buffer turns those into few writes. It outlives fclose below.
  std::vector<char> FileBuffer(256 * 1024);
  std::setvbuf(F, FileBuffer.data(), _IOFBF, FileBuffer.size());
  std::vector<uint8_t> Buffer(64 * 1024);
  bool Ok = true;
  for (;;) {
    const int32_t Count = ADecoder.ReadAudio(Buffer.data(), static_cast<int32_t>(Buffer.size()));
    if (Count < 0)
      break;
    if (std::fwrite(Buffer.data(), 1, static_cast<size_t>(Count), F) !=
        static_cast<size_t>(Count)) {
      std::fprintf(stderr, "ffinfo: %s: write error\n", AArgs.PcmFile.c_str());
      Ok = false;
      break;
    }
  }
  if (std::fclose(F) != 0)
    Ok = false;
  // ReadAudio answers -1 both at the end and on a failure; only the end of
  // the stream counts as done.
  if (Ok && !ADecoder.Eof()) {
    std::fprintf(stderr, "ffinfo: %s\n", ADecoder.LastErrMsg().c_str());
    Ok = false;
  }
  return Ok ? 0 : 1;
}

int WriteFrame(TFFDecoder &ADecoder, const TArguments &AArgs) {
  if (!ADecoder.DecodeAt(AArgs.FrameTime)) {
    std::fprintf(stderr, "ffinfo: %s\n", ADecoder.LastErrMsg().c_str());
    return 1;
  }
  ADecoder.SetBitmapBitsPixel(24);
  TBitmap Bitmap;
  if (!ADecoder.CopyToBitmap(Bitmap)) {
    std::fprintf(stderr, "ffinfo: %s\n", ADecoder.LastErrMsg().c_str());
    return 1;
  }
  if (!WriteBmpFile(AArgs.BmpFile, Bitmap)) {
    std::fprintf(stderr, "ffinfo: %s: cannot write the bitmap\n", AArgs.BmpFile.c_str());
    return 1;
  }
  return 0;
}

int Run(int argc, char **argv) {
  TArguments Args;
  if (!ParseArguments(argc, argv, Args))
    return 1;
  TFFDecoder Decoder;
  if (!Decoder.LoadAVLib(ProgramFolder() + "LibAV")) {
    std::fprintf(stderr, "ffinfo: %s\n", Decoder.LastErrMsg().c_str());
    return 1;
  }
  if (!Decoder.LoadFile(Args.FileName, Args.FormatName)) {
    std::fprintf(stderr, "ffinfo: %s\n", Decoder.LastErrMsg().c_str());
    return 1;
  }
  int Result = 0;
  if (!Args.PcmFile.empty())
    Result = WritePcm(Decoder, Args);
  else if (!Args.BmpFile.empty())
    Result = WriteFrame(Decoder, Args);
  else
    std::printf("%s\n", Decoder.GetFileInfoText().c_str());
  Decoder.CloseFile();
  return Result;
}

} // namespace
} // namespace ostrelix

int main(int argc, char **argv) {
  try {
    return ostrelix::Run(argc, argv);
  } catch (const std::exception &E) {
    std::fprintf(stderr, "ffinfo: %s\n", E.what());
    return 1;
  }
}
