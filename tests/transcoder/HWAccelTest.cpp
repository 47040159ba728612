// Hardware devices of a task on a machine without a GPU: the
// -init_hw_device syntax and its failures, the filter device, the devices
// decoders get for each -hwaccel choice, the copy of hardware frames into
// memory and the device list's ownership across runs. Devices that really
// exist here are Vulkan devices on Mesa's software rasteriser (installed by
// the set-up script); every other type fails to be created, as on any
// machine without that hardware.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TranscoderFixtures.h"
#include "TranscoderTestSupport.h"

namespace ostrelix {
namespace {

using test::TLogRecorder;

// FFmpeg returns errno values negated, and EINVAL is 22 on Linux.
constexpr int EINVAL_RESULT = -22;

class THWEngine : public TCustomFFmpeg {};

// Reads the type from FFmpeg's own device context, not from the type_ the engine keeps beside it,
// so a test can check that both agree. device_ref must not be null.
AVHWDeviceType DeviceTypeOf(const THWDevice &ADevice) {
  return reinterpret_cast<const AVHWDeviceContext *>(ADevice.device_ref->data)->type;
}

class HWAccelTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { test::LoadEngineLibraries(); }
  void SetUp() override {
    Engine = std::make_unique<THWEngine>();
    // This text belongs neither to the engine nor to the fixture, so a new engine does not clear
    // it and an earlier test's message would still be there.
    LastOptionMessage.clear();
  }

  // Parses AOptions as an output's option string (device rows are global).
  int Parse(THWEngine &AEngine, const std::string &AOptions) {
    // Parsing alone opens no file; out.mkv is just the name handed to the parser. Devices go into
    // the engine's list and not into o, so they are still there after the options are freed.
    TPerFileOptions o{};
    AEngine.InitPerFileOptions(o);
    const int Ret =
        AEngine.ParseFileOptions(o, AOptions, "", "output file", "out.mkv", PerFileOutputFlags);
    AEngine.FreePerFileOptions(o);
    return Ret;
  }
  int Parse(const std::string &AOptions) { return Parse(*Engine, AOptions); }

  // Opens the 2-second H.264/AAC fixture with AOptions; its video stream.
  TInputStream &OpenVideoInput(const std::string &AOptions) {
    TPerFileOptions o{};
    Engine->InitPerFileOptions(o);
    const int Ret = Engine->OpenInputFile(o, AOptions, "", test::ShortMp4Fixture());
    Engine->FreePerFileOptions(o);
    // ASSERT_GE cannot be used in a function that returns a value. After a failed open the at(0)
    // below throws if no stream was listed, instead of giving a bad reference.
    EXPECT_GE(Ret, 0) << Engine->LastErrMsg();
    return *Engine->Finput_streams.at(0);
  }

  // Names come in list order, which is the order of creation, and the tests compare them in that
  // order.
  std::vector<std::string> DeviceNames() {
    std::vector<std::string> Names;
    for (const auto &Device : Engine->Fhw_devices)
      Names.push_back(Device->name.get());
    return Names;
  }

  TLogRecorder Log;
  std::unique_ptr<THWEngine> Engine;
};

// ---- Device specifications ---------------------------------------------------------

struct TSpecFailure {
  // Goes into the option and, unchanged, into the expected message.
  const char *Spec;
  const char *Reason;
};
// Names a failing case by its specification instead of by the bytes of two pointers.
void PrintTo(const TSpecFailure &ACase, std::ostream *AStream) {
  *AStream << ACase.Spec;
}

class HWSpecFailureTest : public HWAccelTest, public ::testing::WithParamInterface<TSpecFailure> {};

TEST_P(HWSpecFailureTest, InitHwDevice_FailsWithReasonAndAddsNothing_WhenSpecificationIsInvalid) {
  const TSpecFailure &C = GetParam();
  EXPECT_EQ(Parse(std::string("-init_hw_device ") + C.Spec), EINVAL_RESULT);
  // For foo=gpu:0 this gives: Invalid device specification "foo=gpu:0": unknown device type. The
  // specification is quoted whole, not just the part at fault.
  const std::string Message = Format("Invalid device specification \"%s\": %s", C.Spec, C.Reason);
  EXPECT_EQ(Log.Count(Message, llError), 1) << Message;
  EXPECT_NE(Engine->LastErrMsg().find(Message), std::string::npos) << Engine->LastErrMsg();
  EXPECT_EQ(Engine->HwDeviceCount(), 0);
}

// The cuda cases need no CUDA hardware, because they fail before a device would be created: one
// over its unknown source name, the other because threads has no "=value" and so is no option
// pair.
INSTANTIATE_TEST_SUITE_P(
    Specifications, HWSpecFailureTest,
    ::testing::Values(TSpecFailure{"foo", "unknown device type"},
                      TSpecFailure{"foo=gpu:0", "unknown device type"},
                      TSpecFailure{"vulkan@nosuch", "invalid source device name"},
                      TSpecFailure{"cuda=gpu@nosuch", "invalid source device name"},
                      TSpecFailure{"cuda:0,threads", "failed to parse options"}));

TEST_F(HWAccelTest, InitHwDevice_ReturnsCreationCode_WhenTheDeviceCannotBeCreated) {
  // The specification itself is valid, so the failure comes from creating the device. Its code is
  // passed on as it is, which is why the logged number must equal Ret.
  const int Ret = Parse("-init_hw_device cuda:0");
  EXPECT_LT(Ret, 0);
  EXPECT_EQ(Log.Count(Format("Device creation failed: %d.", Ret), llError), 1);
  EXPECT_EQ(Engine->HwDeviceCount(), 0);
}

TEST_F(HWAccelTest, InitHwDevice_NamesDevicesByTypeAndFirstFreeIndex_WhenNoNameIsGiven) {
  ASSERT_EQ(Parse("-init_hw_device vulkan -init_hw_device vulkan"), 0) << Engine->LastErrMsg();
  // The first device takes index 0; for the second, vulkan0 is in use, so the next index is tried.
  EXPECT_EQ(DeviceNames(), (std::vector<std::string>{"vulkan0", "vulkan1"}));
  for (const auto &Device : Engine->Fhw_devices) {
    EXPECT_EQ(Device->type_, AV_HWDEVICE_TYPE_VULKAN);
    EXPECT_EQ(DeviceTypeOf(*Device), AV_HWDEVICE_TYPE_VULKAN);
  }
  // A lookup by type answers only when the match is unambiguous. Decoder set-up depends on this
  // when two devices of a type are listed.
  EXPECT_EQ(Engine->HwDeviceGetByType(AV_HWDEVICE_TYPE_VULKAN), nullptr) << "two of that type";
  EXPECT_EQ(Engine->HwDeviceGetByName("vulkan1"), Engine->Fhw_devices[1].get());
}

TEST_F(HWAccelTest, InitHwDevice_RefusesTheName_WhenANamedDeviceAlreadyExists) {
  ASSERT_EQ(Parse("-init_hw_device vulkan=gpu"), 0) << Engine->LastErrMsg();
  // The ":0" after the name selects a device and is no part of the name, so this still asks for
  // gpu a second time.
  EXPECT_EQ(Parse("-init_hw_device vulkan=gpu:0"), EINVAL_RESULT);
  EXPECT_EQ(Log.Count("Invalid device specification \"vulkan=gpu:0\": named device already exists",
                      llError),
            1);
  EXPECT_EQ(Parse("-init_hw_device cuda=gpu"), EINVAL_RESULT) << "names are unique across types";
  EXPECT_EQ(DeviceNames(), std::vector<std::string>{"gpu"});
}

TEST_F(HWAccelTest, InitHwDevice_DerivesFromTheListedDevice_WhenSourceIsNamed) {
  // The source is looked up in the list, so the option that creates gpu has to stand before the
  // one that derives from it.
  ASSERT_EQ(Parse("-init_hw_device vulkan=gpu -init_hw_device vulkan=copy@gpu"), 0)
      << Engine->LastErrMsg();
  ASSERT_EQ(DeviceNames(), (std::vector<std::string>{"gpu", "copy"}));
  // When source and target have the same type, FFmpeg returns another reference to the source
  // device; the list still gets an entry of its own for it.
  THWDevice *Copy = Engine->HwDeviceGetByName("copy");
  EXPECT_EQ(Copy->type_, AV_HWDEVICE_TYPE_VULKAN);
  EXPECT_EQ(DeviceTypeOf(*Copy), AV_HWDEVICE_TYPE_VULKAN);
  EXPECT_EQ(Engine->HwDeviceGetByName("Copy"), nullptr) << "names are case-sensitive";
}

TEST_F(HWAccelTest, InitHwDevice_ListsTheDeviceTypesAndFails_WhenArgumentIsList) {
  // list is a query, not a device: the types are printed and parsing ends with a negative result,
  // so the caller does not go on to open a file.
  EXPECT_LT(Parse("-init_hw_device list"), 0);
  EXPECT_EQ(Log.Count("Supported hardware device types:", llInfo), 1);
  // These types must be built into the FFmpeg libraries in use. Being listed says nothing about
  // whether a device of the type can be created here.
  for (const char *Type : {"vaapi", "vdpau", "cuda", "qsv", "drm", "opencl", "vulkan"})
    EXPECT_EQ(Log.Count(Type, llInfo), 1) << Type;
  EXPECT_EQ(Engine->HwDeviceCount(), 0);
}

// ---- Filter device -----------------------------------------------------------------

TEST_F(HWAccelTest, FilterHwDevice_ChoosesTheListedDevice_WhenNamed) {
  ASSERT_EQ(Parse("-init_hw_device vulkan=gpu -filter_hw_device gpu"), 0) << Engine->LastErrMsg();
  // The filter device is a plain pointer to an entry of the device list, so it must be cleared
  // when the list is freed.
  EXPECT_EQ(Engine->Ffilter_hw_device, Engine->HwDeviceGetByName("gpu"));
}

TEST_F(HWAccelTest, FilterHwDevice_Fails_WhenNameIsUnknownOrADeviceIsAlreadyChosen) {
  EXPECT_EQ(Parse("-filter_hw_device nosuch"), EINVAL_RESULT);
  EXPECT_EQ(Log.Count("Invalid filter device nosuch.", llError), 1);
  EXPECT_EQ(Engine->Ffilter_hw_device, nullptr);

  // The failed attempt above left no device chosen, so a valid name is still accepted now.
  ASSERT_EQ(Parse("-init_hw_device vulkan=gpu -filter_hw_device gpu"), 0);
  // Naming the same device again is refused too: what counts is that one is chosen, not that the
  // names differ.
  EXPECT_EQ(Parse("-filter_hw_device gpu"), EINVAL_RESULT);
  EXPECT_EQ(Log.Count("Only one filter device can be used.", llError), 1);
  EXPECT_EQ(Engine->Ffilter_hw_device, Engine->HwDeviceGetByName("gpu"));
}

// ---- Decoder set-up ----------------------------------------------------------------

TEST_F(HWAccelTest, HwDeviceSetupForDecode_FallsBackToSoftware_WhenAutoFindsNoDevice) {
  // Opening the input records the choice in hwaccel_id; the search for a device starts with
  // HwDeviceSetupForDecode.
  TInputStream &Video = OpenVideoInput("-hwaccel auto");
  ASSERT_EQ(Video.hwaccel_id, HWACCEL_AUTO);
  EXPECT_EQ(Engine->HwDeviceSetupForDecode(Video), 0);
  EXPECT_EQ(Log.Count("Auto hwaccel disabled: no device found.", llInfo), 1);
  // With auto, finding no device is no error: the result is 0 and the stream is switched to plain
  // software decoding.
  EXPECT_EQ(Video.hwaccel_id, HWACCEL_NONE);
  EXPECT_EQ(Video.dec_ctx->hw_device_ctx, nullptr);
  EXPECT_EQ(Engine->HwDeviceCount(), 0);
  // Each device type of the decoder's configurations was tried once.
  std::set<AVHWDeviceType> Types;
  // A set, because several configurations may name the same device type. With configurations for
  // vaapi, vdpau and cuda it would hold three types, so three failure lines would be expected.
  // avcodec_get_hw_config returns null past the last one, which ends the loop.
  for (int I = 0; const AVCodecHWConfig *Config = avcodec_get_hw_config(Video.avdec, I); ++I)
    Types.insert(Config->device_type);
  EXPECT_EQ(Log.Count("Device creation failed:", llError), static_cast<int>(Types.size()));
}

TEST_F(HWAccelTest, HwDeviceSetupForDecode_UsesTheNamedDevice_WhenAutoIsGivenADevice) {
  TInputStream &Video =
      OpenVideoInput("-init_hw_device vulkan=gpu -hwaccel auto -hwaccel_device gpu");
  ASSERT_EQ(Engine->HwDeviceSetupForDecode(Video), 0) << Engine->LastErrMsg();
  // With a named device, auto takes the type from that device instead of trying the decoder's
  // configurations one by one.
  EXPECT_EQ(Video.hwaccel_device_type, AV_HWDEVICE_TYPE_VULKAN);
  ASSERT_NE(Video.dec_ctx->hw_device_ctx, nullptr);
  // The decoder and the list hold separate references, so the pointers to compare are those to the
  // shared data.
  EXPECT_EQ(Video.dec_ctx->hw_device_ctx->data, Engine->HwDeviceGetByName("gpu")->device_ref->data);
}

TEST_F(HWAccelTest, HwDeviceSetupForDecode_CreatesADeviceOfTheType_WhenGenericFindsNoneListed) {
  TInputStream &Video = OpenVideoInput("-hwaccel vulkan");
  ASSERT_EQ(Video.hwaccel_id, HWACCEL_GENERIC);
  ASSERT_EQ(Engine->HwDeviceSetupForDecode(Video), 0);
  // The new device joins the engine's list under a generated name, so the list and the decoder
  // both refer to it.
  ASSERT_EQ(DeviceNames(), std::vector<std::string>{"vulkan0"});
  EXPECT_EQ(Video.dec_ctx->hw_device_ctx->data, Engine->Fhw_devices[0]->device_ref->data);
}

TEST_F(HWAccelTest, HwDeviceSetupForDecode_CreatesAThirdDevice_WhenTwoOfTheTypeAreListed) {
  TInputStream &Video =
      OpenVideoInput("-init_hw_device vulkan=a -init_hw_device vulkan=b -hwaccel vulkan");
  ASSERT_EQ(Engine->HwDeviceSetupForDecode(Video), 0);
  // With a and b listed the lookup by type is ambiguous and gives null, as it would for an empty
  // list, so a new device is created. Neither name uses vulkan0, so the index starts at 0.
  ASSERT_EQ(DeviceNames(), (std::vector<std::string>{"a", "b", "vulkan0"}));
  EXPECT_EQ(Video.dec_ctx->hw_device_ctx->data, Engine->Fhw_devices[2]->device_ref->data);
}

TEST_F(HWAccelTest, HwDeviceSetupForDecode_Fails_WhenTheNamedDeviceHasAnotherType) {
  TInputStream &Video =
      OpenVideoInput("-init_hw_device vulkan=gpu -hwaccel cuda -hwaccel_device gpu");
  // A named device of the wrong type is an error; no other device is looked for or created in its
  // place.
  EXPECT_EQ(Engine->HwDeviceSetupForDecode(Video), EINVAL_RESULT);
  EXPECT_EQ(Log.Count("Invalid hwaccel device specified for decoder: device gpu of type vulkan is "
                      "not usable with hwaccel cuda.",
                      llError),
            1);
  EXPECT_EQ(Video.dec_ctx->hw_device_ctx, nullptr);
}

TEST_F(HWAccelTest, HwDeviceSetupForDecode_ReturnsCreationCode_WhenNoDeviceOfTheTypeExists) {
  TInputStream &Video = OpenVideoInput("-hwaccel cuda");
  const int Ret = Engine->HwDeviceSetupForDecode(Video);
  // Unlike auto, a type asked for by name does not fall back to software: the creation code
  // reaches the caller. Two lines are logged, one with that code and one that names the type and
  // the codec.
  EXPECT_LT(Ret, 0);
  EXPECT_EQ(Log.Count(Format("Device creation failed: %d.", Ret), llError), 1);
  EXPECT_EQ(Log.Count("No device available for decoder: device type cuda needed for codec h264.",
                      llError),
            1);
}

TEST_F(HWAccelTest, HwDeviceSetupForDecode_LeavesDecoderAlone_WhenNoAccelerationIsAsked) {
  TInputStream &Video = OpenVideoInput("-init_hw_device vulkan=gpu");
  EXPECT_EQ(Engine->HwDeviceSetupForDecode(Video), 0);
  EXPECT_EQ(Video.dec_ctx->hw_device_ctx, nullptr) << "H.264 decoding has no Vulkan configuration";
  TInputStream &Audio = *Engine->Finput_streams.at(1);
  EXPECT_EQ(Engine->HwDeviceSetupForDecode(Audio), 0);
  EXPECT_EQ(Audio.dec_ctx->hw_device_ctx, nullptr);
}

TEST_F(HWAccelTest, TableAccelerations_FailWithTheirMessage_WhenTheirDeviceCannotBeCreated) {
  TInputStream &Video = OpenVideoInput("-hwaccel cuvid");
  // FFmpeg callbacks receive nothing but the codec context, so they reach the stream through
  // opaque and the engine's shared device through the stream. Both links are set by hand here
  // because no decoder is opened.
  Video.hw_device_ctx = &Engine->Fhw_device_ctx;
  Video.dec_ctx->opaque = &Video;
  EXPECT_LT(CuvidInit(Video.dec_ctx.get()), 0);
  EXPECT_EQ(Log.Count("Error creating a CUDA device", llError), 1);
  EXPECT_LT(QsvInit(Video.dec_ctx.get()), 0);
  EXPECT_EQ(Log.Count("Error creating a QSV device", llError), 1);
  // After a failure nothing may look initialised: a device, a frames context or an uninit hook
  // left behind would be taken for a working set-up.
  EXPECT_EQ(Engine->Fhw_device_ctx, nullptr);
  EXPECT_EQ(Video.hw_frames_ctx, nullptr);
  EXPECT_EQ(Video.hwaccel_uninit, nullptr);
}

// ---- Frames in device memory ------------------------------------------------------

// A 64x48 yuv420p picture with a distinct value per plane and row, uploaded
// into a Vulkan frame of the listed device.
class HWFrameTest : public HWAccelTest {
protected:
  void SetUp() override {
    HWAccelTest::SetUp();
    ASSERT_EQ(Parse("-init_hw_device vulkan=gpu"), 0) << Engine->LastErrMsg();
    Frames.reset(av_hwframe_ctx_alloc(Engine->HwDeviceGetByName("gpu")->device_ref.get()));
    ASSERT_NE(Frames, nullptr);
    // Format, software format and size must be set between allocation and av_hwframe_ctx_init,
    // which reads them to prepare the frame pool. sw_format is the pixel layout that the device
    // frames hold.
    auto *Context = reinterpret_cast<AVHWFramesContext *>(Frames->data);
    Context->format = AV_PIX_FMT_VULKAN;
    Context->sw_format = AV_PIX_FMT_YUV420P;
    Context->width = 64;
    Context->height = 48;
    ASSERT_EQ(av_hwframe_ctx_init(Frames.get()), 0);

    Picture.reset(av_frame_alloc());
    Picture->format = AV_PIX_FMT_YUV420P;
    Picture->width = 64;
    Picture->height = 48;
    ASSERT_EQ(av_frame_get_buffer(Picture.get(), 0), 0);
    // The luma rows get 0 to 47, the next plane 60 to 83 and the last 120 to 143, so a swapped
    // plane or a shifted row shows. Chroma planes are half as wide and high: 24 rows of 32 bytes.
    // Rows are filled one by one because linesize may include padding.
    for (int Plane = 0; Plane < 3; ++Plane)
      for (int Y = 0; Y < (Plane ? 24 : 48); ++Y)
        std::memset(Picture->data[Plane] + Y * Picture->linesize[Plane], Plane * 60 + Y,
                    Plane ? 32 : 64);

    Hardware.reset(av_frame_alloc());
    // Device frames take their buffer from the frames context. That also sets hw_frames_ctx, by
    // which the transfer below knows that it is an upload.
    ASSERT_EQ(av_hwframe_get_buffer(Frames.get(), Hardware.get(), 0), 0);
    ASSERT_EQ(av_hwframe_transfer_data(Hardware.get(), Picture.get(), 0), 0);
    // av_hwframe_transfer_data moves picture data only, so this value shows whether the retrieval
    // carries the frame's properties over itself.
    Hardware->pts = 1234;
    // An upload may still run on the device's queue after the call returns;
    // a download waits for the queue, so the picture may go after it.
    TFramePtr Settled(av_frame_alloc());
    ASSERT_EQ(av_hwframe_transfer_data(Settled.get(), Hardware.get(), 0), 0);

    // No codec is needed: the context is here for its opaque pointer, which leads the callbacks to
    // Stream.
    Decoder.reset(avcodec_alloc_context3(nullptr));
    Decoder->opaque = &Stream;
  }

  // Members of this class are destroyed before those of the base class, so the frames are released
  // before the engine and its device list.
  TBufferRefPtr Frames;
  TFramePtr Picture;
  TFramePtr Hardware;
  TCodecContextPtr Decoder;
  TInputStream Stream;
};

TEST_F(HWFrameTest, HwaccelRetrieveData_CopiesThePictureIntoMemory_WhenOutputFormatDiffers) {
  // Installs the retrieval callback in the stream found through opaque. It is then called through
  // that field, as a decoding run would reach it.
  ASSERT_EQ(HwaccelDecodeInit(Decoder.get()), 0);
  ASSERT_EQ(Stream.hwaccel_retrieve_data, &HwaccelRetrieveData);
  Stream.hwaccel_output_format = AV_PIX_FMT_YUV420P;
  ASSERT_EQ(Stream.hwaccel_retrieve_data(Decoder.get(), Hardware.get()), 0);
  // The caller's frame is changed in place: it now holds a picture in memory and has let go of its
  // device frame.
  EXPECT_EQ(Hardware->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(Hardware->hw_frames_ctx, nullptr);
  EXPECT_EQ(Hardware->pts, 1234) << "the frame keeps its properties";
  ASSERT_EQ(Hardware->width, 64);
  ASSERT_EQ(Hardware->height, 48);
  // The two frames may be padded differently, so each row is located with its own frame's linesize
  // and just the visible bytes are compared.
  for (int Plane = 0; Plane < 3; ++Plane)
    for (int Y = 0; Y < (Plane ? 24 : 48); ++Y)
      ASSERT_EQ(std::memcmp(Hardware->data[Plane] + Y * Hardware->linesize[Plane],
                            Picture->data[Plane] + Y * Picture->linesize[Plane], Plane ? 32 : 64),
                0)
          << "plane " << Plane << " row " << Y;
}

TEST_F(HWFrameTest, HwaccelRetrieveData_LeavesTheFrameUntouched_WhenItIsInTheOutputFormat) {
  Stream.hwaccel_output_format = AV_PIX_FMT_VULKAN;
  // Kept from before the call, so an equal pointer afterwards shows that no other buffer has
  // replaced the surface.
  uint8_t *const Surface = Hardware->data[0];
  ASSERT_EQ(HwaccelRetrieveData(Decoder.get(), Hardware.get()), 0);
  EXPECT_EQ(Hardware->format, AV_PIX_FMT_VULKAN);
  EXPECT_EQ(Hardware->data[0], Surface);
  EXPECT_NE(Hardware->hw_frames_ctx, nullptr);
}

// ---- Whole runs --------------------------------------------------------------------

struct TAccelRunCase {
  // Becomes part of the test's name, so it may hold letters, digits and underscores only.
  const char *Name;
  const char *InputOptions;
  const char *Line; // logged once by the run, when given
};
void PrintTo(const TAccelRunCase &ACase, std::ostream *AStream) {
  *AStream << ACase.Name;
}

class HWAccelRunTest : public HWAccelTest, public ::testing::WithParamInterface<TAccelRunCase> {};

// No decoder here can decode H.264 on a device of this machine: the format
// negotiation falls back to software and the pictures are the same.
TEST_P(HWAccelRunTest, StartConvert_DecodesEveryFrame_WhenTheAccelerationFallsBack) {
  const std::string Output = test::MakeTempFolder("hwrun") + "/out.mp4";
  TPerFileOptions o{};
  Engine->InitPerFileOptions(o);
  ASSERT_GE(Engine->OpenInputFile(o, GetParam().InputOptions, "", test::ShortMp4Fixture()), 0)
      << Engine->LastErrMsg();
  Engine->FreePerFileOptions(o);
  // o is used again for the output, so it is initialised anew after the input's options were
  // freed.
  Engine->InitPerFileOptions(o);
  ASSERT_GE(Engine->OpenOutputFile(o, "-an -c:v mpeg4", "", Output), 0) << Engine->LastErrMsg();
  Engine->FreePerFileOptions(o);
  // With false the run takes place in this thread and is over when the call returns, so the checks
  // can follow directly.
  Engine->StartConvert(false);
  EXPECT_TRUE(Engine->Finished()) << Engine->FatalMessage();
  if (GetParam().Line) {
    EXPECT_EQ(Log.Count(GetParam().Line, llInfo), 1) << GetParam().Line;
  }
  // -count_frames makes ffprobe decode the file and count the frames, instead of trusting a number
  // in the container. The expected line is width, height and 50 frames, the full 2 seconds.
  const test::TProcessResult Probe =
      test::RunProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=width,height,nb_read_frames", "-of", "csv=p=0", Output});
  EXPECT_EQ(Probe.Output, "320,240,50\n");
}

// The last two cases do get a Vulkan device, so no line says that acceleration is disabled; they
// fall back later, when the pixel format is negotiated.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, HWAccelRunTest,
    ::testing::Values(
        TAccelRunCase{"Auto", "-hwaccel auto", "Auto hwaccel disabled: no device found."},
        TAccelRunCase{"AutoWithDevice",
                      "-init_hw_device vulkan=gpu -hwaccel auto -hwaccel_device gpu", nullptr},
        TAccelRunCase{"GenericVulkan", "-hwaccel vulkan", nullptr}),
    [](const auto &AInfo) { return std::string(AInfo.param.Name); });

// ---- Ownership across runs -------------------------------------------------------

// Two tasks name their devices alike; each list is its engine's own, so the
// first run's end frees only its own devices while the second engine's
// device and filter device stay valid for its run (AddressSanitizer would
// report a freed one).
TEST_F(HWAccelTest, StartConvert_FreesOnlyItsOwnDevices_WhenTwoTasksRunOneAfterTheOther) {
  const std::string Folder = test::MakeTempFolder("hwaccel");
  std::unique_ptr<THWEngine> Tasks[2];
  // Both engines are opened before either one runs, so two devices named gpu exist side by side
  // when the first run ends.
  for (int I = 0; I < 2; ++I) {
    Tasks[I] = std::make_unique<THWEngine>();
    TPerFileOptions o{};
    Tasks[I]->InitPerFileOptions(o);
    ASSERT_GE(Tasks[I]->OpenInputFile(o, "-init_hw_device vulkan=gpu", "", test::ShortMp4Fixture()),
              0)
        << Tasks[I]->LastErrMsg();
    Tasks[I]->FreePerFileOptions(o);
    Tasks[I]->InitPerFileOptions(o);
    const std::string Output = Folder + "/task" + std::to_string(I) + ".mkv";
    // The device was created by the input's options and is chosen by the output's: the list
    // belongs to the engine, not to a file.
    ASSERT_GE(Tasks[I]->OpenOutputFile(o, "-filter_hw_device gpu -c copy", "", Output), 0)
        << Tasks[I]->LastErrMsg();
    Tasks[I]->FreePerFileOptions(o);
    ASSERT_EQ(Tasks[I]->HwDeviceCount(), 1);
  }
  for (int I = 0; I < 2; ++I) {
    // Looks at the second engine in both passes. The second pass matters most: the first run has
    // freed its devices by then, and DeviceTypeOf reads the device's memory, so it would touch a
    // freed one.
    ASSERT_NE(Tasks[1]->Ffilter_hw_device, nullptr);
    EXPECT_EQ(DeviceTypeOf(*Tasks[1]->Ffilter_hw_device), AV_HWDEVICE_TYPE_VULKAN);
    Tasks[I]->StartConvert(false);
    EXPECT_TRUE(Tasks[I]->Finished()) << Tasks[I]->FatalMessage();
    EXPECT_EQ(Tasks[I]->HwDeviceCount(), 0) << "the run's end frees its devices";
    // The pointer led into the list that was just freed, so it must not outlive it.
    EXPECT_EQ(Tasks[I]->Ffilter_hw_device, nullptr);
    const std::string Probe =
        test::ProbeJson(Folder + "/task" + std::to_string(I) + ".mkv", {"-show_streams"});
    // Both streams were copied, so the codec names must be those of the fixture, which shows that
    // the run wrote its file as well as freeing its devices.
    EXPECT_NE(Probe.find("\"codec_name\": \"h264\""), std::string::npos) << Probe;
    EXPECT_NE(Probe.find("\"codec_name\": \"aac\""), std::string::npos) << Probe;
  }
}

} // namespace
} // namespace ostrelix
