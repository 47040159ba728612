// The hardware side of a task: the engine's named devices with the
// -init_hw_device and -filter_hw_device options, the device each decoder and
// encoder gets, the frame pools of the table accelerations, and the copy of
// decoded hardware frames into memory.
//
// Threads: the device list belongs to one engine. Options change it in the
// configuring thread while the engine does not convert; decoder and encoder
// set-up and the end of the run change it in the thread that runs the
// conversion. The decoder callbacks (initialisers, buffers, retrieval) run in
// that same thread, inside the decoder's calls.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FFmpegOpt.h"

namespace ostrelix {

// Gives decoders and encoders their hardware devices and brings decoded hardware frames back into
// memory. Options put devices into Fhw_devices; decoder and encoder set-up then picks one by name,
// by type or by what the codec supports, and hands the codec context a reference of its own.
// HwDeviceSetupForDecode has to run before the decoder calls back, because it settles the device
// type that DecoderGetFormat compares with each offered format. The accelerations in this table
// instead open the engine's shared device and build a frame pool inside their init call. The entry
// with a null name ends the table, and TableAccelFor stops on it.
const THWAccel hwaccels[] = {
    {"qsv", QsvInit, HWACCEL_QSV, AV_PIX_FMT_QSV},
    {"cuvid", CuvidInit, HWACCEL_CUVID, AV_PIX_FMT_CUDA},
    {nullptr, nullptr, HWACCEL_NONE, AV_PIX_FMT_NONE},
};

namespace {

constexpr int EINVAL_CODE = -EINVAL;
constexpr int ENOMEM_CODE = -ENOMEM;

// hwcontext_qsv.h needs the media SDK's own headers, which are not part of
// this build; its frames record is mirrored here field for field.
struct TQSVFramesContext {
  // QsvInit casts the library's hwctx to this record and writes frame_type through it, so the
  // order and types of these fields must not change, or the write lands elsewhere.
  void *surfaces;
  int nb_surfaces;
  int frame_type;
};
constexpr int QsvVideoMemoryDecoderTarget = 0x10;
constexpr int QsvInitialPoolSize = 64;

// Rounds up to a multiple of 32 by adding 31 and clearing the low five bits: 1080 becomes 1111 and
// then 1088, while 1920 stays 1920.
int AlignTo32(int AValue) {
  return (AValue + 31) & ~31;
}

// A type name that is never a null pointer (the "none" type has no name).
const char *DeviceTypeName(AVHWDeviceType AType) {
  const char *Name = av_hwdevice_get_type_name(AType);
  return Name ? Name : "none";
}

// The cast checks nothing, so opaque must point to the TInputStream before the decoder can call
// back.
TInputStream &StreamOf(AVCodecContext *s) {
  return *static_cast<TInputStream *>(s->opaque);
}

const std::string::size_type NotFound = std::string::npos;

} // namespace

// ---- Options ---------------------------------------------------------------------

int TCustomFFmpegOpt::opt_init_hw_device(void *, const char *, const char *arg) {
  // Only the exact word list prints the types; other text is taken as a device to create.
  if (std::strcmp(arg, "list") != 0)
    return HwDeviceInitFromString(arg);
  Log(llInfo, "Supported hardware device types:");
  for (AVHWDeviceType T = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
       T != AV_HWDEVICE_TYPE_NONE; T = av_hwdevice_iterate_types(T))
    Log(llInfo, Format("%s", DeviceTypeName(T)));
  // Listing ends the option, not the program: the parse fails after it.
  return -1;
}

// Looks only among devices that already exist, so the option that creates the device must be
// handled earlier. A failed lookup leaves Ffilter_hw_device null, and a later attempt is still
// accepted.
int TCustomFFmpegOpt::opt_filter_hw_device(void *, const char *, const char *arg) {
  if (Ffilter_hw_device)
    return OptionFailure(llError, "Only one filter device can be used.", EINVAL_CODE);
  Ffilter_hw_device = HwDeviceGetByName(arg);
  if (!Ffilter_hw_device)
    return OptionFailure(llError, Format("Invalid filter device %s.", arg), EINVAL_CODE);
  return 0;
}

// ---- The device list -------------------------------------------------------------

THWDevice *TCustomFFmpegOpt::HwDeviceGetByName(const char *AName) {
  // strcmp needs a name on each entry, which is why the creating methods check their name before
  // they call AddCreatedDevice.
  for (auto &Device : Fhw_devices)
    if (std::strcmp(Device->name.get(), AName) == 0)
      return Device.get();
  return nullptr;
}

// Null means either no device of this type or more than one: with two cuda devices listed, asking
// for cuda gives null. Callers cannot tell the two cases apart.
THWDevice *TCustomFFmpegOpt::HwDeviceGetByType(AVHWDeviceType AType) {
  THWDevice *Found = nullptr;
  for (auto &Device : Fhw_devices)
    if (Device->type_ == AType) {
      if (Found)
        return nullptr; // ambiguous: the caller must name one
      Found = Device.get();
    }
  return Found;
}

// The list holds its entries through unique_ptr, so the returned pointer stays valid when the
// vector grows; Ffilter_hw_device depends on that. The new entry has no name yet, and
// AddCreatedDevice fills it at once.
THWDevice *TCustomFFmpegOpt::HwDeviceAdd() {
  Fhw_devices.push_back(std::make_unique<THWDevice>());
  return Fhw_devices.back().get();
}

// Runs only after the library has created the device, so a failed creation leaves no half-filled
// entry in the list. It takes over both the name and the reference; AResult may be null when the
// caller does not need the entry.
void TCustomFFmpegOpt::AddCreatedDevice(TAVMemPtr<char> AName, AVHWDeviceType AType,
                                        TBufferRefPtr ADeviceRef, THWDevice **AResult) {
  THWDevice *Device = HwDeviceAdd();
  Device->name = std::move(AName);
  Device->type_ = AType;
  Device->device_ref = std::move(ADeviceRef);
  if (AResult)
    *AResult = Device;
}

// Takes the first free number after the type name: with cuda0 and cuda1 listed, the result is
// cuda2. The result is null for a type without a name, when all 1000 numbers are taken, or when
// memory runs out.
TAVMemPtr<char> TCustomFFmpegOpt::HwDeviceDefaultName(AVHWDeviceType AType) {
  const char *TypeName = av_hwdevice_get_type_name(AType);
  if (!TypeName)
    return nullptr;
  for (int Index = 0; Index < 1000; ++Index) {
    TAVMemPtr<char> Name(av_asprintf("%s%d", TypeName, Index));
    // A failed allocation leaves the loop here too, before the null name could reach strcmp.
    if (!Name || !HwDeviceGetByName(Name.get()))
      return Name;
  }
  return nullptr;
}

namespace {

int InvalidSpecification(const std::string &ASpec, const char *AReason) {
  av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", ASpec.c_str(),
         AReason);
  LastOptionMessage = Format("Invalid device specification \"%s\": %s", ASpec.c_str(), AReason);
  return EINVAL_CODE;
}

int CreationFailed(int ACode) {
  av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", ACode);
  LastOptionMessage = Format("Device creation failed: %d.", ACode);
  return ACode;
}

} // namespace

// Accepts a type, an optional =name, and then either :device with comma-separated options or
// @source. For "cuda=gpu:1,a=b" the first separator is at 4, so the type is cuda; the name gpu
// ends at the colon at 8; the device text is 1, up to the comma at 10; and a=b becomes the option
// dictionary.
int TCustomFFmpegOpt::HwDeviceInitFromString(const char *ASpec, THWDevice **ADevice) {
  const std::string Spec = ASpec ? ASpec : "";
  std::string::size_type Pos = Spec.find_first_of(":=@");
  const AVHWDeviceType Type = av_hwdevice_find_type_by_name(Spec.substr(0, Pos).c_str());
  if (Type == AV_HWDEVICE_TYPE_NONE)
    return InvalidSpecification(Spec, "unknown device type");

  TAVMemPtr<char> Name;
  if (Pos != NotFound && Spec[Pos] == '=') {
    const std::string::size_type End = Spec.find_first_of(":@", Pos + 1);
    const std::string Given = Spec.substr(Pos + 1, End == NotFound ? NotFound : End - Pos - 1);
    // HwDeviceGetByName returns the first match, so a second device of the same name could not be
    // reached by it.
    if (HwDeviceGetByName(Given.c_str()))
      return InvalidSpecification(Spec, "named device already exists");
    Name.reset(av_strdup(Given.c_str()));
    // Pos moves on to the separator after the name, or to NotFound when the name ends the text, so
    // the tests below work the same with and without a name.
    Pos = End;
  } else {
    Name = HwDeviceDefaultName(Type);
  }
  if (!Name)
    return CreationFailed(ENOMEM_CODE);

  AVBufferRef *Created = nullptr;
  int Err = 0;
  if (Pos == NotFound) {
    Err = av_hwdevice_ctx_create(&Created, Type, nullptr, nullptr, 0);
  } else if (Spec[Pos] == ':') {
    // The device text ends at the first comma and the rest is parsed as key=value pairs, so a
    // device text cannot itself contain a comma.
    const std::string::size_type Comma = Spec.find(',', Pos + 1);
    const std::string DeviceText =
        Spec.substr(Pos + 1, Comma == NotFound ? NotFound : Comma - Pos - 1);
    TDictionary Options;
    if (Comma != NotFound &&
        av_dict_parse_string(Options.Ref(), Spec.c_str() + Comma + 1, "=", ",", 0) < 0)
      return InvalidSpecification(Spec, "failed to parse options");
    Err = av_hwdevice_ctx_create(&Created, Type, DeviceText.c_str(), Options.Get(), 0);
  } else {
    // Everything after the @ is the source's name, so this form carries no options. The source
    // must already be listed, since the new device is derived from its reference.
    THWDevice *Source = HwDeviceGetByName(Spec.c_str() + Pos + 1);
    if (!Source)
      return InvalidSpecification(Spec, "invalid source device name");
    Err = av_hwdevice_ctx_create_derived(&Created, Type, Source->device_ref.get(), 0);
  }
  // Ownership passes to the wrapper before the error test, so the early return also releases
  // whatever was created.
  TBufferRefPtr DeviceRef(Created);
  if (Err < 0)
    return CreationFailed(Err);

  AddCreatedDevice(std::move(Name), Type, std::move(DeviceRef), ADevice);
  return 0;
}

// Writes failures to the log but leaves LastOptionMessage alone, unlike the option's path: decoder
// set-up calls this, and in automatic mode a failure just moves on to the next type. A null
// ADevice asks for the type's default device.
int TCustomFFmpegOpt::HwDeviceInitFromType(AVHWDeviceType AType, const char *ADevice,
                                           THWDevice **AResult) {
  TAVMemPtr<char> Name = HwDeviceDefaultName(AType);
  if (!Name)
    return ENOMEM_CODE;
  AVBufferRef *Created = nullptr;
  const int Err = av_hwdevice_ctx_create(&Created, AType, ADevice, nullptr, 0);
  TBufferRefPtr DeviceRef(Created);
  if (Err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", Err);
    return Err;
  }
  AddCreatedDevice(std::move(Name), AType, std::move(DeviceRef), AResult);
  return 0;
}

// Follows the codec's own order of configurations and skips those that do not take a device
// context. It creates nothing, and a type with several listed devices counts as no match, because
// HwDeviceGetByType returns null for it.
THWDevice *TCustomFFmpegOpt::HwDeviceMatchByCodec(const AVCodec *ACodec) {
  for (int I = 0;; ++I) {
    const AVCodecHWConfig *Config = avcodec_get_hw_config(ACodec, I);
    if (!Config)
      return nullptr;
    if (!(Config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      continue;
    if (THWDevice *Device = HwDeviceGetByType(Config->device_type))
      return Device;
  }
}

// The filter device points into the list, so it goes with it.
void TCustomFFmpegOpt::HwDeviceFreeAll() {
  Ffilter_hw_device = nullptr;
  // This drops only the list's references. A codec context that was given a device holds its own,
  // and the device lives until that one is released as well.
  Fhw_devices.clear();
}

// ---- Decoders and encoders --------------------------------------------------------

namespace {

// The device types of a decoder's hardware configurations in their order,
// each once.
std::vector<AVHWDeviceType> ConfigDeviceTypes(const AVCodec *ACodec) {
  std::vector<AVHWDeviceType> Types;
  for (int I = 0;; ++I) {
    const AVCodecHWConfig *Config = avcodec_get_hw_config(ACodec, I);
    if (!Config)
      return Types;
    // Several configurations can name the same device type; without this test FindAutoHwDevice
    // would try again to create a device that has just failed.
    bool Seen = false;
    for (AVHWDeviceType T : Types)
      Seen = Seen || T == Config->device_type;
    if (!Seen)
      Types.push_back(Config->device_type);
  }
}

} // namespace

// -hwaccel auto: a listed device that one of the decoder's configurations
// can use, else the first configuration whose device can be created; none
// leaves the stream to software decoding.
THWDevice *TCustomFFmpegOpt::FindAutoHwDevice(TInputStream &ist) {
  AVCodecContext *Decoder = ist.dec_ctx.get();
  const std::vector<AVHWDeviceType> Types = ConfigDeviceTypes(ist.avdec);
  // Listed devices are tried for all types before anything is created. If the decoder prefers
  // vaapi over cuda but only a cuda device is listed, cuda is used and no vaapi device is opened.
  for (AVHWDeviceType Type : Types)
    if (THWDevice *Device = HwDeviceGetByType(Type)) {
      av_log(Decoder, AV_LOG_INFO, "Using auto hwaccel type %s with existing device %s.\n",
             DeviceTypeName(Type), Device->name.get());
      return Device;
    }
  for (AVHWDeviceType Type : Types) {
    THWDevice *Device = nullptr;
    // A type that cannot be opened is passed over without ending the search. The stream's device
    // text, when set, is offered to each type in turn.
    if (HwDeviceInitFromType(Type, ist.hwaccel_device.get(), &Device) < 0)
      continue;
    if (ist.hwaccel_device)
      av_log(Decoder, AV_LOG_INFO, "Using auto hwaccel type %s with new device created from %s.\n",
             DeviceTypeName(Type), ist.hwaccel_device.get());
    else
      av_log(Decoder, AV_LOG_INFO, "Using auto hwaccel type %s with new default device.\n",
             DeviceTypeName(Type));
    return Device;
  }
  return nullptr;
}

// Ends in one of three ways: the decoder gets a reference to a device, the stream goes on without
// one and the result is 0, or a negative code stops it. Automatic mode without a device is not an
// error, while a generic acceleration without one is.
int TCustomFFmpegOpt::HwDeviceSetupForDecode(TInputStream &ist) {
  AVCodecContext *Decoder = ist.dec_ctx.get();
  const bool Auto = ist.hwaccel_id == HWACCEL_AUTO;
  THWDevice *Device = nullptr;
  int Err = 0;
  if (ist.hwaccel_device) {
    // The text is first taken as the name of a listed device; only when no entry matches is it
    // passed on as a device for the library to open.
    Device = HwDeviceGetByName(ist.hwaccel_device.get());
    if (Device && Auto) {
      // Automatic mode takes the type of the named device, and InitAccelForFormat later accepts
      // only formats of that type.
      ist.hwaccel_device_type = Device->type_;
    } else if (Device && ist.hwaccel_device_type != Device->type_) {
      av_log(Decoder, AV_LOG_ERROR,
             "Invalid hwaccel device specified for decoder: device %s of type %s is not usable "
             "with hwaccel %s.\n",
             Device->name.get(), DeviceTypeName(Device->type_),
             DeviceTypeName(ist.hwaccel_device_type));
      return EINVAL_CODE;
    } else if (!Device && ist.hwaccel_id == HWACCEL_GENERIC) {
      Err = HwDeviceInitFromType(ist.hwaccel_device_type, ist.hwaccel_device.get(), &Device);
    } else if (!Device && !Auto) {
      return 0; // a table acceleration opens its device itself
    }
  } else if (ist.hwaccel_id == HWACCEL_GENERIC) {
    // Null covers both no device and several of this type, so either case opens a new default
    // device.
    Device = HwDeviceGetByType(ist.hwaccel_device_type);
    if (!Device)
      Err = HwDeviceInitFromType(ist.hwaccel_device_type, nullptr, &Device);
  } else if (!Auto) {
    // Without a device text, a stream with a table acceleration or none still gets a listed device
    // if its decoder can use one; finding none is no failure.
    Device = HwDeviceMatchByCodec(ist.avdec);
    if (!Device)
      return 0;
  }

  // Reached in automatic mode when no device text was given or when it names no listed device;
  // FindAutoHwDevice then tries the text as something to open.
  if (Auto && !Device) {
    if (!avcodec_get_hw_config(ist.avdec, 0))
      return 0;
    Device = FindAutoHwDevice(ist);
    if (!Device) {
      av_log(Decoder, AV_LOG_INFO, "Auto hwaccel disabled: no device found.\n");
      // With this value InitAccelForFormat turns down each hardware format, so DecoderGetFormat
      // goes on to the first software one.
      ist.hwaccel_id = HWACCEL_NONE;
      return 0;
    }
    ist.hwaccel_device_type = Device->type_;
  }

  if (!Device) {
    av_log(Decoder, AV_LOG_ERROR,
           "No device available for decoder: device type %s needed for codec %s.\n",
           DeviceTypeName(ist.hwaccel_device_type), ist.avdec->name);
    return Err < 0 ? Err : AVERROR(ENODEV);
  }
  // The old reference is released first because the assignment would otherwise lose it. The new
  // one belongs to the decoder, and a null result means that memory ran out.
  av_buffer_unref(&Decoder->hw_device_ctx);
  Decoder->hw_device_ctx = av_buffer_ref(Device->device_ref.get());
  return Decoder->hw_device_ctx ? 0 : ENOMEM_CODE;
}

int TCustomFFmpegOpt::HwDeviceSetupForEncode(TOutputStream &ost) {
  // Only listed devices are considered, including those that decoder set-up created earlier. An
  // encoder without a match is left as it is and the result is still 0.
  THWDevice *Device = HwDeviceMatchByCodec(ost.enc);
  if (!Device)
    return 0;
  av_buffer_unref(&ost.enc_ctx->hw_device_ctx);
  ost.enc_ctx->hw_device_ctx = av_buffer_ref(Device->device_ref.get());
  return ost.enc_ctx->hw_device_ctx ? 0 : ENOMEM_CODE;
}

// ---- Decoder callbacks ------------------------------------------------------------

int HwaccelDecodeInit(AVCodecContext *s) {
  // The device is already attached to the context by HwDeviceSetupForDecode, so all that remains
  // is to install the copy into memory.
  StreamOf(s).hwaccel_retrieve_data = HwaccelRetrieveData;
  return 0;
}

// A frame already in the wanted format passes through untouched. Otherwise the same AVFrame object
// ends up holding the memory copy; if a step fails, it still holds the hardware frame.
int HwaccelRetrieveData(AVCodecContext *s, AVFrame *AFrame) {
  const TInputStream &ist = StreamOf(s);
  if (AFrame->format == ist.hwaccel_output_format)
    return 0;
  TFramePtr Output(av_frame_alloc());
  if (!Output)
    return ENOMEM_CODE;
  Output->format = ist.hwaccel_output_format;
  int Err = av_hwframe_transfer_data(Output.get(), AFrame, 0);
  if (Err < 0) {
    av_log(s, AV_LOG_ERROR, "Failed to transfer data to output frame: %d.\n", Err);
    return Err;
  }
  // The transfer moves picture data only; timestamps and the other properties have to be copied
  // separately or they would be lost.
  Err = av_frame_copy_props(Output.get(), AFrame);
  if (Err < 0)
    return Err;
  // av_frame_move_ref overwrites its destination without releasing it, so the hardware surface
  // must be given back first.
  av_frame_unref(AFrame);
  av_frame_move_ref(AFrame, Output.get());
  return 0;
}

namespace {

// The decoder's hardware configuration that offers AFormat through a device.
const AVCodecHWConfig *DeviceConfigFor(const AVCodec *ACodec, AVPixelFormat AFormat) {
  for (int I = 0;; ++I) {
    const AVCodecHWConfig *Config = avcodec_get_hw_config(ACodec, I);
    // One exit serves both outcomes: Config is null past the last configuration and otherwise the
    // match.
    if (!Config || ((Config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
                    Config->pix_fmt == AFormat))
      return Config;
  }
}

const THWAccel *TableAccelFor(AVPixelFormat AFormat) {
  for (const THWAccel *Accel = hwaccels; Accel->name; ++Accel)
    if (Accel->pix_fmt == AFormat)
      return Accel;
  return nullptr;
}

void LogAccelFailure(const char *AName, const TInputStream &ist) {
  av_log(nullptr, AV_LOG_FATAL,
         "%s hwaccel requested for input stream #%d:%d, but cannot be initialized.\n", AName,
         ist.file_index, ist.st->index);
}

// Initialises the stream's acceleration for the hardware format AFormat:
// 1 when it is taken, 0 when the format is not the stream's, negative when
// an explicitly requested acceleration fails.
int InitAccelForFormat(AVCodecContext *s, TInputStream &ist, AVPixelFormat AFormat) {
  if (ist.hwaccel_id == HWACCEL_GENERIC || ist.hwaccel_id == HWACCEL_AUTO) {
    const AVCodecHWConfig *Config = DeviceConfigFor(s->codec, AFormat);
    // The pixel format alone does not decide: the configuration must also belong to the device
    // type chosen in set-up, since the attached device is of that type.
    if (!Config || Config->device_type != ist.hwaccel_device_type)
      return 0;
    if (HwaccelDecodeInit(s) < 0) {
      if (ist.hwaccel_id == HWACCEL_AUTO)
        return 0; // automatic mode tries the next format
      LogAccelFailure(DeviceTypeName(Config->device_type), ist);
      return -1;
    }
    return 1;
  }
  const THWAccel *Accel = TableAccelFor(AFormat);
  // The id must match as well, so a CUDA format offered to a stream that did not ask for cuvid is
  // declined.
  if (!Accel || Accel->id != ist.hwaccel_id)
    return 0;
  if (Accel->init(s) < 0) {
    LogAccelFailure(Accel->name, ist);
    return -1;
  }
  return 1;
}

} // namespace

// Walks the decoder's list up to the first software format or the first acceleration taken. For a
// list of cuda, vaapi, yuv420p, a stream set to generic vaapi declines cuda and returns vaapi; a
// stream without acceleration declines both and returns yuv420p.
AVPixelFormat DecoderGetFormat(AVCodecContext *s, const AVPixelFormat *AFormats) {
  TInputStream &ist = StreamOf(s);
  const AVPixelFormat *P = AFormats;
  for (; *P != AV_PIX_FMT_NONE; ++P) {
    const AVPixFmtDescriptor *Desc = av_pix_fmt_desc_get(*P);
    if (!(Desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
      break;
    const int Taken = InitAccelForFormat(s, ist, *P);
    // Returning no format makes a requested acceleration fail visibly instead of slipping into
    // software decoding.
    if (Taken < 0)
      return AV_PIX_FMT_NONE;
    if (Taken == 0)
      continue;
    // The pool comes from QsvInit or CuvidInit. The decoder gets its own reference, so
    // ReleaseFramePool can later drop the stream's without taking the pool from under the decoder.
    if (ist.hw_frames_ctx) {
      av_buffer_unref(&s->hw_frames_ctx);
      s->hw_frames_ctx = av_buffer_ref(ist.hw_frames_ctx.get());
      if (!s->hw_frames_ctx)
        return AV_PIX_FMT_NONE;
    }
    ist.hwaccel_pix_fmt = *P;
    break;
  }
  return *P;
}

int DecoderGetBuffer(AVCodecContext *s, AVFrame *AFrame, int AFlags) {
  TInputStream &ist = StreamOf(s);
  // Both tests matter: the decoder may ask for a software frame although a pool exists, and
  // CuvidInit installs no buffer callback. In those cases the library's default allocates, using
  // the context's hw_frames_ctx for hardware formats.
  if (ist.hwaccel_get_buffer && AFrame->format == ist.hwaccel_pix_fmt)
    return ist.hwaccel_get_buffer(s, AFrame, AFlags);
  return avcodec_default_get_buffer2(s, AFrame, AFlags);
}

namespace {

int QsvGetBuffer(AVCodecContext *s, AVFrame *AFrame, int) {
  return av_hwframe_get_buffer(StreamOf(s).hw_frames_ctx.get(), AFrame, 0);
}

void ReleaseFramePool(AVCodecContext *s) {
  StreamOf(s).hw_frames_ctx.reset();
}

// The engine's shared device as a QSV device, on the -qsv_device child
// device when one is named.
int QsvDeviceInit(TInputStream &ist) {
  TDictionary Options;
  if (ist.qsv_device && *ist.qsv_device) {
    const int Err = av_dict_set(Options.Ref(), "child_device", *ist.qsv_device, 0);
    if (Err < 0)
      return Err;
  }
  AVBufferRef *Created = nullptr;
  const int Err = av_hwdevice_ctx_create(&Created, AV_HWDEVICE_TYPE_QSV, ist.hwaccel_device.get(),
                                         Options.Get(), 0);
  if (Err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Error creating a QSV device\n");
    return Err;
  }
  // The reference goes into the slot shared through the engine, so the next stream finds it filled
  // and does not create another device.
  ist.hw_device_ctx->reset(Created);
  return 0;
}

} // namespace

int QsvInit(AVCodecContext *s) {
  TInputStream &ist = StreamOf(s);
  if (!ist.hw_device_ctx)
    return EINVAL_CODE; // the stream was not bound to its engine
  if (!*ist.hw_device_ctx) {
    const int Err = QsvDeviceInit(ist);
    if (Err < 0)
      return Err;
  }
  // The steps have a fixed order: the pool record is allocated on the device, filled in, and only
  // then initialised, because av_hwframe_ctx_init builds the pool from these fields.
  ist.hw_frames_ctx.reset(av_hwframe_ctx_alloc(ist.hw_device_ctx->get()));
  if (!ist.hw_frames_ctx)
    return ENOMEM_CODE;
  auto *Frames = reinterpret_cast<AVHWFramesContext *>(ist.hw_frames_ctx->data);
  Frames->width = AlignTo32(s->coded_width);
  Frames->height = AlignTo32(s->coded_height);
  Frames->format = AV_PIX_FMT_QSV;
  Frames->sw_format = s->sw_pix_fmt;
  Frames->initial_pool_size = QsvInitialPoolSize;
  static_cast<TQSVFramesContext *>(Frames->hwctx)->frame_type = QsvVideoMemoryDecoderTarget;
  const int Err = av_hwframe_ctx_init(ist.hw_frames_ctx.get());
  if (Err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Error initializing a QSV frame pool\n");
    return Err;
  }
  // The callbacks are installed only once the pool is ready, since QsvGetBuffer takes its surfaces
  // straight from it.
  ist.hwaccel_get_buffer = QsvGetBuffer;
  ist.hwaccel_uninit = ReleaseFramePool;
  return 0;
}

int CuvidInit(AVCodecContext *s) {
  TInputStream &ist = StreamOf(s);
  av_log(s, AV_LOG_VERBOSE, "Initializing cuvid hwaccel\n");
  if (!ist.hw_device_ctx)
    return EINVAL_CODE; // the stream was not bound to its engine
  // An already filled slot is reused, so hwaccel_device matters only to the stream that opens the
  // shared device.
  if (!*ist.hw_device_ctx) {
    AVBufferRef *Created = nullptr;
    const int Err = av_hwdevice_ctx_create(&Created, AV_HWDEVICE_TYPE_CUDA,
                                           ist.hwaccel_device.get(), nullptr, 0);
    if (Err < 0) {
      av_log(s, AV_LOG_ERROR, "Error creating a CUDA device\n");
      return Err;
    }
    ist.hw_device_ctx->reset(Created);
  }
  ist.hw_frames_ctx.reset(av_hwframe_ctx_alloc(ist.hw_device_ctx->get()));
  if (!ist.hw_frames_ctx) {
    av_log(s, AV_LOG_ERROR, "Error creating a CUDA frames context\n");
    return ENOMEM_CODE;
  }
  auto *Frames = reinterpret_cast<AVHWFramesContext *>(ist.hw_frames_ctx->data);
  Frames->format = AV_PIX_FMT_CUDA;
  Frames->sw_format = s->sw_pix_fmt;
  // The pool takes the picture size as it is, without the rounding that QsvInit applies to the
  // coded size.
  Frames->width = s->width;
  Frames->height = s->height;
  av_log(s, AV_LOG_DEBUG,
         "Initializing CUDA frames context: sw_format = %s, width = %d, height = %d\n",
         av_get_pix_fmt_name(Frames->sw_format), Frames->width, Frames->height);
  const int Err = av_hwframe_ctx_init(ist.hw_frames_ctx.get());
  if (Err < 0) {
    av_log(s, AV_LOG_ERROR, "Error initializing a CUDA frame pool\n");
    return Err;
  }
  ist.hwaccel_uninit = ReleaseFramePool;
  return 0;
}

} // namespace ostrelix
