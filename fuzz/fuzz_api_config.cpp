// The configuration body over arbitrary text: a refused body leaves the document as
// it was, an accepted one leaves a document that reads back. Nothing is saved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/api_config.h"

static const char* kFile =
    "<config><authurl/><rtp min=\"1\" max=\"2\"/><sock><ipv6>false</ipv6></sock><nat><rtmp/></nat>"
    "<ssl><serverkey/><servercert/></ssl><rtmp><port>1935</port><ssl>false</ssl><chunksize>60000</chunksize></rtmp>"
    "<http><port>8080</port><sport>8181</sport></http><rtc><port>8888</port><enable>true</enable></rtc>"
    "<ims><tcpport>6666</tcpport><udpport>6666</udpport></ims></config>";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    CMarkup doc;
    if (!doc.SetDoc(kFile)) std::abort();
    const std::string before = doc.GetDoc();
    api_body::config_probes probes;
    probes.port_used = [](uint16_t port, bool) { return port == 9999; };
    probes.tls_ok = [](const std::string& k, const std::string& c) { return k == "k" && c == "c"; };
    api_body::config_plan plan;
    api_body::outcome r = api_body::config_rewrite(body, doc, probes, plan);
    if (!r.ok() && doc.GetDoc() != before) std::abort();
    if (r.ok()) {
        CMarkup again;
        if (!again.SetDoc(doc.GetDoc())) std::abort();
    }
    return 0;
}
