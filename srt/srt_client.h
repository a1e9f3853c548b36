#pragma once
// An SRT caller that connects to a listener named by an srt:// URL and
// appends every message it receives to "srt.ts" in the working directory. It
// sends "app/stream,m=player" from the URL's path as its stream id.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/thread.h"

class CSrtClient {
public:
    CSrtClient();
    virtual ~CSrtClient();
    CSrtClient(const CSrtClient&) = delete;
    CSrtClient& operator=(const CSrtClient&) = delete;

    // 0 connecting, 110 bad URL, 107 no socket or address, 102 refused at
    // once, 2023 no epoll set or no thread
    virtual int connect(const char* url, int flags);
    virtual int disconnect();

    std::string get_ip();
    void set_name(const std::string& name) { m_name = name; }
    const std::string& get_name() const { return m_name; }
    bool isRun() { return m_thread.is_running(); }
    int getSockCount() { return 0; }
    // where received messages go; "srt.ts" unless changed before connect
    void set_file(const std::string& path) { m_file = path; }

    int startWorkThread();
    int stopWorkThread();
    int waitForEvent(int ms);
    int handleClose(int sock);

    static int workThread(Ferrolite::_tagTaskRun& run);

private:
    std::string m_host;
    uint16_t m_port{0};
    std::string m_name{"srt client"};
    std::string m_file{"srt.ts"};
    std::atomic<int> m_sock{-1};
    int m_eid{-1};
    std::atomic<bool> m_stop{false};
    Ferrolite::CBaseThread m_thread;
};
