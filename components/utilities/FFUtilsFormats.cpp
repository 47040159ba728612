// The registry of the formats this system defines itself, and the option
// class "FFFormatContext" that makes their private options reachable.

#include "FFUtils.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace ostrelix {

namespace {

// 5.1's format records have no public "next" field, so the lists are our own.
std::mutex RegistryLock;
std::vector<const AVInputFormat *> InputFormats;   // guarded by RegistryLock
std::vector<const AVOutputFormat *> OutputFormats; // guarded by RegistryLock

template <typename T> const T *FindFormat(const std::vector<const T *> &AList, const char *AName) {
  if (!AName)
    return nullptr;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  for (const T *Format : AList)
    if (Format->name && std::strcmp(Format->name, AName) == 0)
      return Format;
  return nullptr;
}

// The AVClass routines run inside the media libraries: no exception may leave.
const char *FormatContextItemName(void *AContext) {
  const auto *S = static_cast<const AVFormatContext *>(AContext);
  if (S->iformat)
    return S->iformat->name;
  if (S->oformat)
    return S->oformat->name;
  return "NULL";
}

void *FormatContextChildNext(void *AObject, void *APrev) {
  auto *S = static_cast<AVFormatContext *>(AObject);
  if (!APrev && S->priv_data &&
      ((S->iformat && S->iformat->priv_class) || (S->oformat && S->oformat->priv_class)))
    return S->priv_data;
  if (S->pb && S->pb->av_class && APrev != S->pb)
    return S->pb;
  return nullptr;
}

// *AIter counts the classes handed out so far: input formats first, then
// output formats; formats without a private class are skipped.
const AVClass *FormatContextChildClassIterate(void **AIter) {
  std::lock_guard<std::mutex> Guard(RegistryLock);
  auto Index = reinterpret_cast<uintptr_t>(*AIter);
  const AVClass *Result = nullptr;
  while (!Result && Index < InputFormats.size() + OutputFormats.size()) {
    Result = Index < InputFormats.size() ? InputFormats[Index]->priv_class
                                         : OutputFormats[Index - InputFormats.size()]->priv_class;
    ++Index;
  }
  *AIter = reinterpret_cast<void *>(Index);
  return Result;
}

AVClassCategory FormatContextGetCategory(void *AContext) {
  return static_cast<const AVFormatContext *>(AContext)->iformat ? AV_CLASS_CATEGORY_DEMUXER
                                                                 : AV_CLASS_CATEGORY_MUXER;
}

const AVOption FormatContextOptions[] = {{}};

} // namespace

void RegisterInputFormat(const AVInputFormat *AFormat) {
  if (!AFormat)
    return;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  if (std::find(InputFormats.begin(), InputFormats.end(), AFormat) == InputFormats.end())
    InputFormats.push_back(AFormat);
}

void RegisterOutputFormat(const AVOutputFormat *AFormat) {
  if (!AFormat)
    return;
  std::lock_guard<std::mutex> Guard(RegistryLock);
  if (std::find(OutputFormats.begin(), OutputFormats.end(), AFormat) == OutputFormats.end())
    OutputFormats.push_back(AFormat);
}

const AVInputFormat *FindInputFormat(const char *AName) {
  return FindFormat(InputFormats, AName);
}

const AVOutputFormat *FindOutputFormat(const char *AName) {
  return FindFormat(OutputFormats, AName);
}

// avutil 56.14.100, as the class was first declared.
const AVClass FormatContextClass = {
    /* class_name */ "FFFormatContext",
    /* item_name */ FormatContextItemName,
    /* option */ FormatContextOptions,
    /* version */ 3673700,
    /* log_level_offset_offset */ 0,
    /* parent_log_context_offset */ 0,
    /* category */ AV_CLASS_CATEGORY_MUXER,
    /* get_category */ FormatContextGetCategory,
    /* query_ranges */ nullptr,
    /* child_next */ FormatContextChildNext,
    /* child_class_iterate */ FormatContextChildClassIterate,
};

} // namespace ostrelix
