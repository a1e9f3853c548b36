#pragma once
// A hub frame holding a given message body, for the encoder and pool tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "media/shared_buffer.h"

namespace test_support {

inline SharedBuffer* frame_of(uint8_t type, uint8_t kind, const std::string& body) {
    auto* f = new SharedBuffer();
    EXPECT_TRUE(f->auto_size(body.size() ? body.size() : 1));
    memcpy(f->data, body.data(), body.size());
    f->length = body.size();
    f->msg_type = type;
    f->kind = kind;
    return f;
}

}  // namespace test_support
