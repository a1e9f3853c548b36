/*
 * Checks how settings come out of config.xml, out of the setters and out of the authorization URL
 * functions. Settings are static members shared by the whole process, so most tests run their body
 * through in_child, where changes vanish with the child process. Such a body enters a WorkDir,
 * writes config.xml there, calls loadConfig and gathers mismatches in a Check, whose text decides
 * the exit code. Tables of XML snippets take the same path through run_load_cases. The URL tests
 * and the directory test run in the test process itself, and the URL tests end by clearing the URL
 * they set.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/base_sock.h"
#include "net/sock_config.h"

using Ferrolite::CBaseSock;

namespace {

// Every setting as text, so "nothing else changed" is one comparison.
std::string dump_config() {
    // Two dumps taken around a load are compared as strings, so a setting missing here can change
    // unnoticed. mHttpLivePath is left out and checked apart, because its expected value depends
    // on the working directory.
    std::ostringstream o;
// The # operator makes the label from the member's own name, so each line of a dump tells which
// setting it holds.
#define D(m) o << #m << '=' << Config::m << '\n'
#define S(m) o << #m << '=' << CBaseSock::m << '\n'
    D(mAppRec); D(mHasWebRtc); D(mRtmpReplace); D(mNatIms); D(mFileTimeout); D(mSipCallTimeout);
    D(mSipRegTimeout); D(mElapse); D(mBindCPU); D(mAuthTimeout); D(mNatRtmp); D(mNatRtsp);
    D(mNatHttp); D(mNatHttps); D(mNatSrt); D(mNatSip); D(mNatTurn); D(mNatRtp); D(mFileCacheSize);
    D(mFileCacheEnable); D(mRtpMinPort); D(mRtpMaxPort); D(mRtpMaxCount); D(mSendMinMemory);
    D(mSendMidMemory); D(mSendMaxMemory); D(mRecvMinMemory); D(mRecvMidMemory); D(mRecvMaxMemory);
    D(mTurnIP); D(mTurnPort); D(mRtcACodec); D(mRtcVCodec); D(mRtcKeyMode);
    D(mRtcKeyInterval); D(mRtmpIP); D(mRtmpPort); D(mRtmpSSL); D(mAppLive); D(mMaxCount);
    D(mOutChunkSize); D(mGopQueSize); D(mEnableGop); D(mRtmpMaxSize); D(mRtmpIdle); D(mFwdTimeout);
    D(mSwapSize); D(mShrinkSize); D(mCodecIdH265); D(mHasFlv); D(mHasHls); D(mHasDash); D(mHasRtsp);
    D(mHasSrt); D(mRtmpAAC); D(mRtmpH264); D(mRtmpH265); D(mRtmpWebRtcVcodec); D(mRtspIP);
    D(mRtspPort); D(mRtspEnable); D(mRtspSSL); D(mRtspIdle); D(mRtspMaxHeader); D(mHasRtspRtmp);
    D(mHttpIP); D(mHttpPort); D(mHttpsPort); D(mHttpIdle); D(mHttpHome); D(mHttpEnable); D(mHttpSSL);
    D(mIoShrink); D(mHttpChunk); D(mHttpMaxBody); D(mHttpMaxHeader); D(mFlvBlock); D(mHttpDenyFile);
    D(mHttpDenyPath); D(mHlsRecCache); D(mHlsLiveCache); D(mHlsSegment); D(mHlsDuration);
    D(mDashRecCache); D(mDashLiveCache); D(mDashDuration); D(mRecMode); D(mRecDuration); D(mSrtIP);
    D(mSrtPort); D(mSrtEnable); D(mHasSrtRtmp); D(mSrtIdle); D(mSrtCacheSize); D(mCenterID);
    D(mCenterReconnect); D(mCenterHeartbeat); D(mCenterUrl); D(mCenterRtmp); D(mCenterHttp);
    D(mImIP); D(mImTcpPort); D(mImUdpPort); D(mImsEnable); D(mSipMode); D(mSipIP); D(mSipPort);
    D(mSipSSL); D(mHasSipRtmp); D(mSipIdle); D(mSipEnable); D(mAuthHost); D(mAuthPath); D(mAuthSSL);
    D(mHasIPv6);
    o << "mMaxMemory=" << Config::mMaxMemory.load() << '\n';
    o << "mTurnEnable=" << Config::mTurnEnable.load() << '\n';
    // The two lists below enter the dump only by their length; a changed entry in a list of the
    // same length would not show.
    o << "mRecordPath=" << Config::mRecordPath.size() << '\n';
    o << "mWebRtcHost=" << Config::mWebRtcHost.size() << '\n';
    S(s_nTimeoutWrite); S(s_nTimeoutRead); S(s_nTimeoutConnect); S(s_nMaxWriteRatio); S(s_nMaxReadRatio);
    S(s_nTcpSendCache); S(s_nTcpRecvCache); S(s_nMaxWriteBuf); S(s_nMaxReadBuf); S(s_nUdpMtuSize);
    S(s_nHeartbeat); S(s_nMaxIdle);
#undef D
#undef S
    return o.str();
}

// Collects mismatches inside a child process, where gtest assertions would not reach the parent.
struct Check {
    // Stays empty as long as every comparison holds, and in_child takes an empty text as success.
    // Mismatches are appended, so one run reports all of them and not just the first.
    std::string err;
    template <class A, class B>
    void eq(const char* what, const A& got, const B& want) {
        // Uses only operator==, so a type needs no operator!= to be compared.
        if (!(got == want)) {
            std::ostringstream o;
            // Unary plus promotes small integer types to int, so a value stored in a single byte
            // prints as a number and not as a character.
            o << what << ": got [" << +got << "] want [" << +want << "]\n";
            err += o.str();
        }
    }
    // Strings need their own overloads because unary plus does not work on them. For a string
    // literal the template matches equally well, and the non-template function then wins.
    void eq(const char* what, const std::string& got, const char* want) {
        if (got != want) err += std::string(what) + ": got [" + got + "] want [" + want + "]\n";
    }
    // Without this overload a std::string on the right would select the template and fail to
    // compile.
    void eq(const char* what, const std::string& got, const std::string& want) { eq(what, got, want.c_str()); }
};

// A working directory made for one test and removed after it.
class WorkDir {
public:
    // Makes the directory and enters it, so relative names such as config.xml land there. The
    // change holds for the whole process, not just for this object's scope, until the destructor
    // goes back. If a directory cannot be made or entered, the path ends up empty and ok() says
    // so.
    WorkDir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumen_config_XXXXXX";
        if (const char* p = ::mkdtemp(tmpl)) m_path = p;
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof(cwd))) m_old = cwd;
        if (!m_path.empty() && ::chdir(m_path.c_str()) != 0) m_path.clear();
    }
    ~WorkDir() {
        // Leaves the directory before removing it, so the process is not left standing in a place
        // that no longer exists.
        if (!m_old.empty() && ::chdir(m_old.c_str()) != 0) std::perror("chdir");
        std::error_code ec;
        // The error_code form reports trouble without throwing; an exception leaving a destructor
        // would end the process.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    // Must be asked before any file is written: after a failed setup the process is still in its
    // old directory, and config.xml would be written there.
    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_old;
};

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so a load on the next line sees the complete text. Binary mode keeps the bytes exactly as given.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `body` in a child with pristine settings; the child's mismatches become the failure text.
void in_child(const std::function<std::string()>& body) {
    // The block runs in a child process that starts from the parent's settings, and what it
    // changes there never reaches the parent. An empty text gives exit code 0 and anything else 1,
    // which fails the expectation and shows what the child wrote to stderr. _exit skips static
    // destructors and exit handlers; the locals of body, such as a WorkDir, are already destroyed
    // by then, so its directory is gone.
    EXPECT_EXIT(
        {
            std::string err = body();
            std::fputs(err.c_str(), stderr);
            std::fflush(stderr);
            _exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// One document and what it must lead to. The xml text is placed between the root tags unchanged,
// so it may hold several sections or none, and expect runs in the child after the load.
struct LoadCase {
    const char* name;
    std::string xml;  // inside <config>
    std::function<void(Check&)> expect;
};

// Gives each case its own child, directory and config.xml, so every case starts from the same
// settings and the order of the table does not matter. Only documents that load belong here, since
// a return value other than 0 counts as a mismatch.
void run_load_cases(const std::vector<LoadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing by reference is fine, because in_child returns only after the child has ended.
        in_child([&c] {
            WorkDir dir;
            if (!dir.ok()) return std::string("no work dir\n");
            write_file("config.xml", "<?xml version=\"1.0\"?>\n<config>\n" + c.xml + "\n</config>\n");
            Ferrolite::install_sock_config();
            Check k;
            k.eq("loadConfig", Config::loadConfig(), 0);
            c.expect(k);
            return k.err;
        });
    }
}

}  // namespace

// A missing file, an unreadable one and a document without usable sections all count as success
// with nothing to apply. The last two cases do hold a port of 1, but not under a root named
// config, so it must not be taken.
TEST(Config, NothingToReadKeepsEveryDefault) {
    struct Case {
        const char* name;
        const char* content;  // null: no file; "<dir>": a directory in its place
    } cases[] = {
        {"no file", nullptr},
        {"config.xml is a directory", "<dir>"},
        {"empty root", "<config></config>"},
        {"empty root with layout", "<?xml version=\"1.0\"?>\n<config>\n  \n</config>\n"},
        {"other root", "<settings><rtmp><port>1</port></rtmp></settings>"},
        {"sections under a nested config only", "<x><config><rtmp><port>1</port></rtmp></config></x>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_child([&c] {
            WorkDir dir;
            if (!dir.ok()) return std::string("no work dir\n");
            // Compared by content, because the marker is plain text in the same field as the real
            // documents.
            if (c.content && std::string(c.content) == "<dir>") {
                ::mkdir("config.xml", 0755);
            } else if (c.content) {
                write_file("config.xml", c.content);
            }
            // Taken inside the child just before the load, so the comparison does not rely on a
            // written list of default values.
            const std::string before = dump_config();
            Check k;
            k.eq("loadConfig", Config::loadConfig(), 0);
            k.eq("settings", dump_config(), before);
            // Even with nothing read, the live path must come out as the working directory
            // followed by /live/.
            k.eq("mHttpLivePath", Config::mHttpLivePath, dir.path() + "/live/");
            k.eq("mRecordPath", Config::mRecordPath.size(), 0u);
            return k.err;
        });
    }
}

// The documents are an empty file, an unclosed root, a mismatched end tag, a second root and an
// attribute without quotes. An empty file is refused with -1, while a missing one counts as
// success in the test above. Three documents hold a valid port before the error, so equal dumps
// show that no setting is applied ahead of the point where the text goes wrong.
TEST(Config, MalformedFileRefusesAndLoadsNothing) {
    const char* docs[] = {
        "",
        "<config><rtmp><port>1</port></rtmp>",
        "<config><rtmp><port>1</port></rtsp></config>",
        "<config><rtmp><port>1</port></rtmp></config><config/>",
        "<config><rtmp port=1/></config>",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        in_child([doc] {
            WorkDir dir;
            if (!dir.ok()) return std::string("no work dir\n");
            write_file("config.xml", doc);
            const std::string before = dump_config();
            Check k;
            k.eq("loadConfig", Config::loadConfig(), -1);
            k.eq("settings", dump_config(), before);
            // The live path is set even when the file is refused, as it is when there is no file.
            k.eq("mHttpLivePath", Config::mHttpLivePath, dir.path() + "/live/");
            return k.err;
        });
    }
}

// Loads the project's own conf/config.xml and expects the same dump as without it, apart from one
// port. A default changed in the code but not in that file, or the other way round, fails here.
TEST(Config, ShippedConfigHoldsTheDefaults) {
    in_child([] {
        const std::string src = std::string(LUMEN_SOURCE_DIR) + "/conf/config.xml";
        WorkDir dir;
        if (!dir.ok()) return std::string("no work dir\n");
        std::error_code ec;
        std::filesystem::copy_file(src, "config.xml", ec);
        if (ec) return "copy " + src + ": " + ec.message() + "\n";
        // The expected dump is made by putting 8554 into the member for a moment.
        Config::mRtspPort = 8554;  // the one value the shipped file changes
        const std::string want = dump_config();
        // Puts the old value back, so that 8554 can only come from the load. Without this line the
        // test would pass even if the port were never read.
        Config::mRtspPort = 554;
        Check k;
        k.eq("loadConfig", Config::loadConfig(), 0);
        k.eq("settings", dump_config(), want);
        k.eq("mHttpLivePath", Config::mHttpLivePath, dir.path() + "/live/");
        return k.err;
    });
}

// Both documents must give the same settings. The second one reverses the order and adds later
// repeats: port 82 inside http, a second rtmp section and a second elapse.
TEST(Config, OrderIsFreeAndFirstOccurrenceCounts) {
    const std::string a =
        "<rtmp><port>1936</port><ip>10.0.0.1</ip><live>app</live></rtmp>\n"
        "<http><port>81</port><ssl>true</ssl></http>\n"
        "<elapse>true</elapse>\n";
    const std::string b =
        "<elapse>true</elapse>\n"
        "<http><ssl>true</ssl><port>81</port><port>82</port></http>\n"
        "<rtmp><live>app</live><ip>10.0.0.1</ip><port>1936</port></rtmp>\n"
        "<rtmp><port>1937</port><hasflv>false</hasflv></rtmp>\n"
        "<elapse>false</elapse>\n";
    auto expect = [](Check& k) {
        k.eq("mRtmpPort", Config::mRtmpPort, 1936);
        k.eq("mRtmpIP", Config::mRtmpIP, "10.0.0.1");
        k.eq("mAppLive", Config::mAppLive, "app");
        // The only hasflv element says false and stands in the second rtmp section. The value must
        // stay true, so a repeated section is ignored as a whole and not merged with the first.
        k.eq("mHasFlv", Config::mHasFlv, true);
        k.eq("mHttpPort", Config::mHttpPort, 81);
        k.eq("mHttpSSL", Config::mHttpSSL, true);
        k.eq("mElapse", Config::mElapse, true);
    };
    run_load_cases({{"one order", a, expect}, {"other order, repeats", b, expect}});
}

// Follows numbers from text to member: they are parsed as unsigned long, narrowed to the type of
// the member, and only then compared with fallbacks and limits. That order explains the odd
// looking results below.
TEST(Config, NumbersWrapNarrowAndFallBack) {
    run_load_cases({
        {"port 0 and 65536 take the fallback, sip keeps 0",
         "<rtmp><port>65536</port></rtmp><rtsp><port>0</port></rtsp><http><port>0</port><sport>65536</sport></http>"
         "<srt><port>0</port></srt><ims><tcpport>0</tcpport><udpport>65536</udpport></ims><rtc><port>0</port></rtc>"
         "<sip><port>0</port></sip>",
         [](Check& k) {
             // 65536 does not fit in 16 bits and narrows to 0, so it takes the same fallback as a
             // written 0.
             k.eq("mRtmpPort", Config::mRtmpPort, 1935);
             k.eq("mRtspPort", Config::mRtspPort, 554);
             k.eq("mHttpPort", Config::mHttpPort, 8080);
             k.eq("mHttpsPort", Config::mHttpsPort, 8181);
             k.eq("mSrtPort", Config::mSrtPort, 9000);
             k.eq("mImTcpPort", Config::mImTcpPort, 6666);
             k.eq("mImUdpPort", Config::mImUdpPort, 6666);
             k.eq("mTurnPort", Config::mTurnPort, 8888);
             // The SIP port has no fallback when loaded, whereas set_sipport(0) gives 5060 in the
             // setter test.
             k.eq("mSipPort", Config::mSipPort, 0);
         }},
        {"strtoul forms",
         "<rtmp><port> \t\n42x</port><maxcount>+7</maxcount><codech265>abc</codech265><maxidle>-1</maxidle>"
         "<fwdtimeout>99999999999999999999999</fwdtimeout></rtmp>"
         "<rtsp><port>-1</port><maxidle>4294967297</maxidle></rtsp><http><port>70000</port></http>",
         [](Check& k) {
             // strtoul skips the leading space, tab and newline and stops at the x, which leaves
             // 42.
             k.eq("mRtmpPort", Config::mRtmpPort, 42);
             k.eq("mMaxCount", Config::mMaxCount, 7);
             // Text without digits parses as 0.
             k.eq("mCodecIdH265", Config::mCodecIdH265, 0);
             // strtoul accepts a minus sign and wraps, so -1 becomes the largest unsigned long,
             // and narrowing that to int gives -1 again.
             k.eq("mRtmpIdle", Config::mRtmpIdle, -1);
             // A number too large for unsigned long is clamped to its maximum, all bits set, which
             // narrows to -1.
             k.eq("mFwdTimeout (saturated)", Config::mFwdTimeout, -1);
             // All bits set narrows to 65535 in 16 bits. That is not 0, so no fallback applies.
             k.eq("mRtspPort", Config::mRtspPort, 65535);
             // 4294967297 is 2 to the power of 32 plus 1; with a 64-bit unsigned long only the 1
             // survives in an int.
             k.eq("mRtspIdle", Config::mRtspIdle, 1);
             // 70000 wraps to 4464, which is stored as it is because only 0 triggers the fallback.
             k.eq("mHttpPort", Config::mHttpPort, 70000 - 65536);
         }},
        {"rtmp minimums and caps compare unsigned",
         "<rtmp><chunksize>100</chunksize><maxsize>1000</maxsize><gopque>0</gopque><swapsize>-1</swapsize>"
         "<shrinksize>1025</shrinksize></rtmp>",
         [](Check& k) {
             // 100 lies below the minimum and is raised to 128; likewise the maximum size of 1000
             // is raised to 1048576.
             k.eq("mOutChunkSize", Config::mOutChunkSize, 128);
             k.eq("mRtmpMaxSize", Config::mRtmpMaxSize, 1048576);
             // The queue size has a cap but no minimum, so 0 stays 0.
             k.eq("mGopQueSize", Config::mGopQueSize, 0);
             // Compared as unsigned, -1 is 4294967295 and so exceeds the cap of 1024.
             k.eq("mSwapSize", Config::mSwapSize, 1024);
             k.eq("mShrinkSize", Config::mShrinkSize, 1024);
         }},
        {"negative is never below a minimum, always above a cap",
         "<rtmp><chunksize>-1</chunksize><maxsize>-5</maxsize><gopque>-1</gopque><swapsize>1024</swapsize></rtmp>"
         "<http><ioshrink>-3</ioshrink></http><srt><cache>-1</cache></srt>",
         [](Check& k) {
             // As an unsigned number -1 is far above the minimum of 128, so it passes the check
             // and is stored as -1. The maximum size of -5 passes in the same way.
             k.eq("mOutChunkSize", Config::mOutChunkSize, -1);
             k.eq("mRtmpMaxSize", Config::mRtmpMaxSize, -5);
             // Here the limit is a cap, so the same -1 counts as too large and becomes 240. The
             // I/O shrink size and the SRT cache are capped the same way, at 512 and 2400.
             k.eq("mGopQueSize", Config::mGopQueSize, 240);
             // A value equal to the cap is kept.
             k.eq("mSwapSize", Config::mSwapSize, 1024);
             k.eq("mIoShrink", Config::mIoShrink, 512);
             k.eq("mSrtCacheSize", Config::mSrtCacheSize, 2400);
         }},
        {"center short intervals",
         "<center><reconnect>3</reconnect><heartbeat>3</heartbeat></center>",
         [](Check& k) {
             // 3 is still too short for both intervals, and each has its own replacement: 10 for
             // reconnect, 180 for heartbeat. The next case shows that 4 is accepted unchanged.
             k.eq("mCenterReconnect", Config::mCenterReconnect, 10);
             k.eq("mCenterHeartbeat", Config::mCenterHeartbeat, 180);
         }},
        {"center intervals above 3 stay",
         "<center><reconnect>4</reconnect><heartbeat>4</heartbeat><id>srv</id><url>u</url><rtmp>r</rtmp>"
         "<http>h</http></center>",
         [](Check& k) {
             k.eq("mCenterReconnect", Config::mCenterReconnect, 4);
             k.eq("mCenterHeartbeat", Config::mCenterHeartbeat, 4);
             k.eq("mCenterID", Config::mCenterID, "srv");
             k.eq("mCenterUrl", Config::mCenterUrl, "u");
             k.eq("mCenterRtmp", Config::mCenterRtmp, "r");
             k.eq("mCenterHttp", Config::mCenterHttp, "h");
         }},
        {"http zero fallbacks differ from the initial values",
         "<http><hlsreccache>0</hlsreccache><hlslivecache>0</hlslivecache><hlssegment>0</hlssegment>"
         "<hlsduration>0</hlsduration><dashreccache>0</dashreccache><dashlivecache>0</dashlivecache>"
         "<dashduration>0</dashduration><recduration>0</recduration><httpchunk>0</httpchunk>"
         "<httpmaxbody>0</httpmaxbody><httpmaxheader>0</httpmaxheader><ioshrink>513</ioshrink></http>"
         "<srt><cache>0</cache></srt><rtsp><rtspmaxheader>0</rtspmaxheader></rtsp>",
         [](Check& k) {
             // A written 0 asks for the fallback. The setter test expects the same numbers from
             // the setters for these settings, so a changed fallback has to be changed in both
             // tests.
             k.eq("mHlsRecCache", Config::mHlsRecCache, 30);
             k.eq("mHlsLiveCache", Config::mHlsLiveCache, 4);
             k.eq("mHlsSegment", Config::mHlsSegment, 3);
             k.eq("mHlsDuration", Config::mHlsDuration, 3);
             k.eq("mDashRecCache", Config::mDashRecCache, 20);
             k.eq("mDashLiveCache", Config::mDashLiveCache, 8);
             k.eq("mDashDuration", Config::mDashDuration, 3);
             k.eq("mRecDuration", Config::mRecDuration, 3);
             k.eq("mHttpChunk", Config::mHttpChunk, 8192);
             // 67108864 bytes are 64 MiB.
             k.eq("mHttpMaxBody", Config::mHttpMaxBody, 67108864);
             k.eq("mHttpMaxHeader", Config::mHttpMaxHeader, 8192);
             // This one is a cap and not a fallback: 513 is one above the limit of 512.
             k.eq("mIoShrink", Config::mIoShrink, 512);
             k.eq("mSrtCacheSize", Config::mSrtCacheSize, 300);
             k.eq("mRtspMaxHeader", Config::mRtspMaxHeader, 8192);
         }},
        {"recmode keeps 1 and 2 only",
         "<http><recmode>3</recmode></http>",
         [](Check& k) { k.eq("mRecMode", Config::mRecMode, 0); }},
        {"recmode 2", "<http><recmode>2</recmode></http>",
         [](Check& k) { k.eq("mRecMode", Config::mRecMode, 2); }},
    });
}

// Covers the elements that stand directly under the root: rtp, iocache, nat and authurl, and how
// element text is taken over.
TEST(Config, BaseElements) {
    run_load_cases({
        {"rtp min above max resets the range",
         "<rtp min=\"40000\" max=\"30000\" que=\"5\"/>",
         [](Check& k) {
             // With a minimum of 40000 above a maximum of 30000 neither number is used; the whole
             // range goes back to 30000 up to 60000.
             k.eq("min", Config::mRtpMinPort, 30000);
             k.eq("max", Config::mRtpMaxPort, 60000);
             // The count is judged apart from the range and keeps its 5.
             k.eq("que", Config::mRtpMaxCount, 5);
         }},
        {"rtp with only que=0", "<rtp que=\"0\"/>",
         [](Check& k) {
             // With neither bound given the standard range applies, and a count of 0 becomes
             // 20000.
             k.eq("min", Config::mRtpMinPort, 30000);
             k.eq("max", Config::mRtpMaxPort, 60000);
             k.eq("que", Config::mRtpMaxCount, 20000);
         }},
        {"rtp with only max", "<rtp max=\"50000\"/>",
         [](Check& k) {
             // A missing minimum counts as 0. Since 0 to 50000 is in the right order, the range is
             // kept and not reset.
             k.eq("min", Config::mRtpMinPort, 0);
             k.eq("max", Config::mRtpMaxPort, 50000);
             k.eq("que", Config::mRtpMaxCount, 20000);
         }},
        {"iocache without attributes", "<iocache/>",
         [](Check& k) {
             // Missing attributes give size 0 and a disabled cache.
             k.eq("mFileCacheSize", Config::mFileCacheSize, 0);
             k.eq("mFileCacheEnable", Config::mFileCacheEnable, false);
         }},
        {"nat suffixes",
         "<nat><rtmp>192.0.2.1:1935</rtmp><rtsp>192.0.2.1:554</rtsp><http>192.0.2.1:80</http>"
         "<https>192.0.2.1:443</https><srt>s:9000</srt><sip>p</sip><turn>t</turn><rtp>r</rtp></nat>",
         [](Check& k) {
             // A port equal to the protocol's standard one is cut off: 1935 for RTMP, 554 for RTSP
             // and 80 for HTTP.
             k.eq("mNatRtmp", Config::mNatRtmp, "192.0.2.1");
             k.eq("mNatRtsp", Config::mNatRtsp, "192.0.2.1");
             k.eq("mNatHttp", Config::mNatHttp, "192.0.2.1");
             // The HTTPS and SRT addresses keep their port, even :443.
             k.eq("mNatHttps", Config::mNatHttps, "192.0.2.1:443");
             k.eq("mNatSrt", Config::mNatSrt, "s:9000");
             k.eq("mNatSip", Config::mNatSip, "p");
             k.eq("mNatTurn", Config::mNatTurn, "t");
             k.eq("mNatRtp", Config::mNatRtp, "r");
         }},
        {"nat other ports stay", "<nat><rtmp>192.0.2.1:1936</rtmp><http>h:8080</http></nat>",
         [](Check& k) {
             // Only the exact standard port is cut, so :1936 and :8080 stay part of the address.
             k.eq("mNatRtmp", Config::mNatRtmp, "192.0.2.1:1936");
             k.eq("mNatHttp", Config::mNatHttp, "h:8080");
         }},
        {"authurl with timeout", "<authurl timeout=\"1500\">http://auth.example/check?x=1</authurl>",
         [](Check& k) {
             // The URL names no port, so the one of the http scheme is added. The query string
             // stays part of the path.
             k.eq("mAuthHost", Config::mAuthHost, "auth.example:80");
             k.eq("mAuthPath", Config::mAuthPath, "/check?x=1");
             k.eq("mAuthSSL", Config::mAuthSSL, false);
             k.eq("mAuthTimeout", Config::mAuthTimeout, 1500);
         }},
        {"authurl refused still reads timeout, absent gives 0", "<authurl>HTTP://auth.example/</authurl>",
         [](Check& k) {
             // The scheme must be in lower case. Refusing the URL is no load error: loadConfig
             // still returns 0 and the address stays empty.
             k.eq("mAuthHost", Config::mAuthHost, "");
             k.eq("get_auth_url", get_auth_url(), "");
             // The time-out is taken from its attribute whether or not the URL is accepted, and a
             // missing attribute gives 0.
             k.eq("mAuthTimeout", Config::mAuthTimeout, 0);
         }},
        {"text is not trimmed and entities are decoded",
         "<rtmp><ip> 10.0.0.1 </ip></rtmp><http><denyfile>a&amp;b&lt;c</denyfile><denypath>\n/x\n</denypath></http>",
         [](Check& k) {
             // Surrounding spaces and newlines stay in the value, so a config author who indents
             // an address changes it.
             k.eq("mRtmpIP", Config::mRtmpIP, " 10.0.0.1 ");
             // The stored text holds the decoded characters, not the entities from the file.
             k.eq("mHttpDenyFile", Config::mHttpDenyFile, "a&b<c");
             k.eq("mHttpDenyPath", Config::mHttpDenyPath, "\n/x\n");
         }},
    });
}

// Puts each spelling into six places at once, both elements and attributes, so that all of them
// follow the same exact rule.
TEST(Config, BooleansAreTrueOnlyForTrue) {
    struct Case {
        const char* text;
        bool value;
    } cases[] = {{"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {" true", false},
                 {"true ", false}, {"", false}, {"yes", false}};
    std::vector<LoadCase> load;
    for (const auto& c : cases) {
        // The check runs in run_load_cases after this loop has finished, so the lambda must hold
        // its own copy; a reference to v would dangle.
        const bool v = c.value;
        const std::string t = c.text;
        load.push_back({c.text,
                        "<elapse>" + t + "</elapse><rtmp><hasflv>" + t + "</hasflv><hassrt>" + t +
                            "</hassrt></rtmp><sock><ipv6>" + t + "</ipv6></sock><iocache size=\"1\" enable=\"" + t +
                            "\"/><http><enable>" + t + "</enable></http>",
                        [v](Check& k) {
                            k.eq("mElapse", Config::mElapse, v);
                            // This setting starts as true, so it shows that other text such as yes
                            // switches a setting off and is not just ignored.
                            k.eq("mHasFlv (default true)", Config::mHasFlv, v);
                            k.eq("mHasSrt", Config::mHasSrt, v);
                            k.eq("mHasIPv6", Config::mHasIPv6, v);
                            k.eq("mFileCacheEnable", Config::mFileCacheEnable, v);
                            k.eq("mHttpEnable", Config::mHttpEnable, v);
                        }});
    }
    run_load_cases(load);
}

// The sizes in this section are written in KiB and stored in bytes, in 32-bit members, so the
// largest usable number is 2097151. The MTU and the connect time-out are stored in the unit they
// are written in.
TEST(Config, SockSection) {
    run_load_cases({
        {"KiB values and connect time-out",
         "<sock><conntimeout>9</conntimeout><sockrecv>128</sockrecv><socksend>0</socksend><mtu>1400</mtu>"
         "<tcpsendcache>1</tcpsendcache><tcprecvcache>4</tcprecvcache></sock>",
         [](Check& k) {
             k.eq("s_nTimeoutConnect", CBaseSock::s_nTimeoutConnect, 9);
             // 128 times 1024 is 131072.
             k.eq("s_nMaxReadBuf", CBaseSock::s_nMaxReadBuf, 131072);
             // Zero is a legal buffer size here and gets no fallback.
             k.eq("s_nMaxWriteBuf", CBaseSock::s_nMaxWriteBuf, 0);
             k.eq("s_nUdpMtuSize", CBaseSock::s_nUdpMtuSize, 1400);
             k.eq("s_nTcpSendCache", CBaseSock::s_nTcpSendCache, 1024);
             k.eq("s_nTcpRecvCache", CBaseSock::s_nTcpRecvCache, 4096);
         }},
        {"negative and oversized values are ignored",
         "<sock><conntimeout>-1</conntimeout><sockrecv>-1</sockrecv><socksend>2097152</socksend>"
         "<tcpsendcache>4294967295</tcpsendcache><tcprecvcache>3000000</tcprecvcache></sock>",
         [](Check& k) {
             // The members must keep the values they had before the load, which is why these
             // numbers match none of the input.
             k.eq("s_nTimeoutConnect", CBaseSock::s_nTimeoutConnect, 6);
             k.eq("s_nMaxReadBuf", CBaseSock::s_nMaxReadBuf, 65536);
             // 2097152 KiB would be 2147483648 bytes, one more than an int32_t can hold. The next
             // case takes one KiB less, which gives 2147482624 and fits.
             k.eq("s_nMaxWriteBuf", CBaseSock::s_nMaxWriteBuf, 65536);
             k.eq("s_nTcpSendCache", CBaseSock::s_nTcpSendCache, 8388608);
             k.eq("s_nTcpRecvCache", CBaseSock::s_nTcpRecvCache, 2097152);
         }},
        {"largest KiB value that fits", "<sock><sockrecv>2097151</sockrecv></sock>",
         [](Check& k) { k.eq("s_nMaxReadBuf", CBaseSock::s_nMaxReadBuf, 2097151 * 1024); }},
        {"connect time-out 0 becomes 6 through the setter", "<sock><conntimeout>0</conntimeout></sock>",
         [](Check& k) { k.eq("s_nTimeoutConnect", CBaseSock::s_nTimeoutConnect, 6); }},
    });
    // Accepted sizes run from 209 to 1472. The rows include both ends and their neighbours 208 and
    // 1473; what lies outside leaves the 1500 in place. setUdpMtuSize does not apply this range,
    // as the setter test shows with 100.
    struct Mtu {
        const char* text;
        int want;
    } mtus[] = {{"1500", 1500}, {"208", 1500}, {"1473", 1500}, {"-1400", 1500}, {"209", 209}, {"1472", 1472}};
    std::vector<LoadCase> load;
    for (const auto& m : mtus) {
        // Copied for the lambda, which runs after the loop.
        const int want = m.want;
        load.push_back({m.text, std::string("<sock><mtu>") + m.text + "</mtu></sock>",
                        [want](Check& k) { k.eq("s_nUdpMtuSize", CBaseSock::s_nUdpMtuSize, want); }});
    }
    run_load_cases(load);
}

// Thresholds for the send and the receive side, given as attributes. The two sides treat repeated
// elements differently.
TEST(Config, MemorySection) {
    run_load_cases({
        {"first send and last recv count",
         "<memory><recv min=\"100\" mid=\"10\" max=\"2\"/><send min=\"200\" mid=\"20\" max=\"3\"/>"
         "<send min=\"300\" mid=\"30\" max=\"4\"/><recv min=\"400\" mid=\"40\" max=\"5\"/></memory>",
         [](Check& k) {
             // Of two send elements the first counts, so the later 300, 30 and 4 are ignored.
             k.eq("mSendMinMemory", Config::mSendMinMemory, 200);
             k.eq("mSendMidMemory", Config::mSendMidMemory, 20);
             k.eq("mSendMaxMemory", Config::mSendMaxMemory, 3);
             // Of two recv elements the last counts, so 400, 40 and 5 replace the earlier 100, 10
             // and 2.
             k.eq("mRecvMinMemory", Config::mRecvMinMemory, 400);
             k.eq("mRecvMidMemory", Config::mRecvMidMemory, 40);
             k.eq("mRecvMaxMemory", Config::mRecvMaxMemory, 5);
         }},
        {"absent attributes fall back, caps apply",
         "<memory><send min=\"5000\"/><recv mid=\"-1\" max=\"65\"/></memory>",
         [](Check& k) {
             // 5000 is cut to the cap of 2048, while the mid and max attributes are absent and
             // take their fallbacks 64 and 8.
             k.eq("mSendMinMemory", Config::mSendMinMemory, 2048);
             k.eq("mSendMidMemory", Config::mSendMidMemory, 64);
             k.eq("mSendMaxMemory", Config::mSendMaxMemory, 8);
             k.eq("mRecvMinMemory", Config::mRecvMinMemory, 512);
             // Compared as unsigned, -1 lies above the cap and becomes 1024; the max of 65 is one
             // over its cap of 64.
             k.eq("mRecvMidMemory", Config::mRecvMidMemory, 1024);
             k.eq("mRecvMaxMemory", Config::mRecvMaxMemory, 64);
         }},
    });
}

// Covers codec names, key frame settings, outside hosts and the device lists of the rtc section.
TEST(Config, RtcSection) {
    run_load_cases({
        {"codec names are exact, empty audio is opus",
         "<rtc><codec audio=\"\" video=\"H264\"/><keyframemode>1</keyframemode>"
         "<keyframeinterval>31</keyframeinterval><ip>1.2.3.4</ip><enable>false</enable></rtc>",
         [](Check& k) {
             k.eq("mRtcACodec", Config::mRtcACodec, "opus");
             // Names are compared with their case, so H264 is not recognized and vp8 takes its
             // place.
             k.eq("mRtcVCodec", Config::mRtcVCodec, "vp8");
             k.eq("mRtcKeyMode", Config::mRtcKeyMode, 1);
             // 31 is one above the cap of 30; in the next case an interval of 0 becomes 3.
             k.eq("mRtcKeyInterval", Config::mRtcKeyInterval, 30);
             k.eq("mTurnIP", Config::mTurnIP, "1.2.3.4");
             k.eq("mTurnEnable", Config::mTurnEnable.load(), false);
         }},
        {"known video codec kept, audio other than opus replaced",
         "<rtc><codec audio=\"aac\" video=\"h265\"/><keyframemode>01</keyframemode>"
         "<keyframeinterval>0</keyframeinterval></rtc>",
         [](Check& k) {
             // Only opus is possible for audio, so aac is replaced without an error.
             k.eq("mRtcACodec", Config::mRtcACodec, "opus");
             k.eq("mRtcVCodec", Config::mRtcVCodec, "h265");
             // As a number 01 would be 1, yet the mode comes out as 0: the text itself has to
             // match.
             k.eq("mRtcKeyMode", Config::mRtcKeyMode, 0);
             k.eq("mRtcKeyInterval", Config::mRtcKeyInterval, 3);
         }},
        {"every complete host in order",
         "<rtc><host rtmp=\"r1\" http=\"h1\"/><host rtmp=\"r2\"/><host rtmp=\"\" http=\"h3\"/>"
         "<ip>x</ip><host rtmp=\"r4\" http=\"h4\"/></rtc>",
         [](Check& k) {
             // A host counts only with both addresses present and not empty, which drops r2 and
             // h3. Unlike single settings, repeated hosts are all collected, even with another
             // element between them.
             k.eq("hosts", Config::mWebRtcHost.size(), 2u);
             // Keeps the indexing inside the vector when the count is already wrong, so the child
             // reports the mismatch and does not crash.
             if (Config::mWebRtcHost.size() == 2) {
                 k.eq("host0", Config::mWebRtcHost[0].rtmp + "|" + Config::mWebRtcHost[0].http, "r1|h1");
                 k.eq("host1", Config::mWebRtcHost[1].rtmp + "|" + Config::mWebRtcHost[1].http, "r4|h4");
             }
             k.eq("no cameras by default", Config::mRtcCameras.size(), 0u);
             k.eq("no monitors by default", Config::mRtcMonitors.size(), 0u);
         }},
        {"devices in order; nameless ones and monitors without a password dropped",
         "<rtc><camera name=\"cam1\" secret=\"s1\"/><camera secret=\"x\"/><monitor name=\"m1\" passwd=\"p1\"/>"
         "<camera name=\"cam2\"/><monitor name=\"m2\"/><monitor name=\"m3\" passwd=\"p3\"/></rtc>",
         [](Check& k) {
             // Joining each list into one string checks the order, the names and the secrets in a
             // single comparison.
             std::string cams, mons;
             for (const auto& d : Config::mRtcCameras) cams += d.name + "=" + d.secret + ";";
             for (const auto& d : Config::mRtcMonitors) mons += d.name + "=" + d.secret + ";";
             // A camera without a secret is kept with an empty one; the camera without a name is
             // dropped.
             k.eq("cameras", cams, "cam1=s1;cam2=;");
             // A monitor needs its password, so m2 is missing while m1 and m3 keep their order.
             k.eq("monitors", mons, "m1=p1;m3=p3;");
         }},
    });
}

// Covers the remaining protocol sections. Several cases leave elements out on purpose, to tell
// apart what an absent, an empty and an unknown value lead to.
TEST(Config, RtmpRtspSrtImsSipSections) {
    run_load_cases({
        {"rtmp attributes and names",
         "<rtmp><live></live><rtp h264=\"100\"/><webrtc vcodec=\"vp8\"/><ssl>true</ssl><gopenable>true</gopenable>"
         "<gopque>240</gopque></rtmp>",
         [](Check& k) {
             // An empty live element gives the name live and not an empty string.
             k.eq("mAppLive", Config::mAppLive, "live");
             // The rtp element names only h264, so the other two payload types come out as 0.
             k.eq("mRtmpAAC", Config::mRtmpAAC, 0);
             k.eq("mRtmpH264", Config::mRtmpH264, 100);
             k.eq("mRtmpH265", Config::mRtmpH265, 0);
             // The codec name is stored as a number, 2 for vp8. The upper case VP8 in a later case
             // gives 0.
             k.eq("mRtmpWebRtcVcodec", Config::mRtmpWebRtcVcodec, 2);
             k.eq("mRtmpSSL", Config::mRtmpSSL, true);
             k.eq("mEnableGop", Config::mEnableGop, true);
             k.eq("mGopQueSize", Config::mGopQueSize, 240);
         }},
        {"haswebrtc false hands WebRTC to the outside gateways", "<rtmp><haswebrtc>false</haswebrtc></rtmp>",
         [](Check& k) { k.eq("mHasWebRtc", Config::mHasWebRtc, false); }},
        {"haswebrtc other text is false", "<rtmp><haswebrtc>yes</haswebrtc></rtmp>",
         [](Check& k) { k.eq("mHasWebRtc", Config::mHasWebRtc, false); }},
        {"webrtc other codec", "<rtmp><webrtc vcodec=\"VP8\"/></rtmp>",
         [](Check& k) { k.eq("mRtmpWebRtcVcodec", Config::mRtmpWebRtcVcodec, 0); }},
        {"sip mode tcp", "<sip><mode>tcp</mode><port>5070</port><enable>false</enable></sip>",
         [](Check& k) {
             // Only the exact text tcp selects TCP. In the next two cases TCP in capitals becomes
             // udp, and a section without a mode leaves the setting empty.
             k.eq("mSipMode", Config::mSipMode, "tcp");
             k.eq("mSipPort", Config::mSipPort, 5070);
             k.eq("mSipEnable", Config::mSipEnable, false);
         }},
        {"sip mode other text", "<sip><mode>TCP</mode></sip>",
         [](Check& k) { k.eq("mSipMode", Config::mSipMode, "udp"); }},
        {"sip without mode stays empty", "<sip><port>5061</port></sip>",
         [](Check& k) { k.eq("mSipMode", Config::mSipMode, ""); }},
        {"srt, ims, rtsp values",
         "<srt><cache>2401</cache><maxidle>9</maxidle><hasrtmp>false</hasrtmp></srt>"
         "<ims><ip>i</ip><tcpport>7000</tcpport><enable>false</enable></ims>"
         "<rtsp><port>8554</port><rtspmaxheader>100</rtspmaxheader><hasrtmp>false</hasrtmp></rtsp>",
         [](Check& k) {
             // 2401 is one above the cap of 2400.
             k.eq("mSrtCacheSize", Config::mSrtCacheSize, 2400);
             k.eq("mSrtIdle", Config::mSrtIdle, 9);
             k.eq("mHasSrtRtmp", Config::mHasSrtRtmp, false);
             k.eq("mImIP", Config::mImIP, "i");
             k.eq("mImTcpPort", Config::mImTcpPort, 7000);
             // The section names only the TCP port, so the UDP port keeps its 6666.
             k.eq("mImUdpPort", Config::mImUdpPort, 6666);
             k.eq("mImsEnable", Config::mImsEnable, false);
             k.eq("mRtspPort", Config::mRtspPort, 8554);
             // Only 0 takes the fallback of 8192; a small value such as 100 is accepted.
             k.eq("mRtspMaxHeader", Config::mRtspMaxHeader, 100);
             k.eq("mHasRtspRtmp", Config::mHasRtspRtmp, false);
         }},
    });
}

// Covers the FLV block size, the slash after the live path and the limit on the number of record
// paths.
TEST(Config, HttpPathsAndBlocks) {
    // The value is written in KiB, so 4 becomes 4096. A written 0, a negative and an oversized
    // number all give 2097152, but without the element the setting is 2048.
    struct Flv {
        const char* xml;
        int want;
    } flvs[] = {{"<flvblock>0</flvblock>", 2097152},
                {"<flvblock>4</flvblock>", 4096},
                {"", 2048},
                {"<flvblock>-1</flvblock>", 2097152},
                {"<flvblock>3000000</flvblock>", 2097152}};
    std::vector<LoadCase> load;
    for (const auto& f : flvs) {
        const int want = f.want;
        load.push_back({f.xml, std::string("<http>") + f.xml + "</http>",
                        [want](Check& k) { k.eq("mFlvBlock", Config::mFlvBlock, want); }});
    }
    // A slash is added without looking at the end of the text: a path that already has one ends in
    // two, and an empty path becomes the root directory.
    load.push_back({"livepath without slash", "<http><livepath>/data/live</livepath></http>",
                    [](Check& k) { k.eq("mHttpLivePath", Config::mHttpLivePath, "/data/live/"); }});
    load.push_back({"livepath with slash", "<http><livepath>/data/live/</livepath></http>",
                    [](Check& k) { k.eq("mHttpLivePath", Config::mHttpLivePath, "/data/live//"); }});
    load.push_back({"livepath empty", "<http><livepath></livepath></http>",
                    [](Check& k) { k.eq("mHttpLivePath", Config::mHttpLivePath, "/"); }});

    // Builds 600 usable paths, /r0 to /r599, after an empty one. Another empty path and an unknown
    // element follow every hundredth entry; they must be skipped without using up any of the 513
    // places.
    std::string paths = "<http><recparallel><path></path>";
    for (int i = 0; i < 600; ++i) {
        paths += "<path>/r" + std::to_string(i) + "</path>";
        if (i % 100 == 0) paths += "<path></path><other>x</other>";
    }
    // The second block must not add or replace anything, so /second may not show up as the last
    // path.
    paths += "</recparallel><recparallel><path>/second</path></recparallel></http>";
    load.push_back({"600 record paths keep 513", paths, [](Check& k) {
                        k.eq("paths", Config::mRecordPath.size(), 513u);
                        if (Config::mRecordPath.size() == 513) {
                            // The front is /r0 although an empty path came first, and with 513
                            // entries kept the last one is /r512, which leaves no room for a
                            // counted empty path.
                            k.eq("first", Config::mRecordPath.front(), "/r0");
                            k.eq("last", Config::mRecordPath.back(), "/r512");
                        }
                    }});
    run_load_cases(load);
}

// The setters must apply the same fallbacks as a load, apart from the SIP port. Each table row
// names a setter, the member it writes and the expected result. Everything runs in a single child,
// since each row sets its value just before checking it.
TEST(Config, SettersApplyTheLoaderFallbacks) {
    in_child([] {
        Check k;
        // zero is what the member must hold after set(0).
        struct Port {
            void (*set)(unsigned short);
            uint16_t* member;
            uint16_t zero;
        } ports[] = {{Config::set_rtmpport, &Config::mRtmpPort, 1935},   {Config::set_rtspport, &Config::mRtspPort, 554},
                     {Config::set_srtport, &Config::mSrtPort, 9000},     {Config::set_sipport, &Config::mSipPort, 5060},
                     {Config::set_imtcpport, &Config::mImTcpPort, 6666}, {Config::set_imudpport, &Config::mImUdpPort, 6666},
                     {Config::set_turnport, &Config::mTurnPort, 8888},   {Config::set_httpport, &Config::mHttpPort, 8080},
                     {Config::set_httpsport, &Config::mHttpsPort, 8181}};
        for (const auto& p : ports) {
            p.set(0);
            k.eq("port 0", *p.member, p.zero);
            // Any other port is stored as given; this also shows that the first check did not pass
            // on a member that the setter never touches.
            p.set(1234);
            k.eq("port 1234", *p.member, 1234);
        }
        // Rows for one setter cover its different branches. For the SRT cache, 0 takes the
        // fallback 300, -1 and 2401 end at the cap of 2400, and 7 is kept. The idle times have no
        // limits, so even -2 is stored.
        struct Int {
            const char* name;
            void (*set)(int);
            int* member;
            int in;
            int want;
        } ints[] = {
            {"srtcache 0", Config::set_srtcache, &Config::mSrtCacheSize, 0, 300},
            {"srtcache -1", Config::set_srtcache, &Config::mSrtCacheSize, -1, 2400},
            {"srtcache 2401", Config::set_srtcache, &Config::mSrtCacheSize, 2401, 2400},
            {"srtcache 7", Config::set_srtcache, &Config::mSrtCacheSize, 7, 7},
            {"httpchunk", Config::set_httpchunk, &Config::mHttpChunk, 0, 8192},
            {"httpmaxheader", Config::set_httpmaxheader, &Config::mHttpMaxHeader, 0, 8192},
            {"rtspmaxheader", Config::set_rtspmaxheader, &Config::mRtspMaxHeader, 0, 8192},
            {"httpmaxbody", Config::set_httpmaxbody, &Config::mHttpMaxBody, 0, 67108864},
            {"hlsreccache", Config::set_hlsreccache, &Config::mHlsRecCache, 0, 30},
            {"hlslivecache", Config::set_hlslivecache, &Config::mHlsLiveCache, 0, 4},
            {"hlssegment", Config::set_hlssegment, &Config::mHlsSegment, 0, 3},
            {"hlsduration", Config::set_hlsduration, &Config::mHlsDuration, 0, 3},
            {"dashreccache", Config::set_dashreccache, &Config::mDashRecCache, 0, 20},
            {"dashlivecache", Config::set_dashlivecache, &Config::mDashLiveCache, 0, 8},
            {"dashduration", Config::set_dashduration, &Config::mDashDuration, 0, 3},
            {"dashduration 9", Config::set_dashduration, &Config::mDashDuration, 9, 9},
            {"recmode 2", Config::set_recmode, &Config::mRecMode, 2, 2},
            {"recmode 3", Config::set_recmode, &Config::mRecMode, 3, 0},
            {"recmode -1", Config::set_recmode, &Config::mRecMode, -1, 0},
            {"recduration", Config::set_recduration, &Config::mRecDuration, 0, 3},
            {"srtidle", Config::set_srtidle, &Config::mSrtIdle, 0, 0},
            {"rtmpidle", Config::set_rtmpidle, &Config::mRtmpIdle, -2, -2},
            {"httpidle", Config::set_httpidle, &Config::mHttpIdle, 7, 7},
            {"rtspidle", Config::set_rtspidle, &Config::mRtspIdle, 8, 8},
            {"sipidle", Config::set_sipidle, &Config::mSipIdle, 9, 9},
        };
        for (const auto& i : ints) {
            i.set(i.in);
            k.eq(i.name, *i.member, i.want);
        }
        // Setting false and then true checks both directions, so the starting value of the member
        // does not matter.
        struct Bool {
            void (*set)(bool);
            bool* member;
        } bools[] = {{Config::set_imenable, &Config::mImsEnable}, {Config::set_srtenable, &Config::mSrtEnable},
                     {Config::set_rtspenable, &Config::mRtspEnable}, {Config::set_httpenable, &Config::mHttpEnable},
                     {Config::set_hasflv, &Config::mHasFlv},          {Config::set_hashls, &Config::mHasHls},
                     {Config::set_hassrt, &Config::mHasSrt},          {Config::set_hasdash, &Config::mHasDash},
                     {Config::set_hasrtsp, &Config::mHasRtsp}};
        for (const auto& b : bools) {
            b.set(false);
            k.eq("bool false", *b.member, false);
            b.set(true);
            k.eq("bool true", *b.member, true);
        }
        // Time-outs of 0 or below become 6, an idle time under 18 is raised to 18, and a heartbeat
        // of 3 is raised to 6. The ratios and the MTU are stored without a check.
        struct Sock {
            const char* name;
            void (*set)(int32_t);
            int32_t* member;
            int32_t in;
            int32_t want;
        } socks[] = {
            {"timeout read 0", CBaseSock::setTimeoutRead, &CBaseSock::s_nTimeoutRead, 0, 6},
            {"timeout read 2", CBaseSock::setTimeoutRead, &CBaseSock::s_nTimeoutRead, 2, 2},
            {"timeout write -5", CBaseSock::setTimeoutWrite, &CBaseSock::s_nTimeoutWrite, -5, 6},
            {"timeout connect 0", CBaseSock::setTimeoutConnect, &CBaseSock::s_nTimeoutConnect, 0, 6},
            {"max idle 10", CBaseSock::setMaxIdle, &CBaseSock::s_nMaxIdle, 10, 18},
            {"max idle 18", CBaseSock::setMaxIdle, &CBaseSock::s_nMaxIdle, 18, 18},
            {"max idle 19", CBaseSock::setMaxIdle, &CBaseSock::s_nMaxIdle, 19, 19},
            {"heartbeat 3", CBaseSock::setHeartbeat, &CBaseSock::s_nHeartbeat, 3, 6},
            {"heartbeat 7", CBaseSock::setHeartbeat, &CBaseSock::s_nHeartbeat, 7, 7},
            {"write ratio", CBaseSock::setMaxWriteRatio, &CBaseSock::s_nMaxWriteRatio, -1, -1},
            {"read ratio", CBaseSock::setMaxReadRatio, &CBaseSock::s_nMaxReadRatio, 0, 0},
            {"mtu as given", CBaseSock::setUdpMtuSize, &CBaseSock::s_nUdpMtuSize, 100, 100},
        };
        for (const auto& s : socks) {
            s.set(s.in);
            k.eq(s.name, *s.member, s.want);
        }
        return k.err;
    });
}

// Goes through set_auth_url directly and not through a config file. It runs in the test process,
// so the URL has to be cleared at the end.
TEST(Config, AuthUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
        bool ssl;
        const char* back;
    } cases[] = {
        {"http://auth.example/auth?x=1", true, "auth.example:80", "/auth?x=1", false, "http://auth.example:80/auth?x=1"},
        {"https://auth.example", true, "auth.example:443", "", true, "https://auth.example:443"},
        {"https://auth.example:8443/a", true, "auth.example:8443", "/a", true, "https://auth.example:8443/a"},
        {"ftp://auth.example/", false, nullptr, nullptr, false, nullptr},
        {"HTTP://auth.example/", false, nullptr, nullptr, false, nullptr},
        {"http:///path", false, nullptr, nullptr, false, nullptr},
        {"https://", false, nullptr, nullptr, false, nullptr},
        {"auth.example", false, nullptr, nullptr, false, nullptr},
    };
    const std::string kept = "http://kept.example:81/k";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Starts every row from the same known URL, so a refused one can be shown to leave it
        // untouched and no row depends on the one before.
        ASSERT_TRUE(set_auth_url(kept));
        EXPECT_EQ(set_auth_url(c.url), c.ok);
        // Begins with the opposite of the expected value, so a call that does not write ssl fails
        // the check.
        bool ssl = !c.ssl;
        std::string host, path;
        get_auth_target(ssl, host, path);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(ssl, c.ssl);
            EXPECT_EQ(get_auth_url(), c.back);
        } else {
            EXPECT_EQ(get_auth_url(), kept) << "a refused URL changes nothing";
        }
    }
    // An empty URL is accepted and switches the setting off, which also leaves nothing behind for
    // later tests in this process.
    EXPECT_TRUE(set_auth_url(""));
    EXPECT_EQ(get_auth_url(), "");
    EXPECT_EQ(Config::mAuthHost, "");
    EXPECT_EQ(Config::mAuthPath, "");
    EXPECT_FALSE(Config::mAuthSSL);
}

// Readers must never see the host of one URL with the scheme or path of another.
TEST(Config, AuthUrlChangesAsOneUnit) {
    // The two URLs differ in scheme, host, port and path, so any mixture of them matches neither.
    const std::string a = "http://a.example/pa";
    const std::string b = "https://b.example:8443/pb";
    // Set before the readers start; otherwise they could see the empty URL and count it as torn.
    ASSERT_TRUE(set_auth_url(a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                bool ssl = false;
                std::string host, path;
                get_auth_target(ssl, host, path);
                bool is_a = !ssl && host == "a.example:80" && path == "/pa";
                bool is_b = ssl && host == "b.example:8443" && path == "/pb";
                // This is a second, separate call, and the writer may switch URLs between the two.
                // Each result is therefore checked on its own and not against the other.
                std::string url = get_auth_url();
                // The first URL comes back with :80 added, while the second already names its port
                // and comes back as written.
                if (!(is_a || is_b) || (url != "http://a.example:80/pa" && url != b)) torn.fetch_add(1);
            }
        });
    }
    // Odd rounds set a and even rounds set b, so every call switches to the other URL while the
    // readers run.
    for (int i = 0; i < 20000; ++i) set_auth_url(i % 2 ? a : b);
    // Must come before the joins, because the readers loop until they see it.
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(set_auth_url(""));
}

// Checks that env makes the working directories under the current one, carries on when one cannot
// be made and can be called again.
TEST(Config, EnvCreatesWorkingDirectories) {
    WorkDir dir;
    ASSERT_TRUE(dir.ok());
    // Takes the name tmp with a plain file, so a directory of that name cannot be made.
    write_file("tmp", "a file where a directory belongs");
    Config::env();
    for (const char* d : {"log", "ims", "vod", "rec", "live", "html"}) {
        struct stat st {};
        EXPECT_EQ(::stat(d, &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    struct stat st {};
    // The file must still be there as a file: env may neither remove nor replace what is in its
    // way.
    ASSERT_EQ(::stat("tmp", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a failure is skipped, not fatal";
    Config::env();  // existing directories are fine
}
