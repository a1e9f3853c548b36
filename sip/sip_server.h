#pragma once
// The gateway's SIP user agent: registrar with digest challenges, MANSCDP
// receiver, caller of the channels. It keeps no device state beyond the
// nonces it issued; the manager owns devices, channels and calls.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "sip/sip_ids.h"
#include "sip/sip_records.h"

namespace sipua {
struct Context;
struct Event;
}

class SIPManager;

class SIPServer : public SipAgent {
public:
    SIPServer() = default;
    ~SIPServer() override;

    std::string start(const std::string& ip, uint16_t port) override;
    std::string stop() override;
    std::string get_ip(const std::string& hint) override;
    int sip_call_start(const sip_call& call) override;
    int sip_call_stop(const sip_call& call) override;
    int sip_catalog(const std::string& sn, const std::string& device, const std::string& host,
                    const std::string& port, const std::string& domain);

    // one event, as the loop handles it (tests drive it directly)
    void handle(sipua::Event* ev);
    sipua::Context* context() const { return m_ctx; }
    // the handlers on a context whose events the caller reads, with no loop
    // thread (fuzzing); the caller keeps the context
    void attach(sipua::Context* ctx, uint16_t port) {
        m_ctx = ctx;
        m_port = port;
    }
    // the manager the handlers report to (the global one by default)
    void set_manager(SIPManager* m) { m_manager = m; }
    void set_clock_ms(int64_t (*now)()) { m_now = now; }

private:
    void loop();
    void proc_register(sipua::Event* ev);
    void challenge(sipua::Event* ev, const std::string& device, bool stale);
    void proc_message(sipua::Event* ev);
    void call_answered(sipua::Event* ev);
    void call_release(sipua::Event* ev);
    void answer(sipua::Event* ev, int status);
    void refuse_method(sipua::Event* ev, const char* method);
    int64_t now_ms() const;
    // logs the first of a refusal, counts the rest (summed up once a minute)
    void refused(const std::string& text);
    void report_refusals();
    SIPManager& manager() const;

    sipua::Context* m_ctx{nullptr};
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::string m_ip;
    uint16_t m_port{0};
    SIPManager* m_manager{nullptr};
    int64_t (*m_now)(){nullptr};
    // touched only on the event thread
    NonceBook m_nonces;
    RefusalLog m_refusals;
    int64_t m_refusalsReported{0};
    // the references of calls not yet released; those still here when the
    // agent quits are freed by stop
    std::unordered_set<char*> m_refs;
};

extern SIPServer sipServer;
