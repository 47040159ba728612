// Entry-point variables of libavutil, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/file.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

#include "MyUtils.h"

// Not exported by the 5.1 release and not bound; the code uses the 5.1
// way to the same result: av_frame_get_best_effort_timestamp, av_frame_get_channels, av_frame_get_decode_error_flags, av_frame_get_pkt_duration, av_frame_get_pkt_pos.
#define OSTRELIX_AVUTIL_ENTRY_POINTS(X) \
  X(av_asprintf, av_asprintf) \
  X(av_bprint_finalize, av_bprint_finalize) \
  X(av_bprint_init, av_bprint_init) \
  X(av_bprintf, av_bprintf) \
  X(av_buffer_create, av_buffer_create) \
  X(av_buffer_default_free, av_buffer_default_free) \
  X(av_buffer_ref, av_buffer_ref) \
  X(av_buffer_unref, av_buffer_unref) \
  X(av_compare_ts, av_compare_ts) \
  X(av_default_item_name, av_default_item_name) \
  X(av_dict_copy, av_dict_copy) \
  X(av_dict_count, av_dict_count) \
  X(av_dict_free, av_dict_free) \
  X(av_dict_get, av_dict_get) \
  X(av_dict_parse_string, av_dict_parse_string) \
  X(av_dict_set, av_dict_set) \
  X(av_dict_set_int, av_dict_set_int) \
  X(av_display_rotation_get, av_display_rotation_get) \
  X(av_display_rotation_set, av_display_rotation_set) \
  X(av_expr_eval, av_expr_eval) \
  X(av_expr_free, av_expr_free) \
  X(av_expr_parse, av_expr_parse) \
  X(av_fast_malloc, av_fast_malloc) \
  X(av_fifo_alloc, av_fifo_alloc) \
  X(av_fifo_free, av_fifo_free) \
  X(av_fifo_freep, av_fifo_freep) \
  X(av_fifo_generic_read, av_fifo_generic_read) \
  X(av_fifo_generic_write, av_fifo_generic_write) \
  X(av_fifo_realloc2, av_fifo_realloc2) \
  X(av_fifo_size, av_fifo_size) \
  X(av_fifo_space, av_fifo_space) \
  X(av_find_nearest_q_idx, av_find_nearest_q_idx) \
  X(av_fopen_utf8, av_fopen_utf8) \
  X(av_force_cpu_flags, av_force_cpu_flags) \
  X(av_frame_alloc, av_frame_alloc) \
  X(av_frame_clone, av_frame_clone) \
  X(av_frame_copy_props, av_frame_copy_props) \
  X(av_frame_free, av_frame_free) \
  X(av_frame_get_buffer, av_frame_get_buffer) \
  X(av_frame_move_ref, av_frame_move_ref) \
  X(av_frame_ref, av_frame_ref) \
  X(av_frame_unref, av_frame_unref) \
  X(av_free, av_free) \
  X(av_freep, av_freep) \
  X(av_gcd, av_gcd) \
  X(av_get_bytes_per_sample, av_get_bytes_per_sample) \
  X(av_get_channel_layout, av_get_channel_layout) \
  X(av_get_channel_layout_nb_channels, av_get_channel_layout_nb_channels) \
  X(av_get_channel_layout_string, av_get_channel_layout_string) \
  X(av_get_cpu_flags, av_get_cpu_flags) \
  X(av_get_default_channel_layout, av_get_default_channel_layout) \
  X(av_get_media_type_string, av_get_media_type_string) \
  X(av_get_packed_sample_fmt, av_get_packed_sample_fmt) \
  X(av_get_picture_type_char, av_get_picture_type_char) \
  X(av_get_pix_fmt, av_get_pix_fmt) \
  X(av_get_pix_fmt_name, av_get_pix_fmt_name) \
  X(av_get_sample_fmt, av_get_sample_fmt) \
  X(av_get_sample_fmt_name, av_get_sample_fmt_name) \
  X(av_get_token, av_get_token) \
  X(av_gettime, av_gettime) \
  X(av_gettime_relative, av_gettime_relative) \
  X(av_hwdevice_ctx_create, av_hwdevice_ctx_create) \
  X(av_hwdevice_ctx_create_derived, av_hwdevice_ctx_create_derived) \
  X(av_hwdevice_find_type_by_name, av_hwdevice_find_type_by_name) \
  X(av_hwdevice_get_type_name, av_hwdevice_get_type_name) \
  X(av_hwdevice_iterate_types, av_hwdevice_iterate_types) \
  X(av_hwframe_ctx_alloc, av_hwframe_ctx_alloc) \
  X(av_hwframe_ctx_init, av_hwframe_ctx_init) \
  X(av_hwframe_get_buffer, av_hwframe_get_buffer) \
  X(av_hwframe_transfer_data, av_hwframe_transfer_data) \
  X(av_image_alloc, av_image_alloc) \
  X(av_image_copy, av_image_copy) \
  X(av_image_copy_to_buffer, av_image_copy_to_buffer) \
  X(av_image_fill_linesizes, av_image_fill_linesizes) \
  X(av_image_get_buffer_size, av_image_get_buffer_size) \
  X(av_int_list_length_for_size, av_int_list_length_for_size) \
  X(av_log, av_log) \
  X(av_log_default_callback, av_log_default_callback) \
  X(av_log_get_flags, av_log_get_flags) \
  X(av_log_get_level, av_log_get_level) \
  X(av_log_set_callback, av_log_set_callback) \
  X(av_log_set_flags, av_log_set_flags) \
  X(av_log_set_level, av_log_set_level) \
  X(av_malloc, av_malloc) \
  X(av_malloc_array, av_malloc_array) \
  X(av_mallocz, av_mallocz) \
  X(av_mallocz_array, av_mallocz_array) \
  X(av_max_alloc, av_max_alloc) \
  X(av_opt_copy, av_opt_copy) \
  X(av_opt_eval_flags, av_opt_eval_flags) \
  X(av_opt_eval_int, av_opt_eval_int) \
  X(av_opt_find, av_opt_find) \
  X(av_opt_free, av_opt_free) \
  X(av_opt_get, av_opt_get) \
  X(av_opt_get_double, av_opt_get_double) \
  X(av_opt_next, av_opt_next) \
  X(av_opt_ptr, av_opt_ptr) \
  X(av_opt_set, av_opt_set) \
  X(av_opt_set_bin, av_opt_set_bin) \
  X(av_opt_set_dict, av_opt_set_dict) \
  X(av_opt_set_dict2, av_opt_set_dict2) \
  X(av_opt_set_int, av_opt_set_int) \
  X(av_opt_set_from_string, av_opt_set_from_string) \
  X(av_parse_color, av_parse_color) \
  X(av_parse_cpu_caps, av_parse_cpu_caps) \
  X(av_parse_ratio, av_parse_ratio) \
  X(av_parse_time, av_parse_time) \
  X(av_parse_video_rate, av_parse_video_rate) \
  X(av_parse_video_size, av_parse_video_size) \
  X(av_pix_fmt_desc_get, av_pix_fmt_desc_get) \
  X(av_realloc, av_realloc) \
  X(av_realloc_array, av_realloc_array) \
  X(av_realloc_f, av_realloc_f) \
  X(av_reallocp_array, av_reallocp_array) \
  X(av_reduce, av_reduce) \
  X(av_rescale, av_rescale) \
  X(av_rescale_delta, av_rescale_delta) \
  X(av_rescale_q, av_rescale_q) \
  X(av_rescale_q_rnd, av_rescale_q_rnd) \
  X(av_samples_get_buffer_size, av_samples_get_buffer_size) \
  X(av_strcasecmp, av_strcasecmp) \
  X(av_strdup, av_strdup) \
  X(av_strerror, av_strerror) \
  X(av_strlcat, av_strlcat) \
  X(av_strlcatf, av_strlcatf) \
  X(av_strlcpy, av_strlcpy) \
  X(av_strndup, av_strndup) \
  X(av_strstart, av_strstart) \
  X(av_strtod, av_strtod) \
  X(av_strtok, av_strtok) \
  X(av_usleep, av_usleep) \
  X(avutil_version, avutil_version) \
  X(av_channel_layout_default, av_channel_layout_default) \
  X(av_channel_layout_uninit, av_channel_layout_uninit) \
  X(av_channel_layout_copy, av_channel_layout_copy) \
  X(av_channel_layout_describe, av_channel_layout_describe) \
  X(av_channel_layout_from_mask, av_channel_layout_from_mask) \
  X(av_channel_layout_compare, av_channel_layout_compare) \
  X(av_image_fill_arrays, av_image_fill_arrays) \
  X(av_log_format_line2, av_log_format_line2) \
  X(av_opt_set_chlayout, av_opt_set_chlayout) \
  X(av_opt_set_sample_fmt, av_opt_set_sample_fmt) \
  X(av_opt_set_pixel_fmt, av_opt_set_pixel_fmt) \
  X(av_dict_get_string, av_dict_get_string) \
  X(av_get_pix_fmt_string, av_get_pix_fmt_string) \
  X(av_get_sample_fmt_string, av_get_sample_fmt_string) \
  X(av_frame_make_writable, av_frame_make_writable) \
  X(av_frame_copy, av_frame_copy) \
  X(av_samples_alloc, av_samples_alloc) \
  X(av_samples_copy, av_samples_copy) \
  X(av_samples_set_silence, av_samples_set_silence) \
  X(av_sample_fmt_is_planar, av_sample_fmt_is_planar) \
  X(av_cpu_max_align, av_cpu_max_align) \
  X(av_channel_layout_from_string, av_channel_layout_from_string)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Declares one variable per listed name inside the namespace, where it hides the library's global
// function of the same name: an unqualified av_log(...) here calls through the bound pointer,
// while ::av_log would need the library at link time. AVUtilStubs.cpp expands the same list for
// the definitions and the bind table, so a new function is added in the list alone. The variables
// are usable only between FixupAVUtil and UnfixAVUtil. The list holds names that FFmpeg 5.1 marks
// deprecated, such as av_fifo_alloc and av_get_channel_layout, which is why the warning is
// switched off around the expansion.
OSTRELIX_AVUTIL_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Bind routine: raises Exception for the first missing mandatory name.
void FixupAVUtil(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixAVUtil();

} // namespace ostrelix
