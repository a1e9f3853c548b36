// The GB28181 platform body over arbitrary text: a refused body leaves the document as
// it was, an accepted one leaves a document that reads back. Nothing is saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api_bodies.h"

static const char* kFile = "<gb28181><regtimeout>60</regtimeout><platforms/></gb28181>";
static const std::vector<api_body::gb_platform> kRunning = {{"n", "1", "2", "3", "pw"}};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    CMarkup doc;
    if (!doc.SetDoc(kFile)) std::abort();
    const std::string before = doc.GetDoc();
    std::vector<api_body::gb_platform> next;
    api_body::outcome r = api_body::gb28181_rewrite(body, doc, kRunning, next);
    if (!r.ok() && doc.GetDoc() != before) std::abort();
    if (r.ok()) {
        CMarkup again;
        if (!again.SetDoc(doc.GetDoc())) std::abort();
    }
    return 0;
}
