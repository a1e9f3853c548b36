/*
 * Builds and takes apart the AVC decoder configuration record and reads picture size and frame
 * rate out of an H.264 SPS. The writer emits the bare record, while both readers of a header
 * expect five tag bytes in front of it, so their offsets are five higher. The SPS parser works on
 * a private copy with the emulation-prevention bytes removed, then walks the fields strictly in
 * order, because each field's position depends on those before it. Most reads go unchecked one by
 * one: the bit reader's overrun flag stays set and is tested before the size is used.
 */
#include "media/avc.h"

#include <climits>
#include <vector>

#include "media/bit_reader.h"

void strip_emulation_prevention(uint8_t* buf, size_t& len) {
    if (!buf || len < 3) return;
    // `w` never passes `r`, so compacting in place cannot overwrite a byte still to be read. 00 00
    // 03 01 becomes 00 00 01.
    size_t w = 0;
    unsigned zeros = 0;
    for (size_t r = 0; r < len; ++r) {
        uint8_t b = buf[r];
        if (zeros >= 2 && b == 0x03) {
            // the prevention byte ends the zero run: the zeros before it never
            // combine with what follows
            zeros = 0;
            continue;
        }
        zeros = (b == 0) ? zeros + 1 : 0;
        buf[w++] = b;
    }
    len = w;
}

namespace {

void put16(std::string& out, size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Reads two bytes without a bounds check; callers test the length first.
unsigned be16(const uint8_t* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

void skip_scaling_list(bit_reader_t& br, int size) {
    // Each entry is coded as a difference from the one before, starting from 8. Once `next`
    // becomes 0 the rest of the list repeats `last` and takes no more bits: a first delta of -8
    // ends the reading at once.
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.overrun; ++j) {
        if (next != 0) {
            int64_t delta = br.read_signed_golomb();
            if (delta < -128 || delta > 127) {  // out of range: give up the walk
                // Borrowing the overrun flag also stops the caller's loop and makes the parser
                // return false at its later check.
                br.overrun = 1;
                return;
            }
            next = static_cast<int>((last + delta + 256) % 256);
        }
        last = (next == 0) ? last : next;
    }
}

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. A wrong
// answer here would shift every later field.
bool high_profile(unsigned p) {
    switch (p) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
        case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Level 6.2 allows at most sqrt(8 * 139264) macroblocks per side.
constexpr uint64_t kMaxMbsPerSide = 1055;

}  // namespace

bool rtmp_write_avc_header(std::string_view sps, std::string_view pps, std::string& out) {
    // Checked before the first push, so a refusal leaves `out` as it was. Four bytes are needed
    // because sps[1] and sps[3] are read below.
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return false;
    out.push_back(0x01);
    out.push_back(sps[1]);
    out.push_back(0x00);
    out.push_back(sps[3]);
    // The low two bits hold the length size minus one, so 3 announces 4-byte unit lengths.
    out.push_back(0x03);
    out.push_back(0x01);
    put16(out, sps.size());
    out.append(sps);
    out.push_back(0x01);
    put16(out, pps.size());
    out.append(pps);
    return true;
}

bool rtmp_write_avc_header(const video_attr& attr, std::string& out) {
    return rtmp_write_avc_header(attr.sps, attr.pps, out);
}

int get_rtmp_sps_pps(std::string_view header, int& length_size, video_attr& attr) {
    const size_t n = header.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(header.data());
    if (n < 13) return -1;
    // Index 9 is five tag bytes plus the record's first four. With an SPS length of 20, the SPS
    // fills 13 to 32, the PPS count is at 33, its length at 34 and 35, and the PPS starts at 36.
    length_size = (p[9] & 3) + 1;
    if ((p[10] & 0x1F) != 1) return -2;
    size_t l = be16(p + 11);
    if (l + 12 >= n) return -3;
    // Stored before the PPS is checked, so results -4 to -6 leave the new SPS and length_size
    // behind.
    attr.sps.assign(header.substr(13, l));
    if (l + 15 >= n) return -4;
    if ((p[13 + l] & 0x1F) != 1) return -5;
    size_t m = be16(p + 14 + l);
    if (n < l + m + 16) return -6;
    attr.pps.assign(header.substr(16 + l, m));
    return 0;
}

bool rtmp_parse_avc_header(std::string_view data, bool is_raw_sps, int& width, int& height, int& fps) {
    if (data.empty()) return false;
    std::string_view sps = data;
    if (!is_raw_sps) {
        // prefix(5) version profile compat level lengthsize count length(2)
        if (data.size() < 11) return false;
        if ((static_cast<uint8_t>(data[10]) & 0x1F) == 0) return false;
        if (data.size() < 14) return false;
        size_t l = be16(reinterpret_cast<const uint8_t*>(data.data()) + 11);
        // substr cuts a length that runs past the data; the parse then works with the bytes that
        // are there.
        sps = data.substr(13, l);
    }
    // Stripping edits in place and the input is a read-only view, hence the copy.
    std::vector<uint8_t> copy(sps.begin(), sps.end());
    size_t len = copy.size();
    strip_emulation_prevention(copy.data(), len);

    bit_reader_t br;
    br.init(copy.data(), copy.data() + len);
    if ((br.read(8) & 0x1F) != 7) return false;
    unsigned profile = static_cast<unsigned>(br.read(8));
    br.read(16);
    br.read_golomb();  // seq_parameter_set_id

    // Profiles without the field are 4:2:0, which is chroma format 1.
    uint64_t chroma = 1;
    bool separate_planes = false;
    if (high_profile(profile)) {
        chroma = br.read_golomb();
        if (chroma > 3) return false;
        if (chroma == 3) separate_planes = br.read(1) != 0;
        br.read_golomb();  // bit_depth_luma_minus8
        br.read_golomb();  // bit_depth_chroma_minus8
        br.read(1);        // qpprime_y_zero_transform_bypass_flag
        if (br.read(1)) {  // seq_scaling_matrix_present_flag
            int lists = (chroma == 3) ? 12 : 8;
            for (int i = 0; i < lists && !br.overrun; ++i) {
                // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 has
                // four more of the latter.
                if (br.read(1)) skip_scaling_list(br, i < 6 ? 16 : 64);
            }
        }
    }
    br.read_golomb();  // log2_max_frame_num_minus4
    uint64_t poc_type = br.read_golomb();
    if (poc_type > 2) return false;
    if (poc_type == 0) {
        br.read_golomb();
    } else if (poc_type == 1) {
        br.read(1);
        br.read_golomb();
        br.read_golomb();
        uint64_t cycle = br.read_golomb();
        // Bounds the loop below, whose count comes straight from the stream.
        if (cycle > 255) return false;
        for (uint64_t i = 0; i < cycle && !br.overrun; ++i) br.read_golomb();
    }
    br.read_golomb();  // max_num_ref_frames
    br.read(1);        // gaps_in_frame_num_value_allowed_flag
    uint64_t w = br.read_golomb();
    uint64_t h = br.read_golomb();
    unsigned frame_mbs_only = static_cast<unsigned>(br.read(1));
    if (!frame_mbs_only) br.read(1);
    br.read(1);  // direct_8x8_inference_flag
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (br.read(1)) {
        left = br.read_golomb();
        right = br.read_golomb();
        top = br.read_golomb();
        bottom = br.read_golomb();
    }
    // an SPS that ends before its picture size is not one we can trust
    if (br.overrun) return false;
    if (w + 1 > kMaxMbsPerSide || h + 1 > kMaxMbsPerSide) return false;

    // Crop offsets count in units that depend on chroma sampling and on field coding. For 1080p, w
    // = 119 and h = 67 give 1920x1088; in 4:2:0 progressive crop_y is 2, so bottom = 4 cuts 8 rows
    // and leaves 1080.
    uint64_t crop_x = 1, crop_y = 2 - frame_mbs_only;
    unsigned chroma_array_type = separate_planes ? 0 : static_cast<unsigned>(chroma);
    if (chroma_array_type != 0) {
        unsigned sub_w = (chroma_array_type == 3) ? 1 : 2;
        unsigned sub_h = (chroma_array_type == 1) ? 2 : 1;
        crop_x = sub_w;
        crop_y = sub_h * (2 - frame_mbs_only);
    }
    const uint64_t full_w = (w + 1) * 16;
    const uint64_t full_h = (2 - frame_mbs_only) * 16 * (h + 1);
    // crop offsets bounded before they are multiplied
    if (left > full_w || right > full_w || top > full_h || bottom > full_h) return false;
    const uint64_t cut_w = crop_x * (left + right), cut_h = crop_y * (top + bottom);
    // A crop that takes the whole picture is refused, so width and height come out positive.
    if (cut_w >= full_w || cut_h >= full_h) return false;
    width = static_cast<int>(full_w - cut_w);
    height = static_cast<int>(full_h - cut_h);

    // The size is already stored, so a VUI that breaks off still returns true and just leaves fps
    // alone.
    if (br.read(1)) {  // vui_parameters_present_flag
        // Aspect ratio code 255 means an explicit 16:16 bit ratio follows.
        if (br.read(1) && br.read(8) == 255) br.read(32);
        if (br.read(1)) br.read(1);
        if (br.read(1)) {
            br.read(4);
            if (br.read(1)) br.read(24);
        }
        if (br.read(1)) {
            br.read_golomb();
            br.read_golomb();
        }
        if (br.read(1)) {
            uint64_t units = br.read(32);
            uint64_t scale = br.read(32);
            br.read(1);
            if (!br.overrun) {
                if (units == 0) {
                    fps = 0;
                } else {
                    // H.264 ticks count fields, two per frame: units 1 and scale 50 give 25. The
                    // cast truncates, so 1001 and 60000 give 29.
                    float f = static_cast<float>(scale) / (static_cast<float>(units) * 2.0f);
                    // Converting a float beyond the int range is undefined, so such a rate becomes
                    // 0.
                    fps = (f < static_cast<float>(INT_MAX)) ? static_cast<int>(f) : 0;
                }
            }
        }
    }
    return true;
}
