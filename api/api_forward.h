#pragma once
// The body of "/api/forward": read and checked as a whole before any order is
// queued, so a refused request leaves the centre queue as it was.
#include <string>
#include <vector>

#include "api/api_bodies.h"

namespace api_body {

struct forward_entry {
    bool present{false};  // false: the entry lacks "url" or "forward" and is not answered
    bool ssl{false};
    std::string url;
    std::string forward;
    std::string rewrite;  // normalised when it passed
    // why the entry is refused before the running state is asked; empty when
    // it may go on
    std::string refusal;
};

struct forward_plan {
    std::string id;
    std::vector<forward_entry> entries;
};

// host[:port]: a name, an IPv4 address or a bracketed IPv6 address, and a
// decimal port 1-65535 when there is one
bool forward_target_valid(const std::string& target);

// 200 with the plan filled, or the answer the whole request gets: 400 for an
// empty, unreadable or incomplete body or an "id"/"url" carrying control
// characters, 400 "Center id loopback" for an id equal to `own_id`, 500 for a
// member of the wrong JSON type.
outcome forward_read(const std::string& body, const std::string& own_id, forward_plan& plan);

}  // namespace api_body
