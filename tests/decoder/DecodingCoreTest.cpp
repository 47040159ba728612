// The decoding core on its own: one stream's decoder through its states with
// a held-back packet, and the audio converter's pass-through, resampling,
// end flush and format changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "DecoderFixtures.h"
#include "TestSupport.h"
#include "foundation/FFLoad.h"
#include "utilities/FFUtils.h"

namespace ostrelix {
namespace {

// Gives each test freshly loaded decoder libraries and a single demuxer handle, Input, that starts
// null. The stream tests fill it through OpenInput, while the converter test needs no file and
// feeds itself frames made by Tone.
class DecodingCoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    FFLoader.SetLibraryPath("");
    ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
    test::PinLoadedLibraries();
  }
  // Runs even when an ASSERT ends the test early, so an opened input is still closed. Decoders
  // local to a test body are destroyed before this point, while Input still exists.
  void TearDown() override {
    if (Input)
      avformat_close_input(&Input);
  }
  void OpenInput(const std::string &APath) {
    ASSERT_GE(avformat_open_input(&Input, APath.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(Input, nullptr), 0);
  }
  // A frame of ASamples samples of a 1 kHz tone in AFormat (fltp or s16).
  TFramePtr Tone(int ARate, int AChannels, AVSampleFormat AFormat, int ASamples, int64_t AStart) {
    // Format, sample count and channel layout must be set before av_frame_get_buffer, which sizes
    // the planes from them.
    TFramePtr Frame(av_frame_alloc());
    Frame->sample_rate = ARate;
    Frame->format = AFormat;
    Frame->nb_samples = ASamples;
    av_channel_layout_default(&Frame->ch_layout, AChannels);
    EXPECT_GE(av_frame_get_buffer(Frame.get(), 0), 0);
    for (int C = 0; C < AChannels; ++C)
      for (int I = 0; I < ASamples; ++I) {
        // AStart is the position in the whole tone, so consecutive frames join without a phase
        // jump: at 48000 Hz a period is 48 samples, and a frame starting at 1152 begins exactly 24
        // periods in.
        const double V = 0.5 * std::sin(2 * M_PI * 1000 * double(AStart + I) / ARate);
        // Planar float has one plane per channel. Packed s16 interleaves them in plane 0, so in
        // stereo sample 3 of channel 1 is at index 3 * 2 + 1 = 7.
        if (AFormat == AV_SAMPLE_FMT_FLTP)
          reinterpret_cast<float *>(Frame->extended_data[C])[I] = static_cast<float>(V);
        else
          reinterpret_cast<int16_t *>(Frame->data[0])[I * AChannels + C] =
              static_cast<int16_t>(V * 32767);
      }
    return Frame;
  }
  AVFormatContext *Input = nullptr;
};

TEST_F(DecodingCoreTest, StreamDecoder_GivesEveryPictureThroughItsStates_WhenPacketsAreHeldBack) {
  OpenInput(test::AVFixture());
  const int Video = av_find_best_stream(Input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(Video, 0);
  TStreamDecoder Decoder;
  EXPECT_EQ(Decoder.State(), TStreamDecoder::dsIdle);
  ASSERT_EQ(Decoder.Open(Input, Video, nullptr), 0);
  EXPECT_EQ(Decoder.State(), TStreamDecoder::dsDecoding);
  EXPECT_EQ(Decoder.StreamIndex(), Video);

  TPacketPtr Packet(av_packet_alloc());
  TFramePtr Frame(av_frame_alloc());
  int Pictures = 0, Held = 0;
  int64_t LastTime = INT64_MIN;
  // Drains the decoder until it has no picture ready and returns the final code: 0 when it wants
  // more input, AVERROR_EOF once drained. Strictly rising timestamps rule out repeated or
  // misordered pictures.
  auto TakeAll = [&] {
    int Ret;
    while ((Ret = Decoder.ReceiveFrame(Frame.get())) == 1) {
      EXPECT_GT(Frame->best_effort_timestamp, LastTime);
      LastTime = Frame->best_effort_timestamp;
      ++Pictures;
      av_frame_unref(Frame.get());
    }
    return Ret;
  };
  while (av_read_frame(Input, Packet.get()) >= 0) {
    if (Packet->stream_index == Video) {
      // Output is taken only once the decoder refuses a packet.
      const int Sent = Decoder.SendPacket(Packet.get());
      ASSERT_GE(Sent, 0);
      // A result of 1 means the packet was kept rather than decoded at once. Its data has moved
      // into the decoder, leaving the caller's packet empty, and receiving frames is enough to
      // submit it, with no second SendPacket.
      if (Sent == 1) {
        ++Held;
        EXPECT_TRUE(Decoder.HasHeldPacket());
        EXPECT_EQ(Packet->size, 0);
        EXPECT_EQ(TakeAll(), 0);
        EXPECT_FALSE(Decoder.HasHeldPacket());
      }
    }
    av_packet_unref(Packet.get());
  }
  // Proves that the clip really reached the held-packet branch; otherwise the checks inside it
  // would have passed unseen.
  EXPECT_GT(Held, 0);
  // Pictures still buffered in the decoder come out only after draining starts, so the total of 75
  // includes them.
  Decoder.StartDrain();
  EXPECT_EQ(Decoder.State(), TStreamDecoder::dsDraining);
  EXPECT_EQ(TakeAll(), AVERROR_EOF);
  EXPECT_EQ(Decoder.State(), TStreamDecoder::dsEnded);
  EXPECT_EQ(Pictures, 75);
  // An ended decoder answers end of file, and that refusal is not counted as an error.
  EXPECT_EQ(Decoder.SendPacket(Packet.get()), AVERROR_EOF);
  EXPECT_EQ(Decoder.ErrorCount(), 0);

  // After a seek the decoder takes packets again.
  Decoder.Flush();
  EXPECT_EQ(Decoder.State(), TStreamDecoder::dsDecoding);
  ASSERT_GE(av_seek_frame(Input, Video, 0, AVSEEK_FLAG_BACKWARD), 0);
  Pictures = 0;
  // Timestamps start low again after the seek, so the old maximum would fail the ordering check.
  LastTime = INT64_MIN;
  // Frames are taken after every packet here, so the first picture arrives alone and ends the
  // loop.
  while (Pictures == 0 && av_read_frame(Input, Packet.get()) >= 0) {
    if (Packet->stream_index == Video && Decoder.SendPacket(Packet.get()) >= 0)
      TakeAll();
    av_packet_unref(Packet.get());
  }
  EXPECT_EQ(Pictures, 1);
  Decoder.Close();
  EXPECT_EQ(Decoder.State(), TStreamDecoder::dsIdle);
  EXPECT_EQ(Decoder.Context(), nullptr);
}

TEST_F(DecodingCoreTest, StreamDecoder_ReportsMissingDecoder_WhenCodecIsUnknown) {
  // An attached file is a stream without a decoder.
  const std::string Path = test::MakeFixture(
      "core_attachment.mkv", {"-f", "lavfi", "-i", "sine=duration=1", "-attach", test::WavFixture(),
                              "-metadata:s:t", "mimetype=audio/wav", "-c:a", "pcm_s16le"});
  OpenInput(Path);
  int Attachment = -1;
  for (unsigned I = 0; I < Input->nb_streams; ++I)
    if (Input->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT)
      Attachment = static_cast<int>(I);
  ASSERT_GE(Attachment, 0);
  TStreamDecoder Decoder;
  // A failed Open must leave the decoder closed, not half set up.
  EXPECT_EQ(Decoder.Open(Input, Attachment, nullptr), AVERROR_DECODER_NOT_FOUND);
  EXPECT_FALSE(Decoder.IsOpen());
}

TEST_F(DecodingCoreTest, AudioConverter_PassesThroughOrResamplesAndFlushes_ByInputFormat) {
  TAudioConverter Converter;
  ASSERT_TRUE(Converter.SetOutput(2, 44100, AV_SAMPLE_FMT_S16));
  // Two channels of two bytes each.
  EXPECT_EQ(Converter.BytesPerFrame(), 4);

  // Already in the output format: the frame's own bytes, no resampler.
  TFramePtr Same = Tone(44100, 2, AV_SAMPLE_FMT_S16, 1024, 0);
  const uint8_t *Data = nullptr;
  EXPECT_EQ(Converter.Convert(Same.get(), Data), 1024 * 4);
  EXPECT_EQ(Data, Same->data[0]);
  EXPECT_FALSE(Converter.Resampling());
  // Pass-through buffers nothing, so there is nothing to flush.
  EXPECT_EQ(Converter.Flush(Data), 0);

  // 48 kHz mono float: resampled; what the filter delay keeps comes with
  // the flush, so the total matches the duration.
  int64_t Bytes = 0;
  for (int I = 0; I < 10; ++I) {
    TFramePtr Frame = Tone(48000, 1, AV_SAMPLE_FMT_FLTP, 1152, int64_t(I) * 1152);
    const int Got = Converter.Convert(Frame.get(), Data);
    ASSERT_GE(Got, 0) << Converter.LastErrMsg();
    // Only the first mono frame differs from the input before it; the other nine reuse the same
    // resampler.
    EXPECT_EQ(Converter.ResamplerCreated(), I == 0);
    EXPECT_EQ(Converter.InputChanged(), I == 0);
    Bytes += Got;
  }
  // Still the format before the last change, even after ten frames of the new one.
  EXPECT_EQ(Converter.PreviousInput().SampleRate, 44100);
  // 11520 input samples become 10584 output frames, or 42336 bytes. Less than that must have come
  // out before the flush.
  EXPECT_LT(Bytes, 11520 * 44100 / 48000 * 4);
  const int Flushed = Converter.Flush(Data);
  EXPECT_GT(Flushed, 0);
  EXPECT_EQ((Bytes + Flushed) / 4, std::llround(11520 * 44100.0 / 48000));
  // Flushing also drops the resampler.
  EXPECT_FALSE(Converter.Resampling());

  // A refused output keeps the old one.
  EXPECT_FALSE(Converter.SetOutput(65, 44100, AV_SAMPLE_FMT_S16));
  EXPECT_EQ(Converter.OutputChannels(), 2);
  EXPECT_FALSE(Converter.SetOutput(2, 0, AV_SAMPLE_FMT_S16));
  EXPECT_EQ(Converter.OutputSampleRate(), 44100);
  EXPECT_EQ(Converter.LastErrMsg(),
            "Invalid audio sample rate 0: 1 to 1000000 Hz can be converted.");
}

} // namespace
} // namespace ostrelix
