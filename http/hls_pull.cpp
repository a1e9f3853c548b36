/*
 * Holds a playlist URL and, on each exec(), fetches it with one GET and reduces the outcome to a
 * single code.
 */
#include "http/hls_pull.h"

#include "http/http_package.h"

HLSClient::HLSClient(bool tls) : HTTPClient(tls) {}

HLSClient::~HLSClient() = default;

int HLSClient::init(const std::string& url) {
    m_url = url;
    return 0;
}

int HLSClient::uninit() { return 0; }

int HLSClient::exec() {
    if (m_url.empty()) return 2003;
    HttpPackage response;
    const int rc = HTTPClient::call_get(m_url, response, nullptr);
    if (rc != 0) return rc;
    const std::string code = response.get_code();
    // Emptiness is tested apart, because a search for non-digits finds none in an empty string.
    if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos) return 110;
    if (code == "200") {
        HTTPClient::body_of(response);
        return 0;
    }
    return 2020;
}
