/*
 * Builds a pusher with a null application, its own refusal texts and the given application's frame
 * pool.
 */
#include "hub/rtmp_player.h"

#include "hub/rtmp_application.h"

RTMPPlayer::RTMPPlayer(RTMPApplication* app, bool use_tls) : RTMPPusher(nullptr, use_tls) {
    use_frame_pool(app ? app->get_shared_buffer() : nullptr);
    ack_error = " bad ack size";
    cmd_error = " bad amf cmd";
    meta_error = " bad meta";
    log_short_chunk_size = false;
}
