#pragma once
#include <string>

#include "http/http_client.h"

// Fetches one HLS playlist from another server and tells whether it answered 200.
class HLSClient : public HTTPClient {
public:
    explicit HLSClient(bool tls);
    ~HLSClient() override;

    int init(const std::string& url);
    int uninit();
    // 2003 no URL; the client's code when no response came; 110 a status that
    // is no number; 0 for 200; 2020 for any other status
    int exec();

private:
    std::string m_url;
};
