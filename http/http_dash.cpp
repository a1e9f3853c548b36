#include "http/http_dash.h"

// Placeholder until the DASH writer lands: takes nothing, writes nothing.
HTTPDash::HTTPDash(swapio_meta&) {}
HTTPDash::~HTTPDash() = default;
int HTTPDash::put_aachdr(const std::string&) { return -1; }
int HTTPDash::put_spspps(unsigned int, const std::string&) { return -1; }
int HTTPDash::dash_process_audio(SharedBuffer*) { return -1; }
int HTTPDash::dash_process_video(SharedBuffer*) { return -1; }
int HTTPDash::reset() { return 1; }
int HTTPDash::add_track(codec_id, codec_id) { return 0; }
std::string HTTPDash::get_url() { return {}; }
std::string HTTPDash::get_info(bool) { return {}; }
