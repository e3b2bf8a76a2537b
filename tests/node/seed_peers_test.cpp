/*
 * Runs resolve_seed_peers and parse_socket_address on canned resolver answers, with no network. A
 * test fills a map from query URL to answer, passes the fake's fetch function together with two
 * fixed resolver URLs, and compares the addresses and the captured log lines. A URL absent from
 * the map fails like an unresolvable host, so the map keys also pin the exact query the resolver
 * code builds.
 */
#include "node/seed_peers.h"

#include <gtest/gtest.h>

#include <map>

#include "core/log.h"

namespace vorn::node {
namespace {

struct FakeResolvers {
    std::map<std::string, Result<std::string>> answers;  // by URL
    std::vector<std::string> asked;
    DohFetch fetch() {
        // The function keeps a pointer to this object, so the fake must outlive it; answers added
        // after fetch() are still seen.
        return [this](const std::string& url) -> Result<std::string> {
            asked.push_back(url);
            auto it = answers.find(url);
            if (it == answers.end()) return fail("Could not resolve host");
            return it->second;
        };
    }
};

const DohSettings kSettings{"https://p.test/dns-query", "https://f.test/resolve"};

TEST(SeedPeers, SocketAddressesNeedNoLookup) {
    FakeResolvers r;
    auto out = resolve_seed_peers({"10.0.0.5:8001", "[::1]:9000"}, kSettings, r.fetch());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].to_string(), "10.0.0.5:8001");
    EXPECT_EQ(out[1].to_string(), "[::1]:9000");
    EXPECT_TRUE(r.asked.empty());
    // The strict form wants an IP address and a plain port: a missing port, a signed port and a
    // host name are all refused.
    EXPECT_FALSE(parse_socket_address("10.0.0.5"));
    EXPECT_FALSE(parse_socket_address("10.0.0.5:+80"));
    EXPECT_FALSE(parse_socket_address("host:80"));
}

TEST(SeedPeers, PortRulesAndPrimaryAnswer) {
    FakeResolvers r;
    const std::string answer =
        R"({"Status":0,"Answer":[{"type":5,"data":"alias.example."},{"data":"203.0.113.7"},{"data":"203.0.113.9"}]})";
    r.answers["https://p.test/dns-query?name=seed.example&type=A"] = answer;
    struct Case {
        std::string value;
        uint16_t port;
    };
    // An unusable port ("abc" or empty) falls back to 8001. In "seed.example:+7000:1" the port is
    // the text between the first two colons, and here a plus sign is accepted. All five values
    // must be asked as bare seed.example, the one name with an answer.
    for (const auto& c :
         {Case{"seed.example", 8001}, Case{"seed.example:9000", 9000}, Case{"seed.example:abc", 8001},
          Case{"seed.example:", 8001}, Case{"seed.example:+7000:1", 7000}}) {
        log::Capture cap;
        auto out = resolve_seed_peers({c.value}, kSettings, r.fetch());
        ASSERT_EQ(out.size(), 2u) << c.value;
        EXPECT_EQ(out[0].port, c.port) << c.value;
        EXPECT_TRUE(cap.contains(fmt::format("Resolved seed domain {} to [203.0.113.7:{}, 203.0.113.9:{}]",
                                             c.value, c.port, c.port)));
    }
}

TEST(SeedPeers, FallbackAndFailures) {
    FakeResolvers r;
    // Primary answers only aliases: fallback is asked without a warning for the primary.
    r.answers["https://p.test/dns-query?name=a.example&type=A"] =
        std::string(R"({"Answer":[{"data":"x.example."}]})");
    // An IPv6 address is taken even though the query asks for type A.
    r.answers["https://f.test/resolve?name=a.example&type=A"] = std::string(R"({"Answer":[{"data":"::1"}]})");
    {
        log::Capture cap;
        auto out = resolve_seed_peers({"a.example"}, kSettings, r.fetch());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].to_string(), "[::1]:8001");
        EXPECT_FALSE(cap.contains("Cloudflare DoH query failed"));
    }
    {
        log::Capture cap;
        auto out = resolve_seed_peers({"nowhere.example"}, kSettings, r.fetch());
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(cap.contains(log::Level::Warn,
                                 "Cloudflare DoH query failed: Could not resolve host, trying fallback"));
        EXPECT_TRUE(cap.contains(log::Level::Warn, "Google DoH query failed: Could not resolve host"));
        EXPECT_TRUE(cap.contains(log::Level::Warn,
                                 "[Node Warning] DoH resolution failed or empty for: nowhere.example"));
    }
    {
        // Neither text that is not JSON nor an object without "Answer" yields an address.
        r.answers["https://p.test/dns-query?name=b.example&type=A"] = std::string("not json");
        r.answers["https://f.test/resolve?name=b.example&type=A"] = std::string("{}");
        auto out = resolve_seed_peers({"b.example"}, kSettings, r.fetch());
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace vorn::node
