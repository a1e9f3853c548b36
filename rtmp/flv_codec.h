#pragma once
// FLV tag fields <-> the server's codec numbers, codec names for listings,
// and where a stream's recordings go. Stateless.
#include <cstdint>
#include <map>
#include <string>

#include "media/amf0.h"
#include "media/media_attr.h"

struct media_url;

// FourCCs of the extended video header, first character in the lowest byte
constexpr uint32_t kFourCCHvc1 = 0x31637668;
constexpr uint32_t kFourCCVp09 = 0x39307076;
constexpr uint32_t kFourCCAv01 = 0x31307661;

int rtmp_sound_format(char b);
int rtmp_sound_rate(char b);
int rtmp_sound_size(char b);
int rtmp_sound_channel(char b);
int rtmp_sound_attr(char b, audio_attr& a);
// FLV rate code of a sample rate; -1 for rates FLV cannot carry
int rtmp_sound_samplerate(int hz);

int rtmp_acodecid(unsigned int id);
int rtmp_vcodecid(unsigned int id);
const char* rtmp_acodec(unsigned int id);
const char* rtmp_vcodec(unsigned int id);

int rtmp_get_codec_id(std::map<std::string, AMFValue>& meta, const std::string& key);

std::string get_rec_mode(bool record);
// Today's record directory of a stream, created; empty when it cannot be
// created, the index names no record root, or the names would leave the root.
std::string get_rec_store(int index, media_url& url);
