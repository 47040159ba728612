// Owning wrappers for the media libraries' objects. Every deleter calls the
// bound entry point, so a wrapper must be reset before the libraries are
// unloaded. The wrappers carry no locks: an owner uses them from its own
// thread. Add deleters here as new object kinds are needed.
#pragma once

#include <memory>

#include "../foundation/AVCodecStubs.h"
#include "../foundation/AVFilterStubs.h"
#include "../foundation/AVFormatStubs.h"
#include "../foundation/AVUtilStubs.h"
#include "../foundation/SwResampleStubs.h"
#include "../foundation/SwScaleStubs.h"

namespace ostrelix {

// A format context that we opened with avformat_open_input.
struct TFormatInputDeleter {
  void operator()(AVFormatContext *AContext) const {
    if (avformat_close_input)
      avformat_close_input(&AContext);
  }
};
// A format context that was only allocated (never opened) or is an output.
struct TFormatContextDeleter {
  void operator()(AVFormatContext *AContext) const {
    if (avformat_free_context)
      avformat_free_context(AContext);
  }
};
struct TCodecContextDeleter {
  void operator()(AVCodecContext *AContext) const {
    // The 5.1 libraries free the intra and inter matrices with the context
    // but leave the chroma intra matrix to whoever set it.
    if (AContext && av_freep)
      av_freep(&AContext->chroma_intra_matrix);
    if (avcodec_free_context)
      avcodec_free_context(&AContext);
  }
};
struct TFrameDeleter {
  void operator()(AVFrame *AFrame) const {
    if (av_frame_free)
      av_frame_free(&AFrame);
  }
};
struct TPacketDeleter {
  void operator()(AVPacket *APacket) const {
    if (av_packet_free)
      av_packet_free(&APacket);
  }
};
struct TSwrContextDeleter {
  void operator()(SwrContext *AContext) const {
    if (swr_free)
      swr_free(&AContext);
  }
};
struct TSwsContextDeleter {
  void operator()(SwsContext *AContext) const {
    if (sws_freeContext)
      sws_freeContext(AContext);
  }
};
struct TFilterGraphDeleter {
  void operator()(AVFilterGraph *AGraph) const {
    if (avfilter_graph_free)
      avfilter_graph_free(&AGraph);
  }
};
struct TFilterInOutDeleter {
  void operator()(AVFilterInOut *AInOut) const {
    if (avfilter_inout_free)
      avfilter_inout_free(&AInOut);
  }
};
struct TDictionaryDeleter {
  void operator()(AVDictionary *ADict) const {
    if (av_dict_free)
      av_dict_free(&ADict);
  }
};
// Memory from av_malloc and friends.
struct TAVMemDeleter {
  void operator()(void *APtr) const {
    if (av_free)
      av_free(APtr);
  }
};

using TFormatInputPtr = std::unique_ptr<AVFormatContext, TFormatInputDeleter>;
using TFormatContextPtr = std::unique_ptr<AVFormatContext, TFormatContextDeleter>;
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextDeleter>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameDeleter>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketDeleter>;
using TSwrContextPtr = std::unique_ptr<SwrContext, TSwrContextDeleter>;
using TSwsContextPtr = std::unique_ptr<SwsContext, TSwsContextDeleter>;
using TFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphDeleter>;
using TFilterInOutPtr = std::unique_ptr<AVFilterInOut, TFilterInOutDeleter>;

// Drops the reference held by a packet that is kept for reuse when the scope
// ends; the packet itself stays allocated.
class TPacketUnref {
public:
  explicit TPacketUnref(AVPacket *APacket) : FPacket(APacket) {}
  ~TPacketUnref() {
    if (FPacket && av_packet_unref)
      av_packet_unref(FPacket);
  }
  TPacketUnref(const TPacketUnref &) = delete;
  TPacketUnref &operator=(const TPacketUnref &) = delete;

private:
  AVPacket *FPacket;
};
using TDictionaryPtr = std::unique_ptr<AVDictionary, TDictionaryDeleter>;
template <typename T> using TAVMemPtr = std::unique_ptr<T, TAVMemDeleter>;

// ---- Further kinds used by the transcoding engine's records ----------------

struct TBufferRefDeleter {
  void operator()(AVBufferRef *ARef) const {
    if (av_buffer_unref)
      av_buffer_unref(&ARef);
  }
};
struct TBSFContextDeleter {
  void operator()(AVBSFContext *AContext) const {
    if (av_bsf_free)
      av_bsf_free(&AContext);
  }
};
struct TCodecParametersDeleter {
  void operator()(AVCodecParameters *AParams) const {
    if (avcodec_parameters_free)
      avcodec_parameters_free(&AParams);
  }
};
// An I/O context that we opened with avio_open/avio_open2.
struct TIOContextDeleter {
  void operator()(AVIOContext *AContext) const {
    if (avio_closep)
      avio_closep(&AContext);
  }
};
// An I/O context of our own callbacks (avio_alloc_context): it frees its
// buffer and itself, and never closes what its opaque pointer refers to.
struct TCustomIOContextDeleter {
  void operator()(AVIOContext *AContext) const {
    if (!av_freep || !avio_context_free)
      return;
    av_freep(&AContext->buffer);
    avio_context_free(&AContext);
  }
};
struct TExprDeleter {
  void operator()(AVExpr *AExpr) const {
    if (av_expr_free)
      av_expr_free(AExpr);
  }
};

using TBufferRefPtr = std::unique_ptr<AVBufferRef, TBufferRefDeleter>;
using TBSFContextPtr = std::unique_ptr<AVBSFContext, TBSFContextDeleter>;
using TCodecParametersPtr = std::unique_ptr<AVCodecParameters, TCodecParametersDeleter>;
using TIOContextPtr = std::unique_ptr<AVIOContext, TIOContextDeleter>;
using TExprPtr = std::unique_ptr<AVExpr, TExprDeleter>;
using TCustomIOContextPtr = std::unique_ptr<AVIOContext, TCustomIOContextDeleter>;

// A dictionary that we own and that the media libraries fill through
// AVDictionary** (av_dict_set, avformat_open_input, ...): Ref() hands out the
// address, the destructor frees what is there.
class TDictionary {
public:
  TDictionary() = default;
  ~TDictionary() { Clear(); }
  TDictionary(const TDictionary &) = delete;
  TDictionary &operator=(const TDictionary &) = delete;
  AVDictionary *Get() const { return FDict; }
  AVDictionary **Ref() { return &FDict; }
  // Takes over ADict, freeing what was held before.
  void Reset(AVDictionary *ADict = nullptr) {
    Clear();
    FDict = ADict;
  }
  AVDictionary *Release() {
    AVDictionary *D = FDict;
    FDict = nullptr;
    return D;
  }
  void Clear() {
    if (FDict && av_dict_free)
      av_dict_free(&FDict);
    FDict = nullptr;
  }

private:
  AVDictionary *FDict = nullptr;
};

} // namespace ostrelix
