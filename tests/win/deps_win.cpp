// The cross-built libraries link statically and work under wine: one real
// call of each, checked against a known answer.
#include <gtest/gtest.h>

#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pugixml.hpp>
#include <sqlite3.h>
#include <srt/srt.h>
#include <srtp2/srtp.h>

#include <string>

namespace {

TEST(DepsWin, OpenSslDigestAndTlsContext) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-256 yields 256 bits, hence the 32 bytes expected in n; its first four are enough to tell
    // a wrong digest.
    ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(n, 32u);
    static const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md), 4), std::string(reinterpret_cast<const char*>(want), 4));
    // The digest needs only libcrypto; creating a context brings in libssl as well.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

TEST(DepsWin, JsonAndXmlParse) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    const std::string doc = R"({"rtmp":{"port":1935}})";
    ASSERT_TRUE(r->parse(doc.data(), doc.data() + doc.size(), &v, &errs)) << errs;
    EXPECT_EQ(v["rtmp"]["port"].asInt(), 1935);

    pugi::xml_document x;
    // A missing node or attribute reads as 0 in pugixml, so a wrong tree fails the comparison with
    // 554 and does not crash.
    ASSERT_TRUE(x.load_string("<config><rtsp port=\"554\"/></config>"));
    EXPECT_EQ(x.child("config").child("rtsp").attribute("port").as_int(), 554);
}

TEST(DepsWin, SqliteInMemory) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table t(a); insert into t values (20),(22);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select sum(a) from t", -1, &st, nullptr), SQLITE_OK);
    // A sum without grouping gives one row even for an empty table, so the value, 20 + 22 = 42, is
    // what proves the inserts.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 42);
    // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(DepsWin, SrtAndSrtpStart) {
    // srt_startup may return a positive value when the library is already running; only a negative
    // one is failure.
    ASSERT_GE(srt_startup(), 0);
    SRTSOCKET s = srt_create_socket();
    EXPECT_NE(s, SRT_INVALID_SOCK);
    srt_close(s);
    srt_cleanup();

    ASSERT_EQ(srtp_init(), srtp_err_status_ok);
    srtp_policy_t p{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    // The length counts key and salt together: 16 + 12 = 28 bytes. The call before it only fills
    // in the policy, so no session or key is needed.
    EXPECT_EQ(p.rtp.cipher_key_len, SRTP_AES_GCM_128_KEY_LEN_WSALT);
    EXPECT_EQ(srtp_shutdown(), srtp_err_status_ok);
}

}  // namespace
