// Entry-point variables of libavformat, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
// Exported but internal to FFmpeg: no public header declares it.
void avpriv_set_pts_info(AVStream *st, int pts_wrap_bits, unsigned int pts_num,
                         unsigned int pts_den);
}

#include "MyUtils.h"

// Not exported by the 5.1 release and not bound; the code uses the 5.1
// way to the same result: av_apply_bitstream_filters, av_format_set_audio_codec, av_format_set_data_codec, av_format_set_subtitle_codec, av_format_set_video_codec, av_stream_get_recommended_encoder_configuration.
#define OSTRELIX_AVFORMAT_ENTRY_POINTS(X) \
  X(av_codec_get_id, av_codec_get_id) \
  X(av_codec_get_tag2, av_codec_get_tag2) \
  X(av_dump_format, av_dump_format) \
  X(av_filename_number_test, av_filename_number_test) \
  X(av_find_best_stream, av_find_best_stream) \
  X(av_find_input_format, av_find_input_format) \
  X(av_find_program_from_stream, av_find_program_from_stream) \
  X(av_format_inject_global_side_data, av_format_inject_global_side_data) \
  X(av_guess_codec, av_guess_codec) \
  X(av_guess_format, av_guess_format) \
  X(av_interleaved_write_frame, av_interleaved_write_frame) \
  X(av_muxer_iterate, av_muxer_iterate) \
  X(av_new_program, av_new_program) \
  X(av_pkt_dump_log2, av_pkt_dump_log2) \
  X(av_program_add_stream_index, av_program_add_stream_index) \
  X(av_read_frame, av_read_frame) \
  X(av_read_pause, av_read_pause) \
  X(av_read_play, av_read_play) \
  X(av_sdp_create, av_sdp_create) \
  X(av_seek_frame, av_seek_frame) \
  X(av_stream_get_end_pts, av_stream_get_end_pts) \
  X(av_stream_get_parser, av_stream_get_parser) \
  X(av_stream_get_side_data, av_stream_get_side_data) \
  X(av_stream_new_side_data, av_stream_new_side_data) \
  X(av_write_trailer, av_write_trailer) \
  X(avformat_alloc_context, avformat_alloc_context) \
  X(avformat_alloc_output_context2, avformat_alloc_output_context2) \
  X(avformat_close_input, avformat_close_input) \
  X(avformat_find_stream_info, avformat_find_stream_info) \
  X(avformat_free_context, avformat_free_context) \
  X(avformat_get_class, avformat_get_class) \
  X(avformat_match_stream_specifier, avformat_match_stream_specifier) \
  X(avformat_network_deinit, avformat_network_deinit) \
  X(avformat_network_init, avformat_network_init) \
  X(avformat_new_stream, avformat_new_stream) \
  X(avformat_open_input, avformat_open_input) \
  X(avformat_query_codec, avformat_query_codec) \
  X(avformat_seek_file, avformat_seek_file) \
  X(avformat_transfer_internal_stream_timing_info, avformat_transfer_internal_stream_timing_info) \
  X(avformat_write_header, avformat_write_header) \
  X(avio_alloc_context, avio_alloc_context) \
  X(avio_check, avio_check) \
  X(avio_close, avio_close) \
  X(avio_close_dyn_buf, avio_close_dyn_buf) \
  X(avio_closep, avio_closep) \
  X(avio_context_free, avio_context_free) \
  X(avio_feof, avio_feof) \
  X(avio_find_protocol_name, avio_find_protocol_name) \
  X(avio_flush, avio_flush) \
  X(avio_open, avio_open) \
  X(avio_open2, avio_open2) \
  X(avio_open_dyn_buf, avio_open_dyn_buf) \
  X(avio_printf, avio_printf) \
  X(avio_read, avio_read) \
  X(avio_seek, avio_seek) \
  X(avio_size, avio_size) \
  X(avio_w8, avio_w8) \
  X(avio_write, avio_write) \
  X(avpriv_set_pts_info, avpriv_set_pts_info) \
  X(avformat_version, avformat_version) \
  X(av_demuxer_iterate, av_demuxer_iterate) \
  X(av_guess_frame_rate, av_guess_frame_rate) \
  X(av_guess_sample_aspect_ratio, av_guess_sample_aspect_ratio) \
  X(avio_get_dyn_buf, avio_get_dyn_buf) \
  X(av_stream_get_class, av_stream_get_class) \
  X(avformat_index_get_entries_count, avformat_index_get_entries_count) \
  X(avformat_index_get_entry, avformat_index_get_entry) \
  X(av_index_search_timestamp, av_index_search_timestamp) \
  X(av_stream_get_codec_timebase, av_stream_get_codec_timebase) \
  X(av_disposition_from_string, av_disposition_from_string)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVFORMAT_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Optional names, absent from Debian's build: left null there.
using Tff_guess_image2_codec = AVCodecID (*)(const char *filename);
using TMemoryProtocolCallbackProc = void (*)(void);
extern Tff_guess_image2_codec ff_guess_image2_codec;
extern TMemoryProtocolCallbackProc ostrelix_reset_memory_protocol_callback;
extern TMemoryProtocolCallbackProc ostrelix_set_memory_protocol_callback;

// Bind routine: raises Exception for the first missing mandatory name.
void FixupAVFormat(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixAVFormat();

} // namespace ostrelix
