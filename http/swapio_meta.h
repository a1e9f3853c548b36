#pragma once
// What a stream application tells its file writers (live HLS, live DASH and
// the recording) about the stream they write.
#include "media/media_url.h"

class RTMPAppBase;

struct swapio_meta {
    int path_index{-1};  // parallel record directory, -1 when none is configured
    bool record{false};  // published under the record application
    media_url address;
    RTMPAppBase* app{nullptr};
};
