/*
 * Turns config.xml into process-wide static settings and lets other code change many of them later
 * through setters. loadConfig enters the root element and passes one reader through the section
 * loaders in turn; each loader steps out of its section again, so the next one finds the root's
 * children. Small helpers parse the text and put numbers into range, and many setters reuse them.
 * Socket settings are not stored here but go to hooks, which must be installed before loading. The
 * authorisation target stands apart: its three parts are replaced and read under a mutex.
 */
#include "core/config.h"

#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/markup.h"

// Defaults are the initial values; loadConfig overwrites what config.xml sets.
std::string Config::mAppRec{"rec"};
bool Config::mHasWebRtc{true};
bool Config::mRtmpReplace{false};
std::string Config::mNatIms;
int Config::mFileTimeout{12000};
int Config::mSipCallTimeout{12};
int Config::mSipRegTimeout{180};
// Atomic, unlike the plain members around it, so it can be written while other threads read it.
std::atomic<bool> Config::mMaxMemory{false};
bool Config::mElapse{false};
bool Config::mBindCPU{false};
int Config::mAuthTimeout{3000};
std::string Config::mNatRtmp;
std::string Config::mNatRtsp;
std::string Config::mNatHttp;
std::string Config::mNatHttps;
std::string Config::mNatSrt;
std::string Config::mNatSip;
std::string Config::mNatTurn;
std::string Config::mNatRtp;
int Config::mFileCacheSize{65536};
bool Config::mFileCacheEnable{true};
uint16_t Config::mRtpMinPort{30000};
uint16_t Config::mRtpMaxPort{60000};
int Config::mRtpMaxCount{20000};
int Config::mSendMinMemory{512};
int Config::mSendMidMemory{64};
int Config::mSendMaxMemory{8};
int Config::mRecvMinMemory{512};
int Config::mRecvMidMemory{64};
int Config::mRecvMaxMemory{8};
std::string Config::mTurnIP;
uint16_t Config::mTurnPort{8888};
std::atomic<bool> Config::mTurnEnable{true};
std::string Config::mRtcACodec{"opus"};
std::string Config::mRtcVCodec{"vp8"};
// Holds 0 or 1 after loading; loadRtc maps any text other than "1" to 0.
uint16_t Config::mRtcKeyMode{0};
uint16_t Config::mRtcKeyInterval{3};
std::deque<rtmp_webrtc> Config::mWebRtcHost;
std::deque<rtc_device_conf> Config::mRtcCameras;
std::deque<rtc_device_conf> Config::mRtcMonitors;
std::string Config::mRtmpIP;
uint16_t Config::mRtmpPort{1935};
bool Config::mRtmpSSL{false};
std::string Config::mAppLive{"live"};
uint16_t Config::mMaxCount{0};
int Config::mOutChunkSize{60000};
// loadRtmp caps this at 240 and accepts 0 as it stands.
int Config::mGopQueSize{64};
bool Config::mEnableGop{false};
// In bytes, 120 MiB; loadRtmp raises smaller non-negative values to at least 1 MiB.
int Config::mRtmpMaxSize{125829120};
int Config::mRtmpIdle{3};
int Config::mFwdTimeout{6000};
int Config::mSwapSize{128};
int Config::mShrinkSize{128};
int Config::mCodecIdH265{12};
bool Config::mHasFlv{true};
bool Config::mHasHls{true};
bool Config::mHasDash{true};
bool Config::mHasRtsp{true};
bool Config::mHasSrt{false};
uint16_t Config::mRtmpAAC{97};
uint16_t Config::mRtmpH264{96};
uint16_t Config::mRtmpH265{98};
// loadRtmp sets 2 for vp8 and 0 for any other vcodec text.
uint16_t Config::mRtmpWebRtcVcodec{0};
std::string Config::mRtspIP;
uint16_t Config::mRtspPort{554};
bool Config::mRtspEnable{true};
bool Config::mRtspSSL{false};
int Config::mRtspIdle{3};
int Config::mRtspMaxHeader{8192};
bool Config::mHasRtspRtmp{true};
std::string Config::mHttpIP;
uint16_t Config::mHttpPort{8080};
uint16_t Config::mHttpsPort{8181};
int Config::mHttpIdle{3};
std::string Config::mHttpHome;
bool Config::mHttpEnable{true};
bool Config::mHttpSSL{false};
int Config::mIoShrink{24};
int Config::mHttpChunk{8192};
int Config::mHttpMaxBody{67108864};
int Config::mHttpMaxHeader{8192};
int Config::mFlvBlock{2048};
std::string Config::mHttpDenyFile;
std::string Config::mHttpDenyPath;
// Empty only until loadConfig runs, which fills in a folder under the work path before it reads
// the file.
std::string Config::mHttpLivePath;
int Config::mHlsRecCache{20};
int Config::mHlsLiveCache{4};
int Config::mHlsSegment{3};
int Config::mHlsDuration{5};
int Config::mDashRecCache{20};
int Config::mDashLiveCache{8};
int Config::mDashDuration{3};
int Config::mRecMode{0};
int Config::mRecDuration{1};
// Filled by appending in loadHttp, up to kMaxRecordPaths entries; empty path elements are not
// stored.
std::deque<std::string> Config::mRecordPath;
std::string Config::mSrtIP;
uint16_t Config::mSrtPort{9000};
bool Config::mSrtEnable{true};
bool Config::mHasSrtRtmp{true};
int Config::mSrtIdle{3};
int Config::mSrtCacheSize{1200};
std::string Config::mCenterID;
uint16_t Config::mCenterReconnect{10};
uint16_t Config::mCenterHeartbeat{180};
std::string Config::mCenterUrl;
std::string Config::mCenterRtmp;
std::string Config::mCenterHttp;
std::string Config::mImIP;
uint16_t Config::mImTcpPort{6666};
uint16_t Config::mImUdpPort{6666};
bool Config::mImsEnable{true};
std::string Config::mSipMode;
std::string Config::mSipIP;
uint16_t Config::mSipPort{5060};
bool Config::mSipSSL{false};
bool Config::mHasSipRtmp{true};
int Config::mSipIdle{3};
bool Config::mSipEnable{true};
// Holds host and port together, as set_auth_url adds a port when the URL has none. An empty value
// means that no authorisation URL is set.
std::string Config::mAuthHost;
std::string Config::mAuthPath;
bool Config::mAuthSSL{false};
bool Config::mHasIPv6{false};

namespace {

// Guards mAuthSSL, mAuthHost and mAuthPath as one unit.
std::mutex g_authLock;

// Like strtoul in base 10: a minus wraps modulo 2^64, overflow saturates.
unsigned long parse_num(const std::string& text) {
    // Text without leading digits gives 0, and reading stops at the first character that is not a
    // digit, so "12abc" gives 12. Callers therefore cannot tell a bad number from a real 0, and
    // many of them map 0 to a default.
    return std::strtoul(text.c_str(), nullptr, 10);
}

// Keeps the low 16 bits instead of clamping: "65536" becomes 0 and "70000" becomes 4464.
uint16_t to_u16(const std::string& text) {
    return static_cast<uint16_t>(parse_num(text));
}

// The step through uint32_t keeps the low 32 bits, which brings a minus sign back: "-1" wraps to
// all ones in parse_num and comes out as -1.
int to_int(const std::string& text) {
    return static_cast<int>(static_cast<uint32_t>(parse_num(text)));
}

// The match is exact and case-sensitive, so "TRUE", "1" and an empty text all count as false.
bool to_bool(const std::string& text) {
    return text == "true";
}

// Caps compare as unsigned, so a negative value counts as above every cap.
int zero_cap(int v, int zero, unsigned cap) {
    // Zero is tested first because it stands for "use the default" and would otherwise pass the
    // cap unchanged. With zero 300 and cap 2400, 0 gives 300, 5000 gives 2400 and -1 also gives
    // 2400.
    if (v == 0) return zero;
    if (static_cast<unsigned>(v) > cap) return static_cast<int>(cap);
    return v;
}

// Differs from zero_cap in letting 0 through, for settings where 0 is a value of its own.
int cap_only(int v, unsigned cap) {
    return static_cast<unsigned>(v) > cap ? static_cast<int>(cap) : v;
}

// Replaces 0 alone; negative and very large values pass through unchanged.
int zero_gives(int v, int zero) {
    return v == 0 ? zero : v;
}

// Used mainly for ports, where 0 selects the service's usual port number.
uint16_t zero_gives16(uint16_t v, uint16_t zero) {
    return v == 0 ? zero : v;
}

// KiB to bytes; false when negative or beyond what an int holds.
bool kib_to_bytes(int kib, int& bytes) {
    // Widened before multiplying so that the product cannot overflow an int. 2097151 KiB still
    // fits as 2147482624 bytes, while 2097152 KiB is one past INT_MAX and is refused; bytes is
    // left untouched on refusal.
    long long b = static_cast<long long>(kib) * 1024;
    if (kib < 0 || b > INT_MAX) return false;
    bytes = static_cast<int>(b);
    return true;
}

// Every lookup starts over at the first child, so order in the file is free
// and a repeated name counts once.
bool find(CMarkup& xml, const char* name) {
    // Without the reset, FindElem would go on from the last match and miss elements placed earlier
    // in the section.
    xml.ResetMainPos();
    return xml.FindElem(name);
}

// Leaves out untouched when the element is absent, which is how defaults survive. On success the
// reader stays on the element, so a caller can go on to read its attributes.
bool find_text(CMarkup& xml, const char* name, std::string& out) {
    if (!find(xml, name)) return false;
    out = xml.GetData();
    return true;
}

void read_text(CMarkup& xml, const char* name, std::string& member) {
    find_text(xml, name, member);
}

// An absent element keeps the member, but a present one with any text other than "true" switches
// it off.
void read_bool(CMarkup& xml, const char* name, bool& member) {
    std::string t;
    if (find_text(xml, name, t)) member = to_bool(t);
}

// The result tells absent from present, so loaders can share one scratch variable across many
// settings without storing a value left over from an earlier one.
bool read_int(CMarkup& xml, const char* name, int& out) {
    std::string t;
    if (!find_text(xml, name, t)) return false;
    out = to_int(t);
    return true;
}

bool read_u16(CMarkup& xml, const char* name, uint16_t& out) {
    std::string t;
    if (!find_text(xml, name, t)) return false;
    out = to_u16(t);
    return true;
}

// The suffixes passed in begin with a colon, so ":80" is cut from "host:80" but "host:8080" stays
// whole.
void strip_suffix(std::string& text, const char* suffix) {
    std::string s(suffix);
    if (text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0) {
        text.erase(text.size() - s.size());
    }
}

// Reads the attributes of the element the reader stands on, so the caller must have found it
// first. A value that parses as 0 gives 512, 64 or 8; larger ones stop at 2048, 1024 and 64.
void read_pools(CMarkup& xml, int& mn, int& mid, int& mx) {
    mn = zero_cap(to_int(xml.GetAttrib("min")), 512, 2048);
    mid = zero_cap(to_int(xml.GetAttrib("mid")), 64, 1024);
    mx = zero_cap(to_int(xml.GetAttrib("max")), 8, 64);
}

// Enters a section for the caller's lookups; false when it is absent.
bool enter(CMarkup& xml, const char* name) {
    // Each true result must be matched by one OutOfElem in the caller, or the following sections
    // would be looked up at the wrong depth. After false there is nothing to leave.
    return find(xml, name) && xml.IntoElem();
}

// Upper limit on stored recording paths, so a long list in the file cannot grow the deque further.
constexpr size_t kMaxRecordPaths = 513;

// set before loading, read only by the loader
sock_config_hooks g_sockHooks;

}  // namespace

void Config::env() {
    // The folder names are joined on directly, so this relies on the path ending in a separator,
    // as loadConfig does too.
    const std::string base = Ferrolite::get_work_path(true);
    for (const char* dir : {"log", "ims", "vod", "tmp", "rec", "live", "html"}) {
        Ferrolite::create_directory(base + dir);
    }
}

int Config::loadConfig() {
    int rc = 0;
    // Set before the file is read so that a livepath element in the http section can replace it.
    mHttpLivePath = Ferrolite::get_work_path(true) + "live/";
    CMarkup xml;
    if (xml.Load("config.xml")) {
        if (find(xml, "config") && xml.IntoElem()) {
            loadBase(xml);
            loadSock(xml);
            loadMemory(xml);
            loadRtc(xml);
            loadRtmp(xml);
            loadRtsp(xml);
            loadHttp(xml);
            loadSrt(xml);
            loadCenter(xml);
            loadIms(xml);
            loadSip(xml);
            xml.OutOfElem();
        }
    } else if (xml.GetStatus() == CMarkup::kMalformed) {
        // Reached only for a file that is not well-formed; any other failed load, such as a
        // missing file, keeps rc at 0 and the defaults in place.
        log_error("config load config.xml failed( %s )", xml.GetError().c_str());
        rc = -1;
    }
    // Runs whatever happened to config.xml, since the black list is a file of its own. Changing rc
    // is left to the XML check alone.
    if (g_sockHooks.load_black) g_sockHooks.load_black();
    return rc;
}

void loadBase(CMarkup& xml) {
    read_bool(xml, "elapse", Config::mElapse);
    read_bool(xml, "bindcpu", Config::mBindCPU);
    std::string t;
    // An empty element is accepted and clears the target, which turns external authorisation off.
    if (find_text(xml, "authurl", t)) {
        // a refused URL would silently leave the server without authorisation
        if (!set_auth_url(t)) log_error("config authurl( %s ) refused, it must begin with http:// or https:// and name a host", t.c_str());
        // The reader still stands on authurl here, so this is that element's attribute. It is
        // stored even if the URL was refused.
        Config::mAuthTimeout = to_int(xml.GetAttrib("timeout"));
    }
    if (enter(xml, "nat")) {
        // The usual port is dropped for rtmp, rtsp and http, so "host:1935" is stored as "host";
        // the entries after these three are stored as written.
        if (find_text(xml, "rtmp", t)) { strip_suffix(t, ":1935"); Config::mNatRtmp = t; }
        if (find_text(xml, "rtsp", t)) { strip_suffix(t, ":554"); Config::mNatRtsp = t; }
        if (find_text(xml, "http", t)) { strip_suffix(t, ":80"); Config::mNatHttp = t; }
        read_text(xml, "https", Config::mNatHttps);
        read_text(xml, "srt", Config::mNatSrt);
        read_text(xml, "sip", Config::mNatSip);
        read_text(xml, "turn", Config::mNatTurn);
        read_text(xml, "rtp", Config::mNatRtp);
        xml.OutOfElem();
    }
    if (find(xml, "iocache")) {
        Config::mFileCacheSize = to_int(xml.GetAttrib("size"));
        Config::mFileCacheEnable = to_bool(xml.GetAttrib("enable"));
    }
    if (find(xml, "rtp")) {
        Config::mRtpMinPort = to_u16(xml.GetAttrib("min"));
        Config::mRtpMaxPort = to_u16(xml.GetAttrib("max"));
        // An empty or reversed range puts both ends back, not just the wrong one: min 40000 with
        // max 40000 becomes 30000 to 60000.
        if (Config::mRtpMinPort >= Config::mRtpMaxPort) {
            Config::mRtpMinPort = 30000;
            Config::mRtpMaxPort = 60000;
        }
        Config::mRtpMaxCount = zero_gives(to_int(xml.GetAttrib("que")), 20000);
    }
}

// Keeps its own copy of the struct, so the caller's may go away. Hooks installed after loadConfig
// would miss the settings of that load.
void set_sock_config_hooks(const sock_config_hooks& hooks) { g_sockHooks = hooks; }

// A setting is passed on when its element is present, its value is in range and its hook is
// installed; otherwise the socket layer keeps what it has.
void loadSock(CMarkup& xml) {
    const sock_config_hooks& sock = g_sockHooks;
    if (!enter(xml, "sock")) return;
    read_bool(xml, "ipv6", Config::mHasIPv6);
    int v = 0;
    int bytes = 0;
    if (read_int(xml, "conntimeout", v) && v >= 0 && sock.timeout_connect) sock.timeout_connect(v);
    // The file gives KiB and the hook takes bytes: 64 arrives as 65536.
    if (read_int(xml, "sockrecv", v) && kib_to_bytes(v, bytes) && sock.max_read_buffer) sock.max_read_buffer(bytes);
    if (read_int(xml, "socksend", v) && kib_to_bytes(v, bytes) && sock.max_write_buffer) sock.max_write_buffer(bytes);
    // Both ends are allowed, and a value outside 209 to 1472 is ignored instead of being moved to
    // the nearest end.
    if (read_int(xml, "mtu", v) && v >= 209 && v <= 1472 && sock.udp_mtu_size) sock.udp_mtu_size(v);
    if (read_int(xml, "tcpsendcache", v) && kib_to_bytes(v, bytes) && sock.tcp_send_cache) sock.tcp_send_cache(bytes);
    if (read_int(xml, "tcprecvcache", v) && kib_to_bytes(v, bytes) && sock.tcp_recv_cache) sock.tcp_recv_cache(bytes);
    xml.OutOfElem();
}

void loadMemory(CMarkup& xml) {
    if (!enter(xml, "memory")) return;
    if (find(xml, "send")) read_pools(xml, Config::mSendMinMemory, Config::mSendMidMemory, Config::mSendMaxMemory);
    xml.ResetMainPos();
    while (xml.FindElem("recv")) read_pools(xml, Config::mRecvMinMemory, Config::mRecvMidMemory, Config::mRecvMaxMemory);
    xml.OutOfElem();
}

void loadRtc(CMarkup& xml) {
    if (!enter(xml, "rtc")) return;
    read_text(xml, "ip", Config::mTurnIP);
    // A port of 65536 has already been cut to 0 by to_u16, so it ends as 8888 as well.
    if (read_u16(xml, "port", Config::mTurnPort)) Config::mTurnPort = zero_gives16(Config::mTurnPort, 8888);
    // read_bool needs a plain bool reference, which an atomic cannot give, so the value goes
    // through a local. If the element is absent, the same value is written back.
    bool turn = Config::mTurnEnable;
    read_bool(xml, "enable", turn);
    Config::mTurnEnable = turn;
    if (find(xml, "codec")) {
        std::string a = xml.GetAttrib("audio");
        Config::mRtcACodec = (a == "opus") ? a : "opus";
        std::string v = xml.GetAttrib("video");
        // The comparison is case-sensitive: "H264" is not known and gives vp8.
        bool known = v == "vp8" || v == "vp9" || v == "h264" || v == "h265" || v == "av1";
        Config::mRtcVCodec = known ? v : "vp8";
    }
    std::string t;
    if (find_text(xml, "keyframemode", t)) Config::mRtcKeyMode = (t == "1") ? 1 : 0;
    uint16_t n = 0;
    // Brought into 1 to 30, with 0 meaning 3: 45 becomes 30.
    if (read_u16(xml, "keyframeinterval", n)) {
        if (n == 0) n = 3;
        if (n > 30) n = 30;
        Config::mRtcKeyInterval = n;
    }
    xml.ResetMainPos();
    // The position is reset once before the loop and FindElem then moves on; calling find here
    // would return to the first host each time and never end. Entries are appended, so a second
    // load would add them again. A host lacking either address is skipped.
    while (xml.FindElem("host")) {
        rtmp_webrtc h{xml.GetAttrib("rtmp"), xml.GetAttrib("http")};
        if (!h.rtmp.empty() && !h.http.empty()) Config::mWebRtcHost.push_back(std::move(h));
    }
    // a camera's secret may be empty; a monitor without a password never logs in
    xml.ResetMainPos();
    // The name is what identifies a camera, so an entry without one is dropped.
    while (xml.FindElem("camera")) {
        rtc_device_conf d{xml.GetAttrib("name"), xml.GetAttrib("secret")};
        if (!d.name.empty()) Config::mRtcCameras.push_back(std::move(d));
    }
    xml.ResetMainPos();
    while (xml.FindElem("monitor")) {
        rtc_device_conf d{xml.GetAttrib("name"), xml.GetAttrib("passwd")};
        if (!d.name.empty() && !d.secret.empty()) Config::mRtcMonitors.push_back(std::move(d));
    }
    xml.OutOfElem();
}

void loadRtmp(CMarkup& xml) {
    if (!enter(xml, "rtmp")) return;
    int v = 0;
    read_text(xml, "ip", Config::mRtmpIP);
    if (read_u16(xml, "port", Config::mRtmpPort)) Config::mRtmpPort = zero_gives16(Config::mRtmpPort, 1935);
    read_bool(xml, "ssl", Config::mRtmpSSL);
    // The text goes straight into the member, so an empty element has wiped the default by then
    // and "live" must be put back.
    if (find_text(xml, "live", Config::mAppLive) && Config::mAppLive.empty()) Config::mAppLive = "live";
    read_u16(xml, "maxcount", Config::mMaxCount);
    // Small sizes are raised to 128: 64 becomes 128, while 4096 is kept.
    if (read_int(xml, "chunksize", v)) Config::mOutChunkSize = static_cast<unsigned>(v) < 128 ? 128 : v;
    if (read_int(xml, "gopque", v)) Config::mGopQueSize = cap_only(v, 240);
    read_bool(xml, "gopenable", Config::mEnableGop);
    if (read_int(xml, "maxsize", v)) Config::mRtmpMaxSize = static_cast<unsigned>(v) < 1048576 ? 1048576 : v;
    read_int(xml, "maxidle", Config::mRtmpIdle);
    read_int(xml, "fwdtimeout", Config::mFwdTimeout);
    // The swap and shrink sizes accept 0 but stop at 1024; a negative number also ends at 1024.
    if (read_int(xml, "swapsize", v)) Config::mSwapSize = cap_only(v, 1024);
    if (read_int(xml, "shrinksize", v)) Config::mShrinkSize = cap_only(v, 1024);
    read_int(xml, "codech265", Config::mCodecIdH265);
    read_bool(xml, "hasflv", Config::mHasFlv);
    read_bool(xml, "hashls", Config::mHasHls);
    read_bool(xml, "hasdash", Config::mHasDash);
    read_bool(xml, "hasrtsp", Config::mHasRtsp);
    read_bool(xml, "hassrt", Config::mHasSrt);
    read_bool(xml, "haswebrtc", Config::mHasWebRtc);
    if (find(xml, "rtp")) {
        Config::mRtmpAAC = to_u16(xml.GetAttrib("aac"));
        Config::mRtmpH264 = to_u16(xml.GetAttrib("h264"));
        Config::mRtmpH265 = to_u16(xml.GetAttrib("h265"));
    }
    if (find(xml, "webrtc")) Config::mRtmpWebRtcVcodec = xml.GetAttrib("vcodec") == "vp8" ? 2 : 0;
    xml.OutOfElem();
}

void loadRtsp(CMarkup& xml) {
    if (!enter(xml, "rtsp")) return;
    int v = 0;
    read_text(xml, "ip", Config::mRtspIP);
    if (read_u16(xml, "port", Config::mRtspPort)) Config::mRtspPort = zero_gives16(Config::mRtspPort, 554);
    read_bool(xml, "enable", Config::mRtspEnable);
    read_bool(xml, "ssl", Config::mRtspSSL);
    read_int(xml, "maxidle", Config::mRtspIdle);
    if (read_int(xml, "rtspmaxheader", v)) Config::mRtspMaxHeader = zero_gives(v, 8192);
    read_bool(xml, "hasrtmp", Config::mHasRtspRtmp);
    xml.OutOfElem();
}

void loadHttp(CMarkup& xml) {
    if (!enter(xml, "http")) return;
    int v = 0;
    std::string t;
    read_text(xml, "ip", Config::mHttpIP);
    if (read_u16(xml, "port", Config::mHttpPort)) Config::mHttpPort = zero_gives16(Config::mHttpPort, 8080);
    if (read_u16(xml, "sport", Config::mHttpsPort)) Config::mHttpsPort = zero_gives16(Config::mHttpsPort, 8181);
    read_int(xml, "maxidle", Config::mHttpIdle);
    read_text(xml, "home", Config::mHttpHome);
    read_bool(xml, "enable", Config::mHttpEnable);
    read_bool(xml, "ssl", Config::mHttpSSL);
    if (read_int(xml, "ioshrink", v)) Config::mIoShrink = cap_only(v, 512);
    if (read_int(xml, "httpchunk", v)) Config::mHttpChunk = zero_gives(v, 8192);
    if (read_int(xml, "httpmaxbody", v)) Config::mHttpMaxBody = zero_gives(v, 67108864);
    if (read_int(xml, "httpmaxheader", v)) Config::mHttpMaxHeader = zero_gives(v, 8192);
    if (read_int(xml, "flvblock", v)) {
        // a negative or oversized block would reach the FLV writer as a bogus size
        int bytes = 0;
        // Given in KiB and stored in bytes: 4 becomes 4096. Zero, a negative number or one too
        // large for an int all give 2 MiB.
        Config::mFlvBlock = (v != 0 && kib_to_bytes(v, bytes)) ? bytes : 2097152;
    }
    read_text(xml, "denyfile", Config::mHttpDenyFile);
    read_text(xml, "denypath", Config::mHttpDenyPath);
    // The slash is added here, so the file should name the folder without one: "/data/live"
    // becomes "/data/live/".
    if (find_text(xml, "livepath", t)) Config::mHttpLivePath = t + "/";
    // A written 0 and an absent element differ: 0 gives 30, while absence keeps the initial 20.
    // The same holds for hlsduration (3 against 5) and recduration (3 against 1).
    if (read_int(xml, "hlsreccache", v)) Config::mHlsRecCache = zero_gives(v, 30);
    if (read_int(xml, "hlslivecache", v)) Config::mHlsLiveCache = zero_gives(v, 4);
    if (read_int(xml, "hlssegment", v)) Config::mHlsSegment = zero_gives(v, 3);
    if (read_int(xml, "hlsduration", v)) Config::mHlsDuration = zero_gives(v, 3);
    if (read_int(xml, "dashreccache", v)) Config::mDashRecCache = zero_gives(v, 20);
    if (read_int(xml, "dashlivecache", v)) Config::mDashLiveCache = zero_gives(v, 8);
    if (read_int(xml, "dashduration", v)) Config::mDashDuration = zero_gives(v, 3);
    // Modes other than 1 and 2 fall back to 0.
    if (read_int(xml, "recmode", v)) Config::mRecMode = (v == 1 || v == 2) ? v : 0;
    if (read_int(xml, "recduration", v)) Config::mRecDuration = zero_gives(v, 3);
    if (enter(xml, "recparallel")) {
        // The size is tested first, so the search stops once the limit is reached. Empty paths do
        // not count towards it.
        while (Config::mRecordPath.size() < kMaxRecordPaths && xml.FindElem("path")) {
            t = xml.GetData();
            if (!t.empty()) Config::mRecordPath.push_back(t);
        }
        // Returns to the http level; the call after it then leaves http itself.
        xml.OutOfElem();
    }
    xml.OutOfElem();
}

void loadSrt(CMarkup& xml) {
    if (!enter(xml, "srt")) return;
    int v = 0;
    read_text(xml, "ip", Config::mSrtIP);
    if (read_u16(xml, "port", Config::mSrtPort)) Config::mSrtPort = zero_gives16(Config::mSrtPort, 9000);
    read_bool(xml, "enable", Config::mSrtEnable);
    read_bool(xml, "hasrtmp", Config::mHasSrtRtmp);
    read_int(xml, "maxidle", Config::mSrtIdle);
    // The result lies between 1 and 2400, and 0 gives 300.
    if (read_int(xml, "cache", v)) Config::mSrtCacheSize = zero_cap(v, 300, 2400);
    xml.OutOfElem();
}

void loadCenter(CMarkup& xml) {
    if (!enter(xml, "center")) return;
    uint16_t n = 0;
    read_text(xml, "id", Config::mCenterID);
    // Values of 3 or less count as unset: 3 gives 10, while 4 is kept. The heartbeat below follows
    // the same rule with 180.
    if (read_u16(xml, "reconnect", n)) Config::mCenterReconnect = n <= 3 ? 10 : n;
    if (read_u16(xml, "heartbeat", n)) Config::mCenterHeartbeat = n <= 3 ? 180 : n;
    read_text(xml, "url", Config::mCenterUrl);
    read_text(xml, "rtmp", Config::mCenterRtmp);
    read_text(xml, "http", Config::mCenterHttp);
    xml.OutOfElem();
}

void loadIms(CMarkup& xml) {
    if (!enter(xml, "ims")) return;
    read_text(xml, "ip", Config::mImIP);
    if (read_u16(xml, "tcpport", Config::mImTcpPort)) Config::mImTcpPort = zero_gives16(Config::mImTcpPort, 6666);
    if (read_u16(xml, "udpport", Config::mImUdpPort)) Config::mImUdpPort = zero_gives16(Config::mImUdpPort, 6666);
    read_bool(xml, "enable", Config::mImsEnable);
    xml.OutOfElem();
}

void loadSip(CMarkup& xml) {
    if (!enter(xml, "sip")) return;
    std::string t;
    // Anything but the exact text "tcp" selects udp.
    if (find_text(xml, "mode", t)) Config::mSipMode = (t == "tcp") ? "tcp" : "udp";
    read_text(xml, "ip", Config::mSipIP);
    read_u16(xml, "port", Config::mSipPort);
    read_bool(xml, "ssl", Config::mSipSSL);
    read_bool(xml, "hasrtmp", Config::mHasSipRtmp);
    read_int(xml, "maxidle", Config::mSipIdle);
    read_bool(xml, "enable", Config::mSipEnable);
    xml.OutOfElem();
}

// The setters from here on change the value in memory and do not write config.xml. For ports, 0
// brings back the usual number.
void Config::set_rtmpport(unsigned short v) { mRtmpPort = zero_gives16(v, 1935); }
void Config::set_rtspport(unsigned short v) { mRtspPort = zero_gives16(v, 554); }
void Config::set_srtport(unsigned short v) { mSrtPort = zero_gives16(v, 9000); }
void Config::set_sipport(unsigned short v) { mSipPort = zero_gives16(v, 5060); }
void Config::set_imtcpport(unsigned short v) { mImTcpPort = zero_gives16(v, 6666); }
void Config::set_imudpport(unsigned short v) { mImUdpPort = zero_gives16(v, 6666); }
void Config::set_turnport(unsigned short v) { mTurnPort = zero_gives16(v, 8888); }
void Config::set_httpport(unsigned short v) { mHttpPort = zero_gives16(v, 8080); }
void Config::set_httpsport(unsigned short v) { mHttpsPort = zero_gives16(v, 8181); }
void Config::set_imenable(bool v) { mImsEnable = v; }
void Config::set_srtenable(bool v) { mSrtEnable = v; }
void Config::set_rtspenable(bool v) { mRtspEnable = v; }
void Config::set_httpenable(bool v) { mHttpEnable = v; }
void Config::set_hasflv(bool v) { mHasFlv = v; }
void Config::set_hashls(bool v) { mHasHls = v; }
void Config::set_hassrt(bool v) { mHasSrt = v; }
void Config::set_hasdash(bool v) { mHasDash = v; }
void Config::set_hasrtsp(bool v) { mHasRtsp = v; }
void Config::set_srtidle(int v) { mSrtIdle = v; }
void Config::set_rtmpidle(int v) { mRtmpIdle = v; }
void Config::set_httpidle(int v) { mHttpIdle = v; }
void Config::set_rtspidle(int v) { mRtspIdle = v; }
void Config::set_sipidle(int v) { mSipIdle = v; }
// Uses the same limits as the cache element in loadSrt, so a change at run time cannot go beyond
// what the file allows.
void Config::set_srtcache(int v) { mSrtCacheSize = zero_cap(v, 300, 2400); }
void Config::set_httpchunk(int v) { mHttpChunk = zero_gives(v, 8192); }
void Config::set_httpmaxheader(int v) { mHttpMaxHeader = zero_gives(v, 8192); }
void Config::set_rtspmaxheader(int v) { mRtspMaxHeader = zero_gives(v, 8192); }
void Config::set_httpmaxbody(int v) { mHttpMaxBody = zero_gives(v, 67108864); }
void Config::set_hlsreccache(int v) { mHlsRecCache = zero_gives(v, 30); }
void Config::set_hlslivecache(int v) { mHlsLiveCache = zero_gives(v, 4); }
void Config::set_hlssegment(int v) { mHlsSegment = zero_gives(v, 3); }
void Config::set_hlsduration(int v) { mHlsDuration = zero_gives(v, 3); }
void Config::set_dashreccache(int v) { mDashRecCache = zero_gives(v, 20); }
void Config::set_dashlivecache(int v) { mDashLiveCache = zero_gives(v, 8); }
void Config::set_dashduration(int v) { mDashDuration = zero_gives(v, 3); }
// The same rule as for recmode in loadHttp: 1 and 2 are kept, the rest becomes 0.
void Config::set_recmode(int v) { mRecMode = (v == 1 || v == 2) ? v : 0; }
void Config::set_recduration(int v) { mRecDuration = zero_gives(v, 3); }

// Splits the URL into locals first and publishes them last, so a refused or failed call leaves the
// current target as it was. An https URL with host "auth" and path "/check" is stored as true,
// "auth:443" and "/check".
bool set_auth_url(const std::string& url) {
    try {
        bool ssl = false;
        std::string host;
        std::string path;
        // An empty URL skips the parsing and is stored as an empty host and path, which clears the
        // target and still returns true.
        if (!url.empty()) {
            size_t scheme = 0;
            // The scheme must be in lower case. compare copes with a URL shorter than the prefix,
            // so no length check is needed.
            if (url.compare(0, 7, "http://") == 0) {
                scheme = 7;
            } else if (url.compare(0, 8, "https://") == 0) {
                scheme = 8;
                ssl = true;
            } else {
                return false;
            }
            // The search starts behind the scheme, otherwise it would stop at the scheme's own
            // slashes. Without a later slash the rest is all host and the path stays empty.
            size_t slash = url.find('/', scheme);
            host = url.substr(scheme, slash == std::string::npos ? std::string::npos : slash - scheme);
            if (host.empty()) return false;
            if (slash != std::string::npos) path = url.substr(slash);
            // A colon in the host is taken as a port already given; otherwise the scheme's
            // standard port is added.
            if (host.find(':') == std::string::npos) host += ssl ? ":443" : ":80";
        }
        // Taken only after the parsing, which keeps the lock short. The swaps do not allocate and
        // so cannot fail halfway, which means readers see either the old three values or the new
        // three.
        std::lock_guard<std::mutex> lock(g_authLock);
        Config::mAuthSSL = ssl;
        Config::mAuthHost.swap(host);
        Config::mAuthPath.swap(path);
        return true;
    } catch (...) {
        return false;
    }
}

// Rebuilds the URL from the stored parts, so it may differ from the text that was set: a port that
// was left out now appears as :80 or :443.
std::string get_auth_url() {
    try {
        std::lock_guard<std::mutex> lock(g_authLock);
        if (Config::mAuthHost.empty()) return std::string();
        return (Config::mAuthSSL ? "https://" : "http://") + Config::mAuthHost + Config::mAuthPath;
    } catch (...) {
        // A failure looks the same to the caller as having no URL set.
        return std::string();
    }
}

// Copies all three parts under one lock, so a host cannot be paired with the scheme or path of
// another URL. Callers see an empty host when no target is set.
void get_auth_target(bool& ssl, std::string& host, std::string& path) {
    try {
        std::lock_guard<std::mutex> lock(g_authLock);
        ssl = Config::mAuthSSL;
        host = Config::mAuthHost;
        path = Config::mAuthPath;
    } catch (...) {
        // If a copy fails partway, the outputs could hold a mix, so all three are reset and the
        // caller sees no target.
        ssl = false;
        host.clear();
        path.clear();
    }
}
