// The black list body over arbitrary text: a refused body leaves the document as
// it was, an accepted one leaves a document that reads back. Nothing is saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api_bodies.h"

static const char* kFile = "<ipblack><tcp><ipv4><ip>192.0.2.1</ip></ipv4></tcp></ipblack>";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    CMarkup doc;
    if (!doc.SetDoc(kFile)) std::abort();
    const std::string before = doc.GetDoc();
    api_body::ipblack_plan plan;
    api_body::outcome r = api_body::ipblack_rewrite(body, doc, plan);
    if (!r.ok() && doc.GetDoc() != before) std::abort();
    if (r.ok()) {
        CMarkup again;
        if (!again.SetDoc(doc.GetDoc())) std::abort();
    }
    return 0;
}
