#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

// One outside WebRTC gateway: the RTMP address the hub pushes to and its HTTP address.
struct rtmp_webrtc {
    std::string rtmp;
    std::string http;
};

// A signalling device allowed to log in: a camera with its handshake
// secret, or a monitor with the stored form of its password.
struct rtc_device_conf {
    std::string name;
    std::string secret;
};

class CMarkup;

// The whole configuration: static members only, filled once from config.xml
// before any service thread exists, then read by all threads without a lock.
class Config {
public:
    Config() = delete;

    static void env();
    // 0 normally (also without config.xml or without a "config" root, which
    // keep the defaults); -1 when config.xml exists but is not well-formed
    // XML: nothing of it is taken and the start should be refused.
    static int loadConfig();

    static std::string mAppRec;
    static bool mHasWebRtc;
    static bool mRtmpReplace;
    static std::string mNatIms;
    static int mFileTimeout;
    static int mSipCallTimeout;
    static int mSipRegTimeout;
    static std::atomic<bool> mMaxMemory;
    static bool mElapse;
    static bool mBindCPU;
    static int mAuthTimeout;
    static std::string mNatRtmp;
    static std::string mNatRtsp;
    static std::string mNatHttp;
    static std::string mNatHttps;
    static std::string mNatSrt;
    static std::string mNatSip;
    static std::string mNatTurn;
    static std::string mNatRtp;
    static int mFileCacheSize;
    static bool mFileCacheEnable;
    static uint16_t mRtpMinPort;
    static uint16_t mRtpMaxPort;
    static int mRtpMaxCount;
    static int mSendMinMemory;
    static int mSendMidMemory;
    static int mSendMaxMemory;
    static int mRecvMinMemory;
    static int mRecvMidMemory;
    static int mRecvMaxMemory;
    static std::string mTurnIP;
    static uint16_t mTurnPort;
    // the config command switches it while sessions build their candidates
    static std::atomic<bool> mTurnEnable;
    static std::string mRtcACodec;
    static std::string mRtcVCodec;
    static uint16_t mRtcKeyMode;
    static uint16_t mRtcKeyInterval;
    static std::deque<rtmp_webrtc> mWebRtcHost;
    // none by default: no device logs in until one is configured
    static std::deque<rtc_device_conf> mRtcCameras;
    static std::deque<rtc_device_conf> mRtcMonitors;
    static std::string mRtmpIP;
    static uint16_t mRtmpPort;
    static bool mRtmpSSL;
    static std::string mAppLive;
    static uint16_t mMaxCount;
    static int mOutChunkSize;
    static int mGopQueSize;
    static bool mEnableGop;
    static int mRtmpMaxSize;
    static int mRtmpIdle;
    static int mFwdTimeout;
    static int mSwapSize;
    static int mShrinkSize;
    static int mCodecIdH265;
    static bool mHasFlv;
    static bool mHasHls;
    static bool mHasDash;
    static bool mHasRtsp;
    static bool mHasSrt;
    static uint16_t mRtmpAAC;
    static uint16_t mRtmpH264;
    static uint16_t mRtmpH265;
    static uint16_t mRtmpWebRtcVcodec;
    static std::string mRtspIP;
    static uint16_t mRtspPort;
    static bool mRtspEnable;
    static bool mRtspSSL;
    static int mRtspIdle;
    static int mRtspMaxHeader;
    static bool mHasRtspRtmp;
    static std::string mHttpIP;
    static uint16_t mHttpPort;
    static uint16_t mHttpsPort;
    static int mHttpIdle;
    static std::string mHttpHome;
    static bool mHttpEnable;
    static bool mHttpSSL;
    static int mIoShrink;
    static int mHttpChunk;
    static int mHttpMaxBody;
    static int mHttpMaxHeader;
    static int mFlvBlock;
    static std::string mHttpDenyFile;
    static std::string mHttpDenyPath;
    static std::string mHttpLivePath;
    static int mHlsRecCache;
    static int mHlsLiveCache;
    static int mHlsSegment;
    static int mHlsDuration;
    static int mDashRecCache;
    static int mDashLiveCache;
    static int mDashDuration;
    static int mRecMode;
    static int mRecDuration;
    static std::deque<std::string> mRecordPath;
    static std::string mSrtIP;
    static uint16_t mSrtPort;
    static bool mSrtEnable;
    static bool mHasSrtRtmp;
    static int mSrtIdle;
    static int mSrtCacheSize;
    static std::string mCenterID;
    static uint16_t mCenterReconnect;
    static uint16_t mCenterHeartbeat;
    static std::string mCenterUrl;
    static std::string mCenterRtmp;
    static std::string mCenterHttp;
    static std::string mImIP;
    static uint16_t mImTcpPort;
    static uint16_t mImUdpPort;
    static bool mImsEnable;
    static std::string mSipMode;
    static std::string mSipIP;
    static uint16_t mSipPort;
    static bool mSipSSL;
    static bool mHasSipRtmp;
    static int mSipIdle;
    static bool mSipEnable;
    static std::string mAuthHost;
    static std::string mAuthPath;
    static bool mAuthSSL;
    static bool mHasIPv6;

    static void set_rtmpport(unsigned short v);
    static void set_rtspport(unsigned short v);
    static void set_srtport(unsigned short v);
    static void set_sipport(unsigned short v);
    static void set_imtcpport(unsigned short v);
    static void set_imudpport(unsigned short v);
    static void set_turnport(unsigned short v);
    static void set_httpport(unsigned short v);
    static void set_httpsport(unsigned short v);
    static void set_imenable(bool v);
    static void set_srtenable(bool v);
    static void set_rtspenable(bool v);
    static void set_httpenable(bool v);
    static void set_hasflv(bool v);
    static void set_hashls(bool v);
    static void set_hassrt(bool v);
    static void set_hasdash(bool v);
    static void set_hasrtsp(bool v);
    static void set_srtidle(int v);
    static void set_rtmpidle(int v);
    static void set_httpidle(int v);
    static void set_rtspidle(int v);
    static void set_sipidle(int v);
    static void set_srtcache(int v);
    static void set_httpchunk(int v);
    static void set_httpmaxheader(int v);
    static void set_rtspmaxheader(int v);
    static void set_httpmaxbody(int v);
    static void set_hlsreccache(int v);
    static void set_hlslivecache(int v);
    static void set_hlssegment(int v);
    static void set_hlsduration(int v);
    static void set_dashreccache(int v);
    static void set_dashlivecache(int v);
    static void set_dashduration(int v);
    static void set_recmode(int v);
    static void set_recduration(int v);
};

// Section loaders; each takes the reader positioned inside the root element.
void loadBase(CMarkup& xml);
void loadSock(CMarkup& xml);
void loadMemory(CMarkup& xml);
void loadRtc(CMarkup& xml);
void loadRtmp(CMarkup& xml);
void loadRtsp(CMarkup& xml);
void loadHttp(CMarkup& xml);
void loadSrt(CMarkup& xml);
void loadCenter(CMarkup& xml);
void loadIms(CMarkup& xml);
void loadSip(CMarkup& xml);

// The sock section and ipblack.xml belong to the socket layer, which core
// cannot see: net/ installs its setters and its black-list loader here
// (Ferrolite::install_sock_config) before the configuration is loaded; a
// member left null skips its setting.
struct sock_config_hooks {
    void (*timeout_connect)(int32_t seconds) = nullptr;
    void (*max_read_buffer)(int32_t bytes) = nullptr;
    void (*max_write_buffer)(int32_t bytes) = nullptr;
    void (*udp_mtu_size)(int32_t bytes) = nullptr;
    void (*tcp_send_cache)(int32_t bytes) = nullptr;
    void (*tcp_recv_cache)(int32_t bytes) = nullptr;
    void (*load_black)() = nullptr;
};
void set_sock_config_hooks(const sock_config_hooks& hooks);
// External authorisation URL kept in mAuthSSL/mAuthHost/mAuthPath. The
// management API changes it while services read it, so the three are
// replaced together under one lock: readers use get_auth_url or
// get_auth_target, never the members directly once services run.
bool set_auth_url(const std::string& url);
std::string get_auth_url();
void get_auth_target(bool& ssl, std::string& host, std::string& path);
