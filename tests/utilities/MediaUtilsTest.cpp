// Text, file-name, guess and rotation helpers and the own format registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/FFLoad.h"
#include "foundation/MyUtils.h"
#include "logging/FFLog.h"
#include "utilities/FFDeleters.h"
#include "utilities/FFUtils.h"

namespace ostrelix {
namespace {

// Checks the text, file-name, codec, rotation and aspect-ratio helpers and the registry of own
// formats, largely through tables of inputs with expected results. The suite loads the media
// libraries once before its tests run, because many of them allocate real contexts, streams and
// dictionaries. Where a warning is part of the result, a TAVLogCapture is alive around the call
// and its lines are read afterwards. The registry tests use the format descriptors defined further
// down; these have static lifetime because lookups give back their very addresses. Each registry
// test registers what it needs, so none depends on another having run first.
class TMediaUtilsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A failed load leaves the set-up here, so pinning is not attempted.
    ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
    test::PinLoadedLibraries();
  }
};

// Collects what the media libraries log while it exists; the logger's own
// callback is put back afterwards.
class TAVLogCapture {
public:
  // Lines is static and outlives each capture, so it is emptied before the callback goes in;
  // otherwise a case would see the previous case's messages.
  TAVLogCapture() {
    std::lock_guard<std::mutex> Guard(Lock);
    Lines.clear();
    av_log_set_callback(&Callback);
  }
  ~TAVLogCapture() { GetLogger()->InstallAVLogCallback(); }
  // Returns a copy and leaves the list as it is, so a second call gives the earlier lines again
  // plus the new ones.
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard<std::mutex> Guard(Lock);
    return Lines;
  }

private:
  // The library takes a plain function pointer without user data, so this is static and stores
  // into static members. That allows one capture at a time: a second would empty the first one's
  // list. Messages of every level are kept, and text beyond 1023 bytes is cut by vsnprintf.
  static void Callback(void *, int ALevel, const char *AFormat, va_list AArgs) {
    char Buf[1024];
    std::vsnprintf(Buf, sizeof(Buf), AFormat, AArgs);
    std::lock_guard<std::mutex> Guard(Lock);
    Lines.emplace_back(ALevel, Buf);
  }
  // Guards Lines, since the libraries may log from threads of their own.
  static inline std::mutex Lock;
  static inline std::vector<std::pair<int, std::string>> Lines;
};

constexpr AVRational Microseconds{1, 1000000};
// One tick is 1/90000 s, so the 135000 ticks used below are 1.5 s.
constexpr AVRational Tb90k{1, 90000};

TEST_F(TMediaUtilsTest, TextHelpers_GiveDocumentedTexts_ForEdgeValues) {
  struct Case {
    std::string Got;
    const char *Expected;
  };
  // The helpers run while this array is built; the loop only compares. 3725500000 microseconds are
  // 3600 + 120 + 5.5 seconds, hence 01:02:05.500. Sizes change unit only above a boundary: 1024
  // stays in Byte and 1025 becomes 1.00 KB. GB is the last unit, so 5 << 40 gives 5120.00 GB. A
  // rate is shortened to "k" for whole thousands, as 90000 is and 12800 is not.
  const Case Cases[] = {
      {TimeText(3725500000), "01:02:05.500"},
      {TimeText(AV_NOPTS_VALUE), "N/A"},
      {TimeText(0), "00:00:00.000"},
      {TimeText(999), "00:00:00.000"}, // whole milliseconds
      {TimeText(360000000000LL), "100:00:00.000"}, // hours are not wrapped at 24
      {TimeText(-1500000), "-00:00:01.500"},
      {TimeBaseTimeText(135000, Tb90k), "00:00:01.500"},
      {TimeBaseTimeText(AV_NOPTS_VALUE, Tb90k), "N/A"},
      {TimeBaseTimeText(2000, Microseconds), "00:00:00.002"},
      {StartTimeText(-1500000, Microseconds), "-1.500000"},
      {StartTimeText(AV_NOPTS_VALUE, Microseconds), ""},
      {StartTimeText(0, Microseconds), "0.000000"},
      {StartTimeText(135000, Tb90k), "1.500000"},
      {StartTimeText(-1, Microseconds), "-0.000001"},
      {RateText(29.97, "fps"), "29.97 fps"},
      {RateText(30000.0 / 1001, "fps"), "29.97 fps"},
      {RateText(25, "fps"), "25 fps"},
      {RateText(90000, "tbn"), "90k tbn"},
      {RateText(1000, "tbn"), "1k tbn"},
      {RateText(12800, "tbn"), "12800 tbn"},
      {RateText(0.001, "fps"), "0.0010 fps"},
      {SizeText(0), "0 Byte"},
      {SizeText(1024), "1024 Byte"},
      {SizeText(1025), "1.00 KB"},
      {SizeText(1048576), "1024.00 KB"},
      {SizeText(1048577), "1.00 MB"},
      {SizeText(1073741824), "1024.00 MB"},
      {SizeText(1073741825), "1.00 GB"},
      {SizeText(5LL << 40), "5120.00 GB"},
      {MediaTypeText(AVMEDIA_TYPE_VIDEO), "Video"},
      {MediaTypeText(AVMEDIA_TYPE_ATTACHMENT), "Attachment"},
      {MediaTypeText(AVMEDIA_TYPE_UNKNOWN), "Unknown"},
      {PictureTypeText(AV_PICTURE_TYPE_B), "Bi-dir predicted"},
      {PictureTypeText(AV_PICTURE_TYPE_BI), "BI type"},
      {PictureTypeText(AV_PICTURE_TYPE_NONE), "Unknown"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(C.Got, C.Expected);
}

TEST_F(TMediaUtilsTest, UtcOffsetText_FollowsTimeZone_WhenTZIsSet) {
  const char *Saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; after this, Saved serves only
  // to tell whether the variable existed.
  const std::string SavedTZ = Saved ? Saved : "";
  struct Case {
    const char *TZ; // POSIX form: the sign is west-positive
    const char *Text;
    double EpochDays; // UnixTimeToLocal(0)
  };
  // UTC gives 25569 days for Unix time 0, and a zone shifts that by its share of a day: XST-8 lies
  // east, so 8/24 is added, about 25569.333.
  const Case Cases[] = {
      {"UTC0", "UTC", 25569.0},
      {"XST-8", "UTC+08:00", 25569.0 + 8.0 / 24},
      {"EST5", "UTC-05:00", 25569.0 - 5.0 / 24},
      {"IST-5:30", "UTC+05:30", 25569.0 + 5.5 / 24},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.TZ);
    setenv("TZ", C.TZ, 1);
    // Makes the C library read TZ again; without it the previous zone could stay in force.
    tzset();
    EXPECT_EQ(UtcOffsetText(), C.Text);
    // The tolerance of 1e-9 days is just under 0.1 ms.
    EXPECT_NEAR(UnixTimeToLocal(0), C.EpochDays, 1e-9);
  }
  // TZ belongs to the whole process, so later tests would inherit the last zone. A variable that
  // was absent is removed, not set to an empty text, as the two states differ.
  if (Saved)
    setenv("TZ", SavedTZ.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(TMediaUtilsTest, FileNameHelpers_RecogniseImageNames_ByExtensionOnly) {
  struct Case {
    const char *Name;
    bool Image;
  };
  // Only the part after the last dot of the last path component counts, in any letter case:
  // "dir.png/file" has no extension, and "archive.png.zip" is judged by "zip".
  const Case Cases[] = {
      {"holiday.JPG", true},       {"frame%05d.png", true},  {"scan.Tiff", true},
      {"clip.mpg4-img", true},     {"x.xwd", true},          {"movie.mp4", false},
      {"noextension", false},      {"dir.png/file", false},  {"archive.png.zip", false},
      {"", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(IsImageSequenceName(C.Name) != 0, C.Image) << C.Name;
  EXPECT_EQ(IsImageSequenceName(nullptr), 0);

  // Both kinds of name reach the libraries as UTF-8 here.
  EXPECT_EQ(FileNameToMedia("/tmp/Bücher/Bild.JPG"), "/tmp/Bücher/Bild.JPG");
  EXPECT_EQ(FileNameToMedia("/tmp/Bücher/Film.mp4"), "/tmp/Bücher/Film.mp4");
  EXPECT_EQ(FileNameFromMedia("/tmp/Bücher/Film.mp4"), "/tmp/Bücher/Film.mp4");
  // An overlong name is cut, not refused: 3000 bytes go in and 2047 come out.
  EXPECT_EQ(FileNameToMedia(std::string(3000, 'a')).size(), 2047u);
}

TEST_F(TMediaUtilsTest, CodecNameText_UsesDescriptorOrLogsWarning_ByCodecKnowledge) {
  TAVLogCapture Capture;
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_NONE, false, true), "none");
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_H264, false, false), "h264");
  EXPECT_EQ(CodecNameText(AV_CODEC_ID_MP3, true, true), "mp3(MP3 (MPEG audio layer 3))");
  // No codec is attached, so the name has to come from the codec_id set by hand.
  TCodecContextPtr Ctx(avcodec_alloc_context3(nullptr));
  Ctx->codec_id = AV_CODEC_ID_PCM_S16LE;
  EXPECT_EQ(CodecNameText(Ctx.get(), false, false), "pcm_s16le");
  EXPECT_TRUE(Capture.Take().empty()); // a known codec logs nothing

  EXPECT_EQ(CodecNameText(static_cast<AVCodecID>(0x7ffff0), false, true), "unknown_codec");
  const auto Lines = Capture.Take();
  // Fatal, because the next checks index the first line.
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0].first, AV_LOG_WARNING);
  EXPECT_EQ(Lines[0].second, "Codec 0x7ffff0 is not in the full list.\n");
}

TEST_F(TMediaUtilsTest, StreamRotation_Gives90_ForMinus90DegreeDisplayMatrix) {
  const std::string Plain = test::MakeFixture(
      "rot_plain.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "5", "-c:v", "mpeg4"});
  // The mp4 muxer turns "rotate" into a display matrix; 270 clockwise is a
  // matrix of -90 degrees.
  const std::string Rotated = test::MakeFixture(
      "rot_minus90.mp4", {"-i", Plain, "-c", "copy", "-metadata:s:v:0", "rotate=270"});
  // Proves the fixture first: without the matrix in the file, a rotation of 0 would look like a
  // fault in StreamRotation.
  ASSERT_NE(test::ProbeJson(Rotated, {"-show_streams"}).find("\"rotation\": -90"),
            std::string::npos);

  struct Case {
    std::string Path;
    double Rotation;
  };
  for (const Case &C : {Case{Plain, 0}, Case{Rotated, 90}}) {
    SCOPED_TRACE(C.Path);
    AVFormatContext *Raw = nullptr;
    ASSERT_EQ(avformat_open_input(&Raw, C.Path.c_str(), nullptr, nullptr), 0);
    // Ownership is taken only after a successful open; on failure avformat_open_input has already
    // freed the context.
    TFormatInputPtr Input(Raw);
    ASSERT_GE(avformat_find_stream_info(Input.get(), nullptr), 0);
    EXPECT_DOUBLE_EQ(StreamRotation(Input->streams[0]), C.Rotation);
    // The frame-rate guess of a plain 25 fps stream.
    const AVRational Rate = GuessFrameRate(Input.get(), Input->streams[0]);
    EXPECT_EQ(Rate.num, 25);
    EXPECT_EQ(Rate.den, 1);
  }
}

TEST_F(TMediaUtilsTest, StreamRotation_NormalisesAndWarns_ForMatrixAngles) {
  struct Case {
    double MatrixRotation; // av_display_rotation_get of the matrix (counter-clockwise)
    double Rotation;
    bool Warns;
  };
  // The expected value is the matrix angle negated and brought into 0 to 360: 90 becomes -90 and
  // then 270, while 180 and -180 both give 180. An angle 1.5 degrees off a quarter turn passes
  // silently; 45 draws the warning.
  const Case Cases[] = {
      {-90, 90, false}, {90, 270, false}, {180, 180, false},
      {-180, 180, false}, {0, 0, false}, {-91.5, 91.5, false}, {45, 315, true},
  };
  TFormatContextPtr Format(avformat_alloc_context());
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.MatrixRotation);
    // A fresh stream for each case, so no matrix is left over from the one before; the context
    // owns them all.
    AVStream *St = avformat_new_stream(Format.get(), nullptr);
    ASSERT_NE(St, nullptr);
    // Nine 32-bit values form the 3x3 display matrix; the stream owns the memory.
    auto *Matrix = reinterpret_cast<int32_t *>(
        av_stream_new_side_data(St, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    ASSERT_NE(Matrix, nullptr);
    av_display_rotation_set(Matrix, -C.MatrixRotation); // takes the clockwise angle
    // Created per case, so a warning counts only for the angle that caused it.
    TAVLogCapture Capture;
    // The matrix holds fixed-point numbers, so the angle does not come back exactly.
    EXPECT_NEAR(StreamRotation(St), C.Rotation, 1e-3);
    const auto Lines = Capture.Take();
    EXPECT_EQ(!Lines.empty(), C.Warns);
    if (!Lines.empty()) {
      EXPECT_EQ(Lines[0].first, AV_LOG_WARNING);
      // rfind from position 0 is a prefix test; the rest of the message is left open.
      EXPECT_EQ(Lines[0].second.rfind("Odd rotation angle.", 0), 0u);
    }
  }
}

TEST_F(TMediaUtilsTest, GuessSampleAspectRatio_PrefersValidStreamRatio_OverFrameRatio) {
  struct Case {
    AVRational Stream, Frame, Params;
    bool WithFrame;
    AVRational Expected;
  };
  // The 9:9 parameters are a marker: used by mistake, they would reduce to 1:1, which no row
  // expects. Without a frame the parameters do count, and 16:12 reduces to 4:3. A ratio of 0:0
  // comes back as 0:1.
  const Case Cases[] = {
      {{0, 1}, {4, 3}, {9, 9}, true, {4, 3}},
      {{2, 4}, {4, 3}, {9, 9}, true, {1, 2}},  // reduced
      {{-1, 2}, {4, 3}, {9, 9}, true, {4, 3}}, // invalid stream ratio counts as 0
      {{0, 1}, {0, 0}, {9, 9}, true, {0, 1}},
      {{0, 1}, {4, 3}, {16, 12}, false, {4, 3}}, // stream parameters without a frame
  };
  TFormatContextPtr Format(avformat_alloc_context());
  AVStream *St = avformat_new_stream(Format.get(), nullptr);
  TFramePtr Frame(av_frame_alloc());
  for (const Case &C : Cases) {
    St->sample_aspect_ratio = C.Stream;
    St->codecpar->sample_aspect_ratio = C.Params;
    Frame->sample_aspect_ratio = C.Frame;
    const AVRational R =
        GuessSampleAspectRatio(Format.get(), St, C.WithFrame ? Frame.get() : nullptr);
    EXPECT_EQ(R.num, C.Expected.num);
    EXPECT_EQ(R.den, C.Expected.den);
  }
}

TEST_F(TMediaUtilsTest, DictValueAndMakeTag_GiveEntryOrDefault) {
  AVDictionary *Raw = nullptr;
  av_dict_set(&Raw, "title", "Clip", 0);
  TDictionaryPtr Dict(Raw);
  EXPECT_EQ(DictValue(Dict.get(), "title", "x"), "Clip");
  EXPECT_EQ(DictValue(Dict.get(), "artist", "none"), "none");
  EXPECT_EQ(DictValue(nullptr, "title", "d"), "d");
  // The first character lands in the lowest byte, so this tag is 0x46464952.
  EXPECT_EQ(MakeTag('R', 'I', 'F', 'F'), static_cast<uint32_t>(MKTAG('R', 'I', 'F', 'F')));
}

// ---- Own format registry ----------------------------------------------------

struct TPrivate {
  // Must stay the first member: the option functions find an object's class by reading a pointer
  // at its start.
  const AVClass *Class;
  int Level;
};

// Built on the first call, so the list is ready when the initialiser of PrivateClass asks for it.
// The second, zeroed element ends the list for the library's option search.
const AVOption *PrivateOptions() {
  static const AVOption *Options = [] {
    static AVOption List[2] = {};
    List[0].name = "ostrelix_test_level";
    List[0].help = "test level";
    // The library writes the value at this byte offset from the start of the private data, so it
    // follows TPrivate if the struct changes.
    List[0].offset = offsetof(TPrivate, Level);
    List[0].type = AV_OPT_TYPE_INT;
    List[0].default_val.i64 = 1;
    List[0].min = 0;
    // Values outside 0 to 100 are refused by av_opt_set; the 42 used below is within range.
    List[0].max = 100;
    List[0].flags = AV_OPT_FLAG_DECODING_PARAM;
    return List;
  }();
  return Options;
}

// The library's av_default_item_name cannot be named here (it would be linked).
const char *PrivateItemName(void *) { return "ostrelix_test_demuxer"; }

const AVClass PrivateClass = [] {
  AVClass C{};
  C.class_name = "ostrelix_test_demuxer";
  C.item_name = PrivateItemName;
  C.option = PrivateOptions();
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

// Stores the pointers it is given, so name and class must outlive the format. Everything else
// stays zero: such a format can be looked up but has no callbacks to open a file with.
AVInputFormat MakeInput(const char *AName, const AVClass *AClass) {
  AVInputFormat F{};
  F.name = AName;
  F.long_name = AName;
  F.priv_class = AClass;
  return F;
}

AVInputFormat TestInput = MakeInput("ostrelix_testinput", &PrivateClass);
AVInputFormat PlainInput = MakeInput("ostrelix_plaininput", nullptr);
AVOutputFormat TestOutput = [] {
  AVOutputFormat F{};
  F.name = "ostrelix_testoutput";
  return F;
}();

// Walks the classes as the library does: Iter starts at null and carries the position between
// calls. The first null class ends the walk, so an entry that handed one out would hide those
// after it.
std::vector<const AVClass *> ChildClasses() {
  std::vector<const AVClass *> Result;
  void *Iter = nullptr;
  while (const AVClass *C = FormatContextClass.child_class_iterate(&Iter))
    Result.push_back(C);
  return Result;
}

TEST_F(TMediaUtilsTest, Registry_FindsExactNamesOnce_WhenRegisteredTwice) {
  RegisterInputFormat(&PlainInput);
  RegisterInputFormat(&TestInput);
  RegisterInputFormat(&TestInput);
  RegisterOutputFormat(&TestOutput);

  EXPECT_EQ(FindInputFormat("ostrelix_testinput"), &TestInput);
  EXPECT_EQ(FindInputFormat("Ostrelix_TestInput"), nullptr); // case matters
  // Input and output formats are looked up apart, so an output name finds nothing here.
  EXPECT_EQ(FindInputFormat("ostrelix_testoutput"), nullptr);
  EXPECT_EQ(FindInputFormat(nullptr), nullptr);
  EXPECT_EQ(FindOutputFormat("ostrelix_testoutput"), &TestOutput);
  EXPECT_EQ(FindOutputFormat(nullptr), nullptr);

  // Listed once although registered twice; the format without a private
  // class adds nothing.
  const auto Classes = ChildClasses();
  EXPECT_EQ(std::count(Classes.begin(), Classes.end(), &PrivateClass), 1);
  EXPECT_EQ(std::count(Classes.begin(), Classes.end(), nullptr), 0);
}

TEST_F(TMediaUtilsTest, FormatContextClass_ReachesPrivateOptions_OfRegisteredFormat) {
  RegisterInputFormat(&TestInput);
  EXPECT_STREQ(FormatContextClass.class_name, "FFFormatContext");
  EXPECT_EQ(FormatContextClass.version, 3673700);
  EXPECT_EQ(FormatContextClass.category, AV_CLASS_CATEGORY_MUXER);

  // As the option sorter asks: by class, without an object.
  const AVClass *Class = &FormatContextClass;
  // With FAKE_OBJ the address of a class pointer stands in for an object, since an object starts
  // with just such a pointer; no option values are touched.
  EXPECT_NE(av_opt_find(&Class, "ostrelix_test_level", nullptr, 0,
                        AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ),
            nullptr);
  EXPECT_EQ(av_opt_find(&Class, "ostrelix_no_such_option", nullptr, 0,
                        AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ),
            nullptr);

  // On a context opened with the format: the option lands in its private data.
  TFormatContextPtr Ctx(avformat_alloc_context());
  // Neither an input nor an output format is set yet, and the name must still be a usable text.
  EXPECT_STREQ(FormatContextClass.item_name(Ctx.get()), "NULL");
  TPrivate Private{&PrivateClass, 1};
  // From here the option calls on this context go through our class, which leads them to the
  // private data.
  Ctx->av_class = &FormatContextClass;
  Ctx->iformat = &TestInput;
  // Points at a local variable that the context must not free. The checks up to the hand-back are
  // EXPECTs, which carry on after a failure; an ASSERT would return with this pointer still in
  // place.
  Ctx->priv_data = &Private;
  EXPECT_EQ(av_opt_set(Ctx.get(), "ostrelix_test_level", "42", AV_OPT_SEARCH_CHILDREN), 0);
  EXPECT_EQ(Private.Level, 42);
  EXPECT_STREQ(FormatContextClass.item_name(Ctx.get()), "ostrelix_testinput");
  EXPECT_EQ(FormatContextClass.get_category(Ctx.get()), AV_CLASS_CATEGORY_DEMUXER);
  // Handed back before the context is freed: it is not ours.
  Ctx->priv_data = nullptr;
  // Cleared before the output format is set, so that name and category can come only from the
  // output side.
  Ctx->iformat = nullptr;
  Ctx->oformat = &TestOutput;
  EXPECT_STREQ(FormatContextClass.item_name(Ctx.get()), "ostrelix_testoutput");
  EXPECT_EQ(FormatContextClass.get_category(Ctx.get()), AV_CLASS_CATEGORY_MUXER);
  Ctx->oformat = nullptr;
  // The library's own class goes back before Ctx is released, because freeing a context also frees
  // its options through av_class.
  Ctx->av_class = avformat_get_class();
}

} // namespace
} // namespace ostrelix
