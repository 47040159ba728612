// Entry-point variables of libavcodec, bound by name when the loader opens the
// library and cleared when it closes it. Read from any thread; written only
// by the thread that loads or unloads.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavcodec/avfft.h>
}

#include "MyUtils.h"

// Not exported by the 5.1 release and not bound; the code uses the 5.1
// way to the same result: av_bitstream_filter_close, av_bitstream_filter_filter, av_bitstream_filter_init, av_copy_packet, av_copy_packet_side_data, av_packet_split_side_data, av_parser_change, av_picture_copy, avcodec_copy_context, avcodec_decode_audio4, avcodec_decode_video2, avcodec_encode_audio2, avcodec_encode_video2, avcodec_find_best_pix_fmt_of_2, avcodec_get_context_defaults3, avpicture_fill, avpicture_get_size.
#define OSTRELIX_AVCODEC_ENTRY_POINTS(X) \
  X(av_bsf_alloc, av_bsf_alloc) \
  X(av_bsf_free, av_bsf_free) \
  X(av_bsf_get_by_name, av_bsf_get_by_name) \
  X(av_bsf_init, av_bsf_init) \
  X(av_bsf_receive_packet, av_bsf_receive_packet) \
  X(av_bsf_send_packet, av_bsf_send_packet) \
  X(av_get_audio_frame_duration, av_get_audio_frame_duration) \
  X(av_get_bits_per_sample, av_get_bits_per_sample) \
  X(av_get_exact_bits_per_sample, av_get_exact_bits_per_sample) \
  X(av_packet_get_side_data, av_packet_get_side_data) \
  X(av_packet_move_ref, av_packet_move_ref) \
  X(av_packet_new_side_data, av_packet_new_side_data) \
  X(av_packet_ref, av_packet_ref) \
  X(av_packet_rescale_ts, av_packet_rescale_ts) \
  X(av_packet_unref, av_packet_unref) \
  X(av_parser_close, av_parser_close) \
  X(av_parser_init, av_parser_init) \
  X(avcodec_alloc_context3, avcodec_alloc_context3) \
  X(avcodec_close, avcodec_close) \
  X(avcodec_decode_subtitle2, avcodec_decode_subtitle2) \
  X(avcodec_default_get_buffer2, avcodec_default_get_buffer2) \
  X(avcodec_descriptor_get, avcodec_descriptor_get) \
  X(avcodec_descriptor_get_by_name, avcodec_descriptor_get_by_name) \
  X(avcodec_encode_subtitle, avcodec_encode_subtitle) \
  X(avcodec_find_decoder, avcodec_find_decoder) \
  X(avcodec_find_decoder_by_name, avcodec_find_decoder_by_name) \
  X(avcodec_find_encoder, avcodec_find_encoder) \
  X(avcodec_find_encoder_by_name, avcodec_find_encoder_by_name) \
  X(avcodec_flush_buffers, avcodec_flush_buffers) \
  X(avcodec_free_context, avcodec_free_context) \
  X(avcodec_get_class, avcodec_get_class) \
  X(avcodec_get_frame_class, avcodec_get_frame_class) \
  X(avcodec_get_hw_config, avcodec_get_hw_config) \
  X(avcodec_get_name, avcodec_get_name) \
  X(avcodec_open2, avcodec_open2) \
  X(avcodec_parameters_alloc, avcodec_parameters_alloc) \
  X(avcodec_parameters_copy, avcodec_parameters_copy) \
  X(avcodec_parameters_free, avcodec_parameters_free) \
  X(avcodec_parameters_from_context, avcodec_parameters_from_context) \
  X(avcodec_parameters_to_context, avcodec_parameters_to_context) \
  X(avcodec_receive_frame, avcodec_receive_frame) \
  X(avcodec_receive_packet, avcodec_receive_packet) \
  X(avcodec_send_frame, avcodec_send_frame) \
  X(avcodec_send_packet, avcodec_send_packet) \
  X(avcodec_string, avcodec_string) \
  X(avsubtitle_free, avsubtitle_free) \
  X(av_init_packet, av_init_packet) \
  X(av_new_packet, av_new_packet) \
  X(av_rdft_init, av_rdft_init) \
  X(av_rdft_calc, av_rdft_calc) \
  X(av_rdft_end, av_rdft_end) \
  X(avcodec_version, avcodec_version) \
  X(av_packet_alloc, av_packet_alloc) \
  X(av_packet_free, av_packet_free) \
  X(av_packet_clone, av_packet_clone) \
  X(avcodec_find_best_pix_fmt_of_list, avcodec_find_best_pix_fmt_of_list) \
  X(av_codec_iterate, av_codec_iterate) \
  X(av_codec_is_encoder, av_codec_is_encoder) \
  X(av_codec_is_decoder, av_codec_is_decoder) \
  X(avcodec_get_subtitle_rect_class, avcodec_get_subtitle_rect_class) \
  X(av_bsf_flush, av_bsf_flush)

namespace ostrelix {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
OSTRELIX_AVCODEC_ENTRY_POINTS(OSTRELIX_DECLARE_ENTRY)
#pragma GCC diagnostic pop

// Bind routine: raises Exception for the first missing mandatory name.
void FixupAVCodec(const std::string &ALibName, HMODULE AHandle);
// Unbind routine; safe on a partly bound library.
void UnfixAVCodec();

} // namespace ostrelix
