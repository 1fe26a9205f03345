// tests/player/decoding/CraftedFrames.h - hand-made H.264 and H.265 frames that an encoder
// never writes: parameter sets with hostile values, and real frames with NAL units replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/Bitstream.h"

namespace kavrel::test {

// Writes an RBSP bit by bit (u(n), ue(v), se(v)) and closes it into one Annex B NAL unit.
class RbspWriter {
 public:
  void Bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Ue(std::uint32_t value) {
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    for (int i = 0; i < length; ++i) Bit(0);
    for (int i = length; i >= 0; --i) Bit(static_cast<int>((coded >> i) & 1));
  }
  void Se(std::int32_t value) {
    Ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1)
                 : static_cast<std::uint32_t>(-2 * static_cast<std::int64_t>(value)));
  }
  // Start code, header bytes, the bits with their stop bit, and the emulation prevention bytes
  // a decoder expects.
  std::vector<std::uint8_t> Nal(const std::vector<std::uint8_t>& header) {
    Bit(1);
    while (used_ != 0) Bit(0);
    std::vector<std::uint8_t> nal;
    nal.reserve(4 + header.size() + bytes_.size() * 3 / 2);
    for (std::uint8_t b : {0, 0, 0, 1}) nal.push_back(b);
    for (std::uint8_t b : header) nal.push_back(b);
    int zeros = 0;
    for (std::uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    bytes_.clear();
    return nal;
  }

 private:
  void Bit(int bit) {
    if (used_ == 0) bytes_.push_back(0);
    if (bit != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;  // bits taken in the last byte
};

// An H.264 key frame (SPS, PPS, IDR slice) whose SPS claims a picture of widthMbs x heightMbs
// macroblocks. libavcodec's own check of the SPS lets 1000 x 1000 (16000 x 16000 pixels) by.
inline std::vector<std::uint8_t> H264KeyFrame(std::uint32_t widthMbs, std::uint32_t heightMbs) {
  RbspWriter w;
  std::vector<std::uint8_t> frame;
  auto add = [&frame](const std::vector<std::uint8_t>& nal) {
    frame.insert(frame.end(), nal.begin(), nal.end());
  };
  w.Bits(66, 8);  // Baseline profile
  w.Bits(0, 8);   // constraint flags
  w.Bits(51, 8);  // level 5.1
  w.Ue(0);        // seq_parameter_set_id
  w.Ue(0);        // log2_max_frame_num_minus4
  w.Ue(2);        // pic_order_cnt_type 2: no order count in the slices
  w.Ue(1);        // max_num_ref_frames
  w.Bits(0, 1);   // gaps_in_frame_num_value_allowed_flag
  w.Ue(widthMbs - 1);
  w.Ue(heightMbs - 1);
  w.Bits(1, 1);  // frame_mbs_only_flag
  w.Bits(1, 1);  // direct_8x8_inference_flag
  w.Bits(0, 1);  // frame_cropping_flag
  w.Bits(0, 1);  // vui_parameters_present_flag
  add(w.Nal({0x67}));
  w.Ue(0);       // pic_parameter_set_id
  w.Ue(0);       // seq_parameter_set_id
  w.Bits(0, 1);  // entropy_coding_mode_flag: CAVLC
  w.Bits(0, 1);  // bottom_field_pic_order_in_frame_present_flag
  w.Ue(0);       // num_slice_groups_minus1
  w.Ue(0);       // num_ref_idx_l0_default_active_minus1
  w.Ue(0);       // num_ref_idx_l1_default_active_minus1
  w.Bits(0, 1);  // weighted_pred_flag
  w.Bits(0, 2);  // weighted_bipred_idc
  w.Se(0);       // pic_init_qp_minus26
  w.Se(0);       // pic_init_qs_minus26
  w.Se(0);       // chroma_qp_index_offset
  w.Bits(1, 1);  // deblocking_filter_control_present_flag
  w.Bits(0, 1);  // constrained_intra_pred_flag
  w.Bits(0, 1);  // redundant_pic_cnt_present_flag
  add(w.Nal({0x68}));
  w.Ue(0);                       // first_mb_in_slice
  w.Ue(7);                       // slice_type: I, all of the picture
  w.Ue(0);                       // pic_parameter_set_id
  w.Bits(0, 4);                  // frame_num
  w.Ue(0);                       // idr_pic_id
  w.Bits(0, 1);                  // no_output_of_prior_pics_flag
  w.Bits(0, 1);                  // long_term_reference_flag
  w.Se(0);                       // slice_qp_delta
  w.Ue(1);                       // disable_deblocking_filter_idc
  for (int i = 0; i < 4; ++i) {  // a few I_16x16 macroblocks of nothing much
    w.Ue(1);
    w.Ue(0);
    w.Se(0);
  }
  add(w.Nal({0x65}));
  return frame;
}

// The frame again, each NAL unit (header bytes and payload) as edit leaves it: edit is given
// the unit's bytes and may change them, or clear them to leave the unit out.
inline std::vector<std::uint8_t> EditNalUnits(
    const std::vector<std::uint8_t>& frame,
    const std::function<void(std::vector<std::uint8_t>*)>& edit) {
  std::vector<std::uint8_t> out;
  codec::NalUnitReader reader(frame.data(), frame.size());
  codec::NalUnit unit;
  while (reader.Next(&unit)) {
    std::vector<std::uint8_t> bytes(unit.data, unit.data + unit.size);
    edit(&bytes);
    if (bytes.empty()) continue;
    for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

inline int H265NalType(const std::vector<std::uint8_t>& unit) { return (unit[0] >> 1) & 0x3f; }
inline constexpr int kH265Sps = 33;
inline bool IsH265KeySlice(const std::vector<std::uint8_t>& unit) {
  return H265NalType(unit) >= 16 && H265NalType(unit) <= 23;  // IRAP pictures
}

}  // namespace kavrel::test
