#pragma once
// MPEG-2 program stream (ISO/IEC 13818-1) carried in RTP, as GB28181 devices
// send it: the packs of one released frame are walked and their video
// elementary stream is cut into H.264 NAL units.
#include <vector>

#include "rtp/rtp_reorder.h"

namespace Ferrolite {

// 0, or -1 when no unit record can be had (packs not yet walked are dropped,
// units already appended stay). A NAL unit still open at the end of a frame
// whose last packet carries no marker is kept in the stream and finished by
// the next frame. video or audio may be null: no units of that kind.
int get_data_ps(RTPStream* stream, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>* video,
                std::vector<media_data*>* audio);

// The end (one past) of the access unit whose first unit is units[from]: the
// next unit with another timestamp, a delimiter, or, after a slice, a
// parameter set, an SEI or the first slice of another picture. A release
// may hold more than one frame (a first frame at timestamp 0 goes out with
// the next), and each frame is one message downstream.
size_t ps_access_unit_end(const std::vector<media_data*>& units, size_t from);

// The longest NAL unit kept across frames: the largest frame the hub takes
// (rtmp/maxsize, and never past the 24-bit length of an RTMP message). A
// unit growing past it is dropped and counted in the stream's ps_oversize.
size_t ps_max_unit();

// One pack: its video elementary-stream bytes appended to es, and, when
// audio is given, one unit per audio PES. Exposed for the fuzz target.
int ps_walk_pack(RTPStream* stream, const uint8_t* pack, size_t size, uint32_t ts, std::string& es,
                 std::vector<media_data*>* audio);

}  // namespace Ferrolite
