/*
 * Builds an endpoint's address: with NAT address "n:1", "h:9/live/a" becomes "n:1/live/a";
 * slashless URLs stay unchanged.
 */
#include "srt/srt_endpoint.h"

#include "core/config.h"

std::string SRTEndpoint::srt_address(bool scheme) const {
    std::string u = m_url;
    if (!Config::mNatSrt.empty()) {
        const auto slash = u.find('/');
        if (slash != std::string::npos) u = Config::mNatSrt + u.substr(slash);
    }
    return scheme ? "srt://" + u : u;
}
