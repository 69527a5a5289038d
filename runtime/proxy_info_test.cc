// SPDX-License-Identifier: Apache-2.0
// Tests of the proxy settings record.
#include "runtime/proxy_info.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/error_numbers.h"

namespace {

// Checks the state a new PROXY_INFO starts in and what parse makes of element bodies held in
// memory. The tests that expect success go through parse_proxy, which appends the end tag but adds
// no start tag, since parse is called after that one. The end-of-input test sets up its own parser
// instead, so that the end tag can be missing.
int parse_proxy(const std::string& body, PROXY_INFO& p) {
    std::string text = body + "</proxy_info>\n";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return p.parse(xp);
}

TEST(ProxyInfoTest, ClearGivesPort80) {
    PROXY_INFO p;
    EXPECT_FALSE(p.present);
    EXPECT_EQ(80, p.http_server_port);
    EXPECT_EQ(80, p.socks_server_port);
    EXPECT_EQ(80, p.autodetect_port);
    EXPECT_STREQ("", p.http_server_name);
}

TEST(ProxyInfoTest, OnlyAnHttpServerMeansPresentWithPortZero) {
    PROXY_INFO p;
    ASSERT_EQ(0, parse_proxy("<http_server_name>proxy.example.org</http_server_name>", p));
    EXPECT_TRUE(p.present);
    EXPECT_STREQ("proxy.example.org", p.http_server_name);
    // The constructor left 80 here; parse puts the ports to 0 before it reads, and this body names
    // none.
    EXPECT_EQ(0, p.http_server_port);
    EXPECT_EQ(0, p.socks_server_port);
}

TEST(ProxyInfoTest, NoServerMeansNotPresent) {
    PROXY_INFO p;
    // Set beforehand so that the test shows parse resetting an old true, not just keeping the
    // constructor's false.
    p.present = true;
    // The flag stands here as an empty element, the form that write produces; EveryField uses the
    // form with a 1 inside.
    ASSERT_EQ(0, parse_proxy("<use_http_proxy/><http_server_port>3128</http_server_port>", p));
    EXPECT_FALSE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_EQ(3128, p.http_server_port);
}

TEST(ProxyInfoTest, EveryField) {
    PROXY_INFO p;
    // The text values differ from field to field, so one stored in the wrong place shows up.
    // http_server_port occurs twice, first as 8080 and then as 1 inside the unknown element, and
    // the later value replaces the earlier.
    ASSERT_EQ(0, parse_proxy("<use_http_proxy>1</use_http_proxy>\n"
                             "<use_socks_proxy>1</use_socks_proxy>\n"
                             "<use_http_auth>1</use_http_auth>\n"
                             "<socks_server_name>socks.example.org</socks_server_name>\n"
                             "<socks_server_port>1080</socks_server_port>\n"
                             "<http_server_name>http.example.org</http_server_name>\n"
                             "<http_server_port>8080</http_server_port>\n"
                             "<socks5_user_name>su</socks5_user_name>\n"
                             "<socks5_user_passwd>sp</socks5_user_passwd>\n"
                             "<http_user_name>hu</http_user_name>\n"
                             "<http_user_passwd>h&amp;p</http_user_passwd>\n"
                             "<no_proxy>localhost,127.0.0.1</no_proxy>\n"
                             "<unknown><http_server_port>1</http_server_port></unknown>\n",
                             p));
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_STREQ("socks.example.org", p.socks_server_name);
    EXPECT_EQ(1080, p.socks_server_port);
    EXPECT_STREQ("http.example.org", p.http_server_name);
    EXPECT_STREQ("su", p.socks5_user_name);
    EXPECT_STREQ("sp", p.socks5_user_passwd);
    EXPECT_STREQ("hu", p.http_user_name);
    // The body holds the ampersand in escaped form, so this also checks that it is decoded on
    // reading.
    EXPECT_STREQ("h&p", p.http_user_passwd);
    EXPECT_STREQ("localhost,127.0.0.1", p.no_proxy);
    // Tags are passed over, not skipped: the inner port is read.
    EXPECT_EQ(1, p.http_server_port);
}

TEST(ProxyInfoTest, EndOfInputIsAParseError) {
    MIOFILE mf;
    mf.init_buf_read("<http_server_name>x</http_server_name>");
    XML_PARSER xp(&mf);
    PROXY_INFO p;
    EXPECT_EQ(ERR_XML_PARSE, p.parse(xp));
    // A server name was read, but present is worked out only at the end tag, which never comes.
    EXPECT_FALSE(p.present);
}

}  // namespace
