// The program joins the hub to the stream registry at start-up
// (link_services); these tests' registry gets it the same way, once.
#include <gtest/gtest.h>

#include "hub/rtmp_hub_link.h"

namespace {

class HubLinkEnv : public ::testing::Environment {
public:
    void SetUp() override { RTMPHubLink::install(); }
};

const ::testing::Environment* const kHubLink = ::testing::AddGlobalTestEnvironment(new HubLinkEnv);

}  // namespace
