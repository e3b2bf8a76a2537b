/*
 * Checks the router's helpers and its matching without a server: first percent decoding and UTF-8
 * validation on tables of inputs, then a small route table whose match results carry the decoded
 * parameters or the reason for refusal.
 */
#include <gtest/gtest.h>

#include "node/http/router.h"

namespace vorn::node::http {
namespace {

TEST(HttpRouter, PercentDecodingAndUtf8) {
    // An escape needs two hex digits, otherwise the percent sign stays as text: in "%%41" the
    // first one is kept and %41 becomes A.
    const struct {
        const char* in;
        const char* out;
    } decode[] = {{"%41b", "Ab"}, {"a%2fb", "a/b"}, {"%4", "%4"}, {"%zz", "%zz"},
                  {"%%41", "%A"}, {"%", "%"},       {"", ""}};
    for (const auto& c : decode) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;

    // The refused rows cover overlong forms (c0 80, e0 80 af), a surrogate (ed a0 80), a value
    // above U+10FFFF (f4 90 80 80), cut-off sequences and a stray continuation byte.
    const struct {
        std::string bytes;
        bool ok;
    } utf8[] = {
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc0\x80", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false},
        {"\xc3", false},
        {"a\x80", false},
    };
    for (const auto& c : utf8) EXPECT_EQ(is_utf8(c.bytes), c.ok) << ::testing::PrintToString(c.bytes);
}

TEST(HttpRouter, MatchingIsExactPerSegment) {
    Router r;
    auto h = Router::sync([](const Request&) { return Response::empty(200); });
    r.get("/accounts/:pubkey", h).post_json("/transaction", h).get("/a/:x/b/:y", h);
    auto m = r.match("GET", "/accounts/abc");
    ASSERT_EQ(m.kind, RouteMatch::Found);
    EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"pubkey", "abc"}}));
    EXPECT_EQ(r.match("HEAD", "/accounts/abc").kind, RouteMatch::Found);
    // An empty segment does not satisfy a parameter.
    EXPECT_EQ(r.match("GET", "/accounts/").kind, RouteMatch::NotFound);
    EXPECT_EQ(r.match("GET", "/accounts").kind, RouteMatch::NotFound);
    EXPECT_EQ(r.match("GET", "/accounts/a/").kind, RouteMatch::NotFound);
    EXPECT_EQ(r.match("GET", "//accounts/a").kind, RouteMatch::NotFound);
    auto two = r.match("GET", "/a/1/b/%32");
    // Stops here on a failed match, since params[1] below needs both parameters.
    ASSERT_EQ(two.kind, RouteMatch::Found);
    EXPECT_EQ(two.params[1].second, "2");
    auto wrong = r.match("HEAD", "/transaction");
    EXPECT_EQ(wrong.kind, RouteMatch::MethodNotAllowed);
    EXPECT_EQ(wrong.allow, "POST");
    // %C3 decodes to a lead byte with no continuation.
    auto bad = r.match("GET", "/accounts/%C3");
    EXPECT_EQ(bad.kind, RouteMatch::BadParam);
    EXPECT_EQ(bad.bad_param, "pubkey");
    EXPECT_EQ(r.match("POST", "/accounts/%C3").kind, RouteMatch::MethodNotAllowed);  // method first
}

}  // namespace
}  // namespace vorn::node::http
