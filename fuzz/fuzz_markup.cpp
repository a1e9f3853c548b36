// The XML reader and writer over arbitrary text: what it reads it writes in a
// form that reads back, and a second save changes nothing; removing every
// element under the root leaves a document that still reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/markup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    CMarkup x;
    if (!x.SetDoc(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    const std::string first = x.GetDoc();
    CMarkup y;
    if (!y.SetDoc(first)) std::abort();
    if (y.GetDoc() != first) std::abort();
    if (y.FindElem() && y.IntoElem()) {
        while (y.FindElem()) {
            y.RemoveElem();
            y.ResetMainPos();
        }
        y.AddElem("n", "t");
    }
    CMarkup z;
    if (!z.SetDoc(y.GetDoc())) std::abort();
    return 0;
}
