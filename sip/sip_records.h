#pragma once
// The GB28181 records shared by the registry, the user agent and the
// channel applications.
#include <cstdint>
#include <string>

struct sip_gb28181 {
    std::string name;
    std::string id;      // our SIP id towards this device
    std::string devid;   // the one device this entry admits
    std::string realm;
    std::string passwd;
};

struct sip_channel {
    std::string name;
    std::string id;
    std::string model;
    std::string status;
    std::string address;
};

struct sip_call {
    std::string device;
    std::string channel;
    std::string host;
    std::string sdp;
    std::string route;
    std::string domain;
    // this server's address as the device reaches it (the route lookup the
    // stream host comes from): where the offer asks for the media
    std::string media_host;
    // the address the device's answer says its media comes from (its c= line)
    std::string media_source;
    uint16_t port{0};
    uint16_t rtp_port{0};
    int32_t cid{0};
    int32_t did{0};
};

// The user agent as the registry drives it.
class SipAgent {
public:
    virtual ~SipAgent() = default;
    virtual std::string start(const std::string& ip, uint16_t port) = 0;
    virtual std::string stop() = 0;
    virtual std::string get_ip(const std::string& peer) = 0;
    virtual int sip_call_start(const sip_call& call) = 0;
    virtual int sip_call_stop(const sip_call& call) = 0;
};

// One invited channel's media, as the registry drives it.
class SipMedia {
public:
    virtual ~SipMedia() = default;
    virtual int inital(const std::string& url) = 0;
    virtual void unInital(const std::string& url) = 0;
    // The thread that feeds the hub stream `url` ends and the stream's
    // publisher leaves the hub; the call and its ports stay for unInital.
    virtual void end_ingest(const std::string& url) { (void)url; }
    // 0 when no port pair could be had
    virtual uint16_t get_rtp_port() = 0;
    virtual void set_sdp(const std::string& sdp, const std::string& domain) = 0;
    // an address the channel's media may come from (the device's signalling
    // address, the one its answer names); before any, every address may
    virtual void allow_source(const std::string& ip) { (void)ip; }
    // the stream type of the video the device sends when the gateway does
    // not carry it (0: none seen, or carried); such media count as idle
    virtual int refused_video() const { return 0; }
    virtual bool timeout() = 0;

    int32_t cid{0};
    int32_t did{0};
    std::string route;
};
