/*
 * Translates between the forms an AAC configuration takes: the AudioSpecificConfig bytes, the ADTS
 * header and audio_attr. One way, make_adts_header fills an adts_hdr from the config and
 * write_adts_header packs it into seven bytes; the other way, read_adts_header unpacks those bytes
 * and make_aac_config reduces the result to two. The functions share no state. Between the first
 * two calls the caller adds the payload size to aac_frame_length, which starts out covering the
 * header alone.
 */
#include "media/codec.h"

#include "media/bit_reader.h"

uint32_t aac_sample_rate(unsigned index) {
    static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    return index < 13 ? rates[index] : 0;
}

namespace {

// Index 15 is an escape: the rate itself follows in 24 bits, in Hz. Indexes 13 and 14 come out as
// 0.
uint32_t read_rate(bit_reader_t& br) {
    unsigned index = static_cast<unsigned>(br.read(4));
    if (index == 15) return static_cast<uint32_t>(br.read(24));
    return aac_sample_rate(index);
}

// Five bits, where 31 is an escape to six more bits, so the result is 0-30 or 32-95.
unsigned read_object_type(bit_reader_t& br) {
    unsigned t = static_cast<unsigned>(br.read(5));
    if (t == 31) t = 32 + static_cast<unsigned>(br.read(6));
    return t;
}

}  // namespace

// Example: after the two FLV bytes, 12 10 splits into 00010 0100 0010, which is object type 2,
// index 4 (44100 Hz) and 2 channels.
bool rtmp_parse_aac_header(std::string_view header, audio_attr& attr) {
    if (header.empty()) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(header.data());
    bit_reader_t br;
    br.init(p, p + header.size());
    br.read(16);
    unsigned type = read_object_type(br);
    uint32_t rate = read_rate(br);
    uint8_t channels = static_cast<uint8_t>(br.read(4));
    // Types 5 and 29 announce an extension: its sampling rate comes next and replaces the core
    // rate in attr. The core object type after it is read and dropped.
    if (type == 5 || type == 29) {
        rate = read_rate(br);
        read_object_type(br);
    }
    attr.sample_rate = rate;
    attr.channels = channels;
    return true;
}

int get_pcm_attr(audio_attr& attr) {
    attr.bits = 16;
    attr.channels = 1;
    attr.sample_rate = 8000;
    return 0;
}

// ADTS stores the object type minus one, hence the + 1. Profile 1, index 4 and 2 channels give 12
// 10.
void make_aac_config(const adts_hdr& hdr, char config[2]) {
    config[0] = static_cast<char>(((hdr.profile + 1) << 3) | (hdr.sampling_frequency_index >> 1));
    config[1] = static_cast<char>(((hdr.sampling_frequency_index & 1) << 7) | (hdr.channel_configuration << 3));
}

bool make_adts_header(std::string_view config, adts_hdr& hdr) {
    if (config.size() < 2) return false;
    const uint8_t b0 = static_cast<uint8_t>(config[0]);
    const uint8_t b1 = static_cast<uint8_t>(config[1]);
    hdr.syncword = 0xFFF;
    hdr.id = 0;
    hdr.layer = 0;
    // 1 means no CRC follows, which matches the seven bytes write_adts_header produces.
    hdr.protection_absent = 1;
    hdr.profile = (b0 >> 3) - 1;
    hdr.sampling_frequency_index = ((b0 & 7) << 1) | (b1 >> 7);
    hdr.private_bit = 0;
    hdr.channel_configuration = (b1 >> 3) & 15;
    hdr.original_copy = 0;
    hdr.home = 0;
    hdr.copyright_identification_bit = 0;
    hdr.copyright_identification_start = 0;
    hdr.aac_frame_length = 7;
    // All ones is the ADTS mark for a variable bit rate.
    hdr.adts_buffer_fullness = 0x7FF;
    hdr.number_of_raw_data_blocks_in_frame = 0;
    return true;
}

// Fills exactly seven bytes, so out must have room for them.
bool write_adts_header(const adts_hdr& h, uint8_t* out) {
    // every field masked to its width, so a 4-bit channel configuration cannot
    // spill into the private bit
    const unsigned sync = static_cast<unsigned>(h.syncword) & 0xFFF;
    const unsigned ch = static_cast<unsigned>(h.channel_configuration) & 7;
    const unsigned len = static_cast<unsigned>(h.aac_frame_length) & 0x1FFF;
    const unsigned full = static_cast<unsigned>(h.adts_buffer_fullness) & 0x7FF;
    out[0] = static_cast<uint8_t>(sync >> 4);
    out[1] = static_cast<uint8_t>(((sync & 0xF) << 4) | ((h.id & 1) << 3) | ((h.layer & 3) << 1) |
                                  (h.protection_absent & 1));
    out[2] = static_cast<uint8_t>(((h.profile & 3) << 6) | ((h.sampling_frequency_index & 15) << 2) |
                                  ((h.private_bit & 1) << 1) | (ch >> 2));
    out[3] = static_cast<uint8_t>(((ch & 3) << 6) | ((h.original_copy & 1) << 5) | ((h.home & 1) << 4) |
                                  ((h.copyright_identification_bit & 1) << 3) |
                                  ((h.copyright_identification_start & 1) << 2) | (len >> 11));
    // The 13-bit length is spread 2 + 8 + 3 over bytes 3 to 5: 263 gives 0, 32 and 7.
    out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((len & 7) << 5) | (full >> 6));
    out[6] = static_cast<uint8_t>(((full & 0x3F) << 2) | (h.number_of_raw_data_blocks_in_frame & 3));
    return true;
}

// Fields are unpacked as found. True says that seven bytes were there, so the caller compares
// syncword with 0xFFF itself.
bool read_adts_header(const uint8_t* in, size_t len, adts_hdr& h) {
    if (!in || len < 7) return false;
    h.syncword = (in[0] << 4) | (in[1] >> 4);
    h.id = (in[1] >> 3) & 1;
    h.layer = (in[1] >> 1) & 3;
    h.protection_absent = in[1] & 1;
    h.profile = in[2] >> 6;
    h.sampling_frequency_index = (in[2] >> 2) & 15;
    h.private_bit = (in[2] >> 1) & 1;
    h.channel_configuration = ((in[2] & 1) << 2) | (in[3] >> 6);
    h.original_copy = (in[3] >> 5) & 1;
    h.home = (in[3] >> 4) & 1;
    h.copyright_identification_bit = (in[3] >> 3) & 1;
    h.copyright_identification_start = (in[3] >> 2) & 1;
    h.aac_frame_length = ((in[3] & 3) << 11) | (in[4] << 3) | (in[5] >> 5);
    h.adts_buffer_fullness = ((in[5] & 0x1F) << 6) | (in[6] >> 2);
    h.number_of_raw_data_blocks_in_frame = in[6] & 3;
    return true;
}
