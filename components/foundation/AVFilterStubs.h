// Entry-point variables of libavfilter, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersrc.h>
#include <libavfilter/buffersink.h>
}

#include "MyUtils.h"

// Not exported by the 5.1 release and not bound; the code uses the 5.1
// way to the same result: avfilter_next.
#define OSTRELIX_AVFILTER_ENTRY_POINTS(X) \
  X(av_buffersink_get_channel_layout, av_buffersink_get_channel_layout) \
  X(av_buffersink_get_channels, av_buffersink_get_channels) \
  X(av_buffersink_get_format, av_buffersink_get_format) \
  X(av_buffersink_get_frame_flags, av_buffersink_get_frame_flags) \
  X(av_buffersink_get_h, av_buffersink_get_h) \
  X(av_buffersink_get_hw_frames_ctx, av_buffersink_get_hw_frames_ctx) \
  X(av_buffersink_get_sample_rate, av_buffersink_get_sample_rate) \
  X(av_buffersink_get_type, av_buffersink_get_type) \
  X(av_buffersink_get_w, av_buffersink_get_w) \
  X(av_buffersink_set_frame_size, av_buffersink_set_frame_size) \
  X(av_buffersrc_add_frame, av_buffersrc_add_frame) \
  X(av_buffersrc_add_frame_flags, av_buffersrc_add_frame_flags) \
  X(av_buffersrc_close, av_buffersrc_close) \
  X(av_buffersrc_get_nb_failed_requests, av_buffersrc_get_nb_failed_requests) \
  X(av_buffersrc_parameters_alloc, av_buffersrc_parameters_alloc) \
  X(av_buffersrc_parameters_set, av_buffersrc_parameters_set) \
  X(avfilter_get_by_name, avfilter_get_by_name) \
  X(avfilter_graph_alloc, avfilter_graph_alloc) \
  X(avfilter_graph_alloc_filter, avfilter_graph_alloc_filter) \
  X(avfilter_graph_config, avfilter_graph_config) \
  X(avfilter_graph_create_filter, avfilter_graph_create_filter) \
  X(avfilter_graph_free, avfilter_graph_free) \
  X(avfilter_graph_parse2, avfilter_graph_parse2) \
  X(avfilter_graph_parse_ptr, avfilter_graph_parse_ptr) \
  X(avfilter_graph_queue_command, avfilter_graph_queue_command) \
  X(avfilter_graph_request_oldest, avfilter_graph_request_oldest) \
  X(avfilter_graph_send_command, avfilter_graph_send_command) \
  X(avfilter_graph_set_auto_convert, avfilter_graph_set_auto_convert) \
  X(avfilter_init_str, avfilter_init_str) \
  X(avfilter_inout_alloc, avfilter_inout_alloc) \
  X(avfilter_inout_free, avfilter_inout_free) \
  X(avfilter_link, avfilter_link) \
  X(avfilter_pad_get_name, avfilter_pad_get_name) \
  X(avfilter_pad_get_type, avfilter_pad_get_type) \
  X(avfilter_version, avfilter_version) \
  X(av_filter_iterate, av_filter_iterate) \
  X(av_buffersink_get_ch_layout, av_buffersink_get_ch_layout) \
  X(av_buffersink_get_time_base, av_buffersink_get_time_base) \
  X(av_buffersink_get_frame_rate, av_buffersink_get_frame_rate) \
  X(av_buffersink_get_sample_aspect_ratio, av_buffersink_get_sample_aspect_ratio) \
  X(av_buffersink_get_frame, av_buffersink_get_frame) \
  X(av_buffersink_get_samples, av_buffersink_get_samples) \
  X(avfilter_graph_get_filter, avfilter_graph_get_filter) \
  X(avfilter_graph_dump, avfilter_graph_dump)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVFILTER_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Bind routine: raises Exception for the first missing mandatory name.
void FixupAVFilter(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixAVFilter();

} // namespace ostrelix
