#pragma once
// A second outbound RTMP client with the pusher's behaviour that keeps no
// stream application; only the frame pool is taken from one.
#include "hub/rtmp_pusher.h"

class RTMPPlayer : public RTMPPusher {
public:
    RTMPPlayer(RTMPApplication* app, bool tls);

    // publishes like the pusher; there is nothing to pull
    int rtmp_pull() { return 0; }
};
