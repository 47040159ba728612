// Binding filter graphs while outputs are opened: the simple graph of each
// encoded stream with what its encoder accepts, complex graphs whose labelled
// and unlabelled pads take input streams and become output streams, and the
// errors of every binding that cannot be made.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix::test {
namespace {

// Nothing is added or overridden here, so the bindings checked below are the work of TCustomFFmpeg
// itself.
class TBindingEngine : public TCustomFFmpeg {};

class FilterBindingTest : public ::testing::Test {
protected:
  // Runs once per suite, before its first SetUp, so the libraries are loaded before an engine is
  // created. BindingFailureTest inherits it and calls it again for its own suite.
  static void SetUpTestSuite() { LoadEngineLibraries(); }
  // A new engine for each test makes the file, stream and graph indexes start from 0 again.
  void SetUp() override {
    Engine = std::make_unique<TBindingEngine>();
    Folder = MakeTempFolder("binding");
  }

  void OpenInput(const std::string &APath) {
    TPerFileOptions o;
    Engine->InitPerFileOptions(o);
    const int Ret = Engine->OpenInputFile(o, "", "", APath);
    // The options are freed before the check because a failing ASSERT_GE returns at once. It
    // returns from this helper only: the calling test goes on.
    Engine->FreePerFileOptions(o);
    ASSERT_GE(Ret, 0) << Engine->LastErrMsg();
  }
  // The open's result, INT_MIN when it ended with FFmpegException.
  int OpenOutput(const std::string &AOptions, const std::string &AName = "out.mkv") {
    TPerFileOptions o;
    Engine->InitPerFileOptions(o);
    int Ret;
    // Catching the exception here lets FreePerFileOptions run on both paths. INT_MIN passes a
    // check for a negative result but not one for exactly -1.
    try {
      Ret = Engine->OpenOutputFile(o, AOptions, "", Folder + "/" + AName);
    } catch (const FFmpegException &) {
      Ret = INT_MIN;
    }
    Engine->FreePerFileOptions(o);
    return Ret;
  }
  // Indexes count through the streams of all opened files, not within one file, and are not
  // checked here. For a later input file, add its ist_index.
  TInputStream &Input(int AIndex) { return *Engine->Finput_streams[AIndex]; }
  TOutputStream &Output(int AIndex) { return *Engine->Foutput_streams[AIndex]; }
  TFilterGraph &Graph(int AIndex) { return *Engine->Ffiltergraphs[AIndex]; }

  // Declared before Engine, so it is destroyed after it and can still record while the engine is
  // being torn down.
  TLogRecorder Log;
  std::unique_ptr<TBindingEngine> Engine;
  std::string Folder;
};

// Copies a list up to its end marker, which is left out: {0, 5, -1} with AEnd -1 gives {0, 5}. A
// null list gives an empty vector, just as a list holding nothing but the marker does.
template <typename T> std::vector<T> Terminated(const T *AList, T AEnd) {
  std::vector<T> Result;
  for (; AList && *AList != AEnd; ++AList)
    Result.push_back(*AList);
  return Result;
}

// ---- Simple graphs -------------------------------------------------------------------

TEST_F(FilterBindingTest, OpenOutputFile_JoinsEachEncodedStream_ThroughItsOwnSimpleGraph) {
  OpenInput(ShortMp4Fixture());
  ASSERT_EQ(OpenOutput("-c:v mpeg4 -s 160x120 -vf hflip -c:a aac"), 0) << Engine->LastErrMsg();
  ASSERT_EQ(Engine->Fnb_filtergraphs(), 2);
  for (int I = 0; I < 2; ++I) {
    TFilterGraph &G = Graph(I);
    EXPECT_TRUE(TCustomFFmpegOpt::FilterGraphIsSimple(G));
    ASSERT_EQ(G.inputs.size(), 1u);
    ASSERT_EQ(G.outputs.size(), 1u);
    // The link runs both ways: the graph owns its output filter through a smart pointer, and the
    // stream holds a plain pointer to the same object. The input side below is built alike.
    EXPECT_EQ(G.outputs[0]->ost, &Output(I));
    EXPECT_EQ(Output(I).filter, G.outputs[0].get());
    TInputStream &Source = Input(Output(I).source_index);
    EXPECT_EQ(G.inputs[0]->ist, &Source);
    EXPECT_EQ(Source.filters, std::vector<TInputFilter *>{G.inputs[0].get()});
    // decoding_needed is a bit mask. Value 1 stands for decoding for an encoded output; the
    // complex graph test looks at value 2.
    EXPECT_EQ(Source.decoding_needed & 1, 1);
  }
  EXPECT_STREQ(Output(0).avfilter.get(), "hflip");
  // No -af was given, yet encoded audio still passes through a graph, whose text is then the
  // pass-through filter.
  EXPECT_STREQ(Output(1).avfilter.get(), "anull");
  // The video output asks for the size given and what mpeg4 can encode.
  TOutputFilter &Video = *Output(0).filter;
  EXPECT_EQ(Video.width, 160);
  EXPECT_EQ(Video.height, 120);
  // The formats field holds plain ints because it serves pixel and sample formats alike, hence the
  // cast of the encoder's list. Both kinds of list end at -1.
  EXPECT_EQ(Terminated<int>(Video.formats.get(), -1),
            (Terminated<int>(reinterpret_cast<const int *>(Output(0).enc->pix_fmts), -1)));
  TOutputFilter &Audio = *Output(1).filter;
  // FFmpeg's own aac encoder takes planar float and nothing else, so the list has one entry.
  EXPECT_EQ(Terminated<int>(Audio.formats.get(), -1), std::vector<int>{AV_SAMPLE_FMT_FLTP});
  // Lists of sample rates end at 0, not at -1 like the formats.
  EXPECT_EQ(Terminated<int>(Audio.sample_rates.get(), 0),
            Terminated<int>(Output(1).enc->supported_samplerates, 0));
}

TEST_F(FilterBindingTest, OpenOutputFile_PassesForcedAudioSettings_ToTheGraphOutput) {
  OpenInput(AudioOnlyFixture());
  ASSERT_EQ(OpenOutput("-c:a pcm_s16le -ar 22050 -ac 1 -sample_fmt s16", "forced.wav"), 0)
      << Engine->LastErrMsg();
  TOutputFilter &Audio = *Output(0).filter;
  EXPECT_EQ(Audio.format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(Audio.sample_rate, 22050);
  // -ac gives a channel count while the filter output holds a layout, so one channel has to become
  // the mono layout.
  EXPECT_EQ(Audio.channel_layout, static_cast<int64_t>(AV_CH_LAYOUT_MONO));
  // A forced value takes the place of the list of accepted ones: the format and rate are fixed
  // above, so both lists stay null.
  EXPECT_EQ(Audio.formats, nullptr);
  EXPECT_EQ(Audio.sample_rates, nullptr);
}

TEST_F(FilterBindingTest, OpenOutputFile_MakesNoGraph_ForCopiedStreams) {
  OpenInput(ShortMp4Fixture());
  ASSERT_EQ(OpenOutput("-c copy", "copy.mp4"), 0) << Engine->LastErrMsg();
  EXPECT_EQ(Engine->Fnb_filtergraphs(), 0);
  EXPECT_EQ(Output(0).filter, nullptr);
  // Copied packets pass from input to output undecoded, so nothing asks for a decoder.
  EXPECT_EQ(Input(0).decoding_needed, 0);
}

TEST_F(FilterBindingTest, OpenOutputFile_Fails_WhenSimpleGraphHasTwoOutputs) {
  OpenInput(ShortMp4Fixture());
  // Without an argument split has two outputs, while a simple graph joins one decoder to one
  // encoder.
  EXPECT_EQ(OpenOutput("-c:v mpeg4 -vf split"), -1);
  // The failure names its reason.
  EXPECT_EQ(Engine->LastErrMsg(),
            "Error initializing a simple filtergraph between streams 0:0->0:0\r\n"
            "Simple filtergraph \"split\" was expected to have exactly 1 input and 1 output. "
            "However, it had 1 input(s) and >1 output(s). Please adjust, or use a complex "
            "filtergraph (-filter_complex) instead.");
  EXPECT_EQ(Log.Count("Simple filtergraph \"split\" was expected to have exactly 1 input and 1 "
                      "output. However, it had 1 input(s) and >1 output(s). Please adjust, or use "
                      "a complex filtergraph (-filter_complex) instead.",
                      llError),
            1);
  // Nothing of the failed output stays bound to the input.
  EXPECT_EQ(Engine->Fnb_filtergraphs(), 0);
  // The list holds plain pointers to filters that their graph owns, so an entry left here would
  // dangle once the graph is gone.
  EXPECT_TRUE(Input(0).filters.empty());
}

// ---- Complex graphs ------------------------------------------------------------------

TEST_F(FilterBindingTest, OpenOutputFile_BindsLabelledInputsAndOutputs_OfComplexGraph) {
  OpenInput(MultiStreamMkvFixture());
  OpenInput(ShortMp4Fixture());
  // ist_index is the place of the second file's first stream in the engine's list. That stream is
  // the video, and the audio follows at +1.
  const int SecondVideo = Engine->Finput_files[1]->ist_index;
  ASSERT_EQ(OpenOutput("-filter_complex [0:v][1:v]hstack[wide] -map [wide] -map 1:a -c:v mpeg4"), 0)
      << Engine->LastErrMsg();
  ASSERT_EQ(Engine->Fnb_filtergraphs(), 2); // the complex one, then audio's simple one
  TFilterGraph &G = Graph(0);
  EXPECT_FALSE(TCustomFFmpegOpt::FilterGraphIsSimple(G));
  ASSERT_EQ(G.inputs.size(), 2u);
  EXPECT_EQ(G.inputs[0]->ist, &Input(TMkvStreams::SmallVideo));
  EXPECT_EQ(G.inputs[1]->ist, &Input(SecondVideo));
  for (auto &In : G.inputs) {
    EXPECT_EQ(In->type_, AVMEDIA_TYPE_VIDEO);
    // A stream still marked for discarding would have its packets dropped before they reached the
    // graph.
    EXPECT_EQ(In->ist->discard, 0);
    EXPECT_EQ(In->ist->decoding_needed & 2, 2);
  }
  // hstack has two input pads: a link names its pad.
  EXPECT_NE(std::string(G.inputs[0]->name.get()).find("hstack"), std::string::npos);
  EXPECT_NE(std::string(G.inputs[0]->name.get()).find(":input0"), std::string::npos);
  EXPECT_NE(std::string(G.inputs[1]->name.get()).find(":input1"), std::string::npos);
  ASSERT_EQ(G.outputs.size(), 1u);
  // With a single output pad there is nothing to tell apart, so the name has no ":pad" part.
  EXPECT_EQ(std::string(G.outputs[0]->name.get()).find(':'), std::string::npos);
  EXPECT_EQ(G.outputs[0]->out_tmp, nullptr);
  EXPECT_EQ(G.outputs[0]->ost, &Output(0));
  // The picture is made from two inputs, so there is no one source stream to name.
  EXPECT_EQ(Output(0).source_index, -1);
  EXPECT_EQ(Output(0).filter, G.outputs[0].get());
  // A graph output learns what its encoder accepts like a simple one.
  EXPECT_EQ(Terminated<int>(G.outputs[0]->formats.get(), -1),
            (Terminated<int>(reinterpret_cast<const int *>(Output(0).enc->pix_fmts), -1)));
  EXPECT_EQ(Output(1).source_index, SecondVideo + 1);
}

TEST_F(FilterBindingTest, OpenOutputFile_BindsUnlabelledPads_ToFirstFreeStreamAndFirstOutput) {
  OpenInput(MultiStreamMkvFixture());
  ASSERT_EQ(OpenOutput("-filter_complex hflip -c:v mpeg4"), 0) << Engine->LastErrMsg();
  TFilterGraph &G = Graph(0);
  ASSERT_EQ(G.inputs.size(), 1u);
  // An unlabelled input pad takes the first stream of its media type that is still unused.
  EXPECT_EQ(G.inputs[0]->ist, &Input(TMkvStreams::SmallVideo));
  // The graph's video replaces the automatic choice of a video stream.
  ASSERT_GE(Engine->Fnb_output_streams(), 1);
  EXPECT_EQ(Output(0).filter, G.outputs[0].get());
  for (int I = 1; I < Engine->Fnb_output_streams(); ++I)
    EXPECT_NE(Output(I).st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
}

TEST_F(FilterBindingTest, OpenOutputFile_KeepsLabelledOutput_ForTheOutputThatMapsIt) {
  OpenInput(ShortMp4Fixture());
  ASSERT_EQ(OpenOutput("-filter_complex [0:v]split[a][b] -map [a] -c:v mpeg4", "first.mkv"), 0)
      << Engine->LastErrMsg();
  // [b] was left unbound by the first file and is still open in the engine's graph. The result is
  // the new output file's index, so the second open gives 1.
  ASSERT_EQ(OpenOutput("-map [b] -c:v mpeg4", "second.mkv"), 1) << Engine->LastErrMsg();
  TFilterGraph &G = Graph(0);
  ASSERT_EQ(G.outputs.size(), 2u);
  // An explicit -map turns the automatic stream choice off, so neither file gets an audio stream.
  ASSERT_EQ(Engine->Fnb_output_streams(), 2);
  EXPECT_EQ(Output(0).file_index, 0);
  EXPECT_EQ(Output(1).file_index, 1);
  for (int I = 0; I < 2; ++I) {
    ASSERT_NE(Output(I).filter, nullptr);
    EXPECT_EQ(Output(I).filter->graph, &G);
    EXPECT_EQ(Output(I).filter->ost, &Output(I));
  }
  EXPECT_NE(Output(0).filter, Output(1).filter);
  // A label serves one output only.
  EXPECT_EQ(OpenOutput("-map [a]", "third.mkv"), -1);
  EXPECT_EQ(Engine->LastErrMsg(), "Output with label \"a\" does not exist in any defined filter "
                                  "graph, or was already used elsewhere.");
}

struct TBindingFailure {
  const char *Options;
  // Need only occur somewhere in LastErrMsg; what stands around it, such as the filter library's
  // own reason, is not compared.
  const char *Message;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TBindingFailure. Without it a failing case would be shown as raw bytes.
void PrintTo(const TBindingFailure &ACase, std::ostream *AStream) {
  *AStream << ACase.Options;
}

class BindingFailureTest : public FilterBindingTest,
                           public ::testing::WithParamInterface<TBindingFailure> {};

TEST_P(BindingFailureTest, OpenOutputFile_FailsWithMessage_WhenGraphCannotBeBound) {
  // The cases rely on these two files: index 2 does not exist, file 1 has no video for [1:v], and
  // there is one video stream in all.
  OpenInput(ShortMp4Fixture());
  OpenInput(AudioOnlyFixture());
  EXPECT_LT(OpenOutput(GetParam().Options), 0);
  EXPECT_NE(Engine->LastErrMsg().find(GetParam().Message), std::string::npos)
      << Engine->LastErrMsg();
  // Some messages name output stream 0:0, so the failure can come after a stream was made; it must
  // be taken off the lists again.
  EXPECT_EQ(Engine->Fnb_output_files(), 0);
  EXPECT_EQ(Engine->Fnb_output_streams(), 0);
}

// In the last case hflip takes the only video stream, 0:0, which leaves none for the pad of vflip.
INSTANTIATE_TEST_SUITE_P(
    Failures, BindingFailureTest,
    ::testing::Values(
        TBindingFailure{"-filter_complex [2:v]null[out] -map [out]",
                        "Invalid file index 2 in filtergraph description [2:v]null[out]."},
        TBindingFailure{"-filter_complex [1:v]null[out] -map [out]",
                        "Stream specifier \":v\" in filtergraph description [1:v]null[out] "
                        "matches no streams."},
        TBindingFailure{"-filter_complex [0:v]null[out] -map [out] -c:v copy",
                        "Streamcopy requested for output stream 0:0, which is fed from a complex "
                        "filtergraph. Filtering and streamcopy cannot be used together."},
        TBindingFailure{"-filter_complex [0:v]null[out] -map [out] -vf hflip",
                        "Filtergraph \"hflip\" was specified through the -vf/-af/-filter option "
                        "for output stream 0:0, which is fed from a complex filtergraph.\r\n"
                        "-vf/-af/-filter and -filter_complex cannot be used together for the same "
                        "stream."},
        TBindingFailure{"-filter_complex [0:v]nosuchfilter[out] -map [out]",
                        "Error initializing complex filters: "},
        TBindingFailure{"-filter_complex hflip -filter_complex vflip",
                        "Cannot find a matching stream for unlabeled input pad 0 on filter "
                        "Parsed_vflip_0"}));

} // namespace
} // namespace ostrelix::test
