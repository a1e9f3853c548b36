#pragma once
// Receive side of an RTP port: intake and the per-medium reorder queue that
// cuts released frames into media units.
#include "core/data_bell.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/jmutex.h"
#include "core/log.h"
#include "rtp/rtp_packet.h"

namespace Ferrolite {

using media_type = int;
constexpr media_type kMediaAAC = 1;
constexpr media_type kMediaPCMU = 2;
constexpr media_type kMediaPCMA = 3;
constexpr media_type kMediaH264 = 10;
constexpr media_type kMediaH265 = 11;
constexpr media_type kMediaPsH264 = 12;
constexpr media_type kMediaPsH265 = 13;

// Intake refusals beside the shared codes: a datagram shorter than an RTP
// header.
constexpr int kRtpShort = 1001;

// Not packed: a std::string member needs its alignment.
struct media_data {
    uint8_t type{0};  // NAL unit type for video; untouched for audio
    uint32_t timestamp{0};
    std::string data;
};

// Reorder queue and frame assembler of one medium of one SSRC. The queue
// owns its datagrams until they are released back to their pool.
class RTPStream {
public:
    static constexpr size_t kMaxCachedRecords = 180;

    RTPStream();
    virtual ~RTPStream();
    RTPStream(const RTPStream&) = delete;
    RTPStream& operator=(const RTPStream&) = delete;

    void set_wait(int n) { m_wait = static_cast<uint32_t>(n); }
    void set_aulen(int bits) { m_aulen = bits; }
    void set_type(media_type t) { m_type = t; }
    void set_recycle(const std::function<void(udp_event*)>& fn) { m_recycle = fn; }

    int au_header_bits() const { return m_aulen; }
    media_type type() const { return m_type; }
    uint32_t ssrc() const { return m_ssrc; }
    size_t queued();

    int put_data(udp_event* ev, unsigned bound);
    int get_data(std::vector<rtp_package_t*>& out);
    int get_media_data(std::vector<media_data*>& out);
    int get_media_data(std::vector<media_data*>& video, std::vector<media_data*>& audio);

    media_data* get_media_cache();
    void put_media_cache(media_data* m);
    void put_rtp_cache(rtp_package_t* pkt);
    int free_data(unsigned ssrc);

    // the assemblers' per-packet complaints
    LogHuge& huge() { return m_huge; }

    // A program-stream NAL unit that runs on into the next frame, and the
    // timestamp of the frame it began in.
    std::string& ps_carry() { return m_psCarry; }
    uint32_t& ps_carry_ts() { return m_psCarryTs; }
    // The finished units of the frame that the open unit ends: a frame's
    // units go out together once that unit is whole.
    std::vector<media_data*>& ps_held() { return m_psHeld; }
    // forgets the open unit and its frame (a lost packet, a new sender)
    void ps_reset();
    // units dropped for running past the largest frame the hub takes
    LogFirst& ps_oversize() { return m_psOversize; }

private:
    uint32_t m_wait{2};
    int m_aulen{0};
    uint32_t m_ssrc{0};
    uint32_t m_distinct{0};
    media_type m_type{0};
    JMutex m_queueLock;
    std::vector<rtp_package_t*> m_scratch;
    std::deque<rtp_package_t*> m_queue;
    JMutex m_recordLock;
    std::deque<media_data*> m_records;
    std::function<void(udp_event*)> m_recycle;
    LogHuge m_huge;
    LogFirst m_ssrcLog;  // a sender switching its SSRC at will
    std::string m_psCarry;
    uint32_t m_psCarryTs{0};
    std::vector<media_data*> m_psHeld;
    LogFirst m_psOversize;
};

// Assemblers over the packets of one released frame (headers already in host
// order). 0, or -1 when a payload cannot be located or no record can be had;
// units appended so far stay. Packets are never released here.
int get_pcm_frame(RTPStream* stream, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out);
int get_aac_frame(RTPStream* stream, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out);
int get_h264_frame(RTPStream* stream, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out);
int get_h265_frame(RTPStream* stream, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>& out);

// The receive side of one RTP port.
class RTPDecoder {
public:
    RTPDecoder();
    virtual ~RTPDecoder();
    RTPDecoder(const RTPDecoder&) = delete;
    RTPDecoder& operator=(const RTPDecoder&) = delete;

    void setaac(int pt);
    void setpcm(int pt);
    void seth264(int pt);
    void seth265(int pt);
    void setps(int pt);
    void setopus(int pt) { m_ptOpus = static_cast<uint16_t>(pt); }
    void setvp8(int pt) { m_ptVp8 = static_cast<uint16_t>(pt); }
    void setassrc(int ssrc) { m_assrc = static_cast<uint32_t>(ssrc); }
    void setvssrc(int ssrc) { m_vssrc = static_cast<uint32_t>(ssrc); }
    void setmaxque(int n) { m_bound = static_cast<uint32_t>(n); }
    void setjitter(int n);
    void seturl(const std::string& url) { m_url = url; }
    void setrecycle(const std::function<void(udp_event*)>& fn) { m_recycle = fn; }
    void setproxy(bool on);
    // rung for each datagram queued in proxy mode (null: nobody waits)
    void set_bell(DataBell* bell) { m_bell.store(bell, std::memory_order_release); }

    int getaac() const { return m_ptAac; }
    int getvp8() const { return m_ptVp8; }
    int getopus() const { return m_ptOpus; }
    int geth264() const { return m_ptH264; }
    int geth265() const { return m_ptH265; }
    int get_video(...) { return -1; }
    int get_audio(...) { return -1; }
    uint32_t get_assrc();
    uint32_t get_vssrc();
    int get_channel(unsigned pt) const;

    int put_data(udp_event& ev);
    udp_event* get_data();
    int put_data(udp_event* ev);

    int get_aac(std::vector<media_data*>& out);
    int get_h264(std::vector<media_data*>& out);
    int get_h265(std::vector<media_data*>& out);

    void reset();

    bool queue_mode() const { return m_queueMode; }
    size_t queued();
    RTPStream* audio_stream() { return m_audio; }
    RTPStream* video_stream() { return m_video; }

private:
    void give_back(udp_event* ev);

    bool m_proxySet{false};
    bool m_queueMode{false};
    uint16_t m_lastVideoSeq{0};
    uint16_t m_lastAudioSeq{0};
    std::string m_url;
    LogHuge m_huge;
    JMutex m_queueLock;
    std::atomic<DataBell*> m_bell{nullptr};
    RTPStream* m_audio{nullptr};
    RTPStream* m_video{nullptr};
    std::deque<udp_event*> m_queue;
    uint32_t m_bound{100000};
    uint32_t m_assrc{0};
    uint32_t m_vssrc{0};
    uint16_t m_ptPs{0};
    uint16_t m_ptPcm{0};
    uint16_t m_ptAac{97};
    uint16_t m_ptOpus{0};
    uint16_t m_ptVp8{0};
    uint16_t m_ptH264{0};
    uint16_t m_ptH265{0};
    std::function<void(udp_event*)> m_recycle;
};

}  // namespace Ferrolite
