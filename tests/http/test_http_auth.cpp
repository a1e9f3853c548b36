/*
 * Checks the URL that auth_request() builds for the authorisation server, and how auth_url()
 * decides when no server is set or none answers. The server's host, path and scheme come from
 * static Config fields, which AuthSettings fills for the length of one scope.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "http/http_manager.h"

namespace {

// Config is shared by the whole program, so the destructor puts the fields back to empty and false
// even when an assertion leaves the scope early. It does not bring back earlier values.
struct AuthSettings {
    AuthSettings(const std::string& host, const std::string& path, bool ssl) {
        Config::mAuthHost = host;
        Config::mAuthPath = path;
        Config::mAuthSSL = ssl;
    }
    ~AuthSettings() {
        Config::mAuthHost.clear();
        Config::mAuthPath.clear();
        Config::mAuthSSL = false;
    }
};

struct AuthCase {
    const char* path;
    bool ssl;
    const char* type;
    const char* role;
    std::string url;
    bool ok;
    const char* expect;
};

// Query values are decoded and encoded again: "%41%2B" becomes "A+" and then "A%2B", and the
// broken escape "%zz" keeps its percent sign as "%25". A line break or zero byte in the path
// refuses the request, while a line break in a query value is only encoded.
TEST(AuthRequest, EncodesOnceDropsOwnNamesRefusesLineBreaks) {
    const AuthCase cases[] = {
        {"/check", false, "rtmp", "publisher", "/live/cam1?x=1", true,
         "http://127.0.0.1:80/check/live/cam1?x=1&type=rtmp&role=publisher"},
        {"", false, "http", "player", "/live/cam1", true, "http://127.0.0.1:80/live/cam1?type=http&role=player"},
        {"/c", true, "srt", "player", "/live/cam1", true, "https://127.0.0.1:80/c/live/cam1?type=srt&role=player"},
        // arrives encoded: decoded once, then encoded, so %20 stays %20
        {"", false, "rtmp", "player", "/live/a%20b?n=%41%2B", true,
         "http://127.0.0.1:80/live/a%20b?n=A%2B&type=rtmp&role=player"},
        {"", false, "rtmp", "player", "/live/a b?n=x y&m", true,
         "http://127.0.0.1:80/live/a%20b?n=x%20y&m=&type=rtmp&role=player"},
        // a client may not choose its own type or role
        {"", false, "http", "player", "/live/c?role=admin&type=x&k=v", true,
         "http://127.0.0.1:80/live/c?k=v&type=http&role=player"},
        // no request splitting through the target or the query
        {"", false, "http", "player", "/live/a%0d%0aHost:%20x", false, ""},
        {"", false, "http", "player", "/live/a\r\nX: y", false, ""},
        {"", false, "http", "player", "/live/a%00", false, ""},
        {"", false, "http", "player", "/live/a?v=%0d%0aX:1", true,
         "http://127.0.0.1:80/live/a?v=%0D%0AX%3A1&type=http&role=player"},
        {"", false, "http", "player", "/live/a?x=%zz", true, "http://127.0.0.1:80/live/a?x=%25zz&type=http&role=player"},
    };
    for (const auto& c : cases) {
        AuthSettings s("127.0.0.1:80", c.path, c.ssl);
        std::string out;
        EXPECT_EQ(auth_request(c.type, c.role, c.url, out), c.ok) << c.url;
        // Compared for refused rows as well, where out must stay empty.
        EXPECT_EQ(out, c.expect) << c.url;
    }
}

TEST(AuthRequest, NoHostAllowsWithoutAsking) {
    // The path ends in a line break, which auth_request() refuses, so a true result shows that an
    // empty host is decided before any URL is built.
    AuthSettings s("", "/check", false);
    EXPECT_TRUE(httpManager.auth_url("http", "player", "/live/a\r\n"));
}

TEST(AuthRequest, UnreachableServerRefuses) {
    // a port nothing listens on: the connection is refused at once
    AuthSettings s("127.0.0.1:1", "/check", false);
    // No answer counts as a refusal, the opposite of having no host configured.
    EXPECT_FALSE(httpManager.auth_url("http", "player", "/live/cam1"));
}

}  // namespace
