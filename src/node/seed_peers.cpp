/*
 * Turns the configured peer texts into IP addresses with ports. resolve_seed_peers tries each text
 * as a literal address first; what does not parse goes to resolve_seed_domain, which asks one
 * DNS-over-HTTPS endpoint for JSON and a second one when the first fails or yields no address. The
 * transfer itself is passed in as a DohFetch, so the lookup steps work with another fetcher than
 * curl_fetch. A peer that cannot be resolved is logged and left out, so the result may be empty.
 */
#include "node/seed_peers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/log.h"

namespace vorn::node {
namespace {

constexpr const char* kDefaultPrimary = "https://cloudflare-dns.com/dns-query";
constexpr const char* kDefaultFallback = "https://dns.google/resolve";
// Cap on one response body, 1 MiB; on_body enforces it.
constexpr size_t kMaxBody = 1 << 20;

// inet_pton reads up to the first NUL: a text with one inside is no address.
bool is_ipv4(const std::string& s) {
    in_addr a{};
    return s.find('\0') == std::string::npos && inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& s) {
    in6_addr a{};
    return s.find('\0') == std::string::npos && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::optional<uint16_t> parse_port(std::string_view s) {
    auto v = core::parse_decimal<uint16_t>(s);
    if (!v) return std::nullopt;
    return *v;
}

std::string url_encode(CURL* c, const std::string& s) {
    // The escaped text is allocated by libcurl and has to go back through curl_free, which accepts
    // null.
    char* e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// The "data" strings of the "Answer" array that are IP addresses; empty for anything unusable.
std::vector<std::string> answer_addresses(const std::string& body) {
    std::vector<std::string> out;
    // With exceptions turned off by the last argument, malformed JSON comes back as a discarded
    // value instead of a throw.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return out;
    auto it = j.find("Answer");
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& rec : *it) {
        if (!rec.is_object()) continue;
        auto d = rec.find("data");
        if (d == rec.end() || !d->is_string()) continue;
        auto s = d->get<std::string>();
        // An answer can also hold CNAME records, whose data is a host name; the address check
        // drops those.
        if (is_ipv4(s) || is_ipv6(s)) out.push_back(s);
    }
    return out;
}

std::string query_url(const std::string& endpoint, const std::string& host) {
    CURL* c = curl_easy_init();
    if (!c) VORN_FATAL("failed to create the HTTPS client");
    // An endpoint without a query gets "?name=seed&type=A"; one that already holds "?x=1" gets
    // "&name=seed&type=A" appended.
    std::string url = fmt::format("{}{}name={}&type=A", endpoint,
                                  endpoint.find('?') == std::string::npos ? "?" : "&", url_encode(c, host));
    curl_easy_cleanup(c);
    return url;
}

// libcurl may deliver one body in several calls, so the limit is checked against the running
// total. A return value other than n makes curl_easy_perform fail, so an oversized reply becomes
// an error and not a truncated text.
size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t n = size * nmemb;
    if (body->size() + n > kMaxBody) return 0;  // aborts the transfer
    body->append(ptr, n);
    return n;
}

}  // namespace

std::string SeedAddress::to_string() const {
    // The brackets keep the colons of an IPv6 address apart from the one before the port, as
    // parse_socket_address expects.
    return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::optional<SeedAddress> parse_socket_address(std::string_view text) {
    if (text.starts_with('[')) {
        // For "[::1]:8000" close is 4, so the address is the 3 characters from index 1 and the
        // port text starts at index 6.
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string ip(text.substr(1, close - 1));
        auto port = parse_port(text.substr(close + 2));
        if (!port || text.substr(close + 2).starts_with('+') || !is_ipv6(ip)) return std::nullopt;
        return SeedAddress{ip, *port, true};
    }
    // An IPv6 address without brackets also splits at its last colon, but is_ipv4 then refuses the
    // part before it.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string ip(text.substr(0, colon));
    auto ps = text.substr(colon + 1);
    auto port = parse_port(ps);
    if (!port || ps.starts_with('+') || !is_ipv4(ip)) return std::nullopt;
    return SeedAddress{ip, *port, false};
}

DohSettings DohSettings::from_env() {
    const char* p = std::getenv("VORN_DOH_PRIMARY");
    const char* f = std::getenv("VORN_DOH_FALLBACK");
    // A variable that is set but empty counts as unset.
    return DohSettings{p && *p ? p : kDefaultPrimary, f && *f ? f : kDefaultFallback};
}

DohFetch curl_fetch(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout) {
    static std::once_flag once;
    // The global set-up is done once per process, however many fetchers are made and from
    // whichever threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const long connect_ms = static_cast<long>(connect_timeout.count());
    const long total_ms = static_cast<long>(total_timeout.count());
    return [connect_ms, total_ms](const std::string& url) -> Result<std::string> {
        CURL* c = curl_easy_init();
        if (!c) VORN_FATAL("failed to create the HTTPS client");
        std::string body;
        char err[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = curl_slist_append(nullptr, "accept: application/dns-json");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
        // Keeps libcurl from using signals for its timeouts, which is needed in a process with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* ca = std::getenv("VORN_DOH_CA_FILE"); ca && *ca)
            curl_easy_setopt(c, CURLOPT_CAINFO, ca);
        CURLcode rc = curl_easy_perform(c);
        // libcurl does not copy the header list, so it is freed only after the transfer has ended.
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
        // err starts empty and may stay so on failure; the general text for the code is used then.
        // An HTTP error status does not count as a failure here: its body is returned like any
        // other.
        if (rc != CURLE_OK) return fail(*err ? std::string(err) : std::string(curl_easy_strerror(rc)));
        return body;
    };
}

std::vector<SeedAddress> resolve_seed_domain(const std::string& value, const DohSettings& settings,
                                             const DohFetch& fetch) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    // Splits at every colon: "seed:9000" gives "seed" and "9000". At least one part is pushed even
    // for an empty value, so parts[0] exists.
    for (;;) {
        auto c = rest.find(':');
        parts.push_back(rest.substr(0, c));
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
    }
    std::string host(parts[0]);
    uint16_t port = DEFAULT_SEED_PORT;
    // A port that does not parse leaves the default in place, and parts after the second are
    // ignored.
    if (parts.size() > 1)
        if (auto p = parse_port(parts[1])) port = *p;

    auto with_port = [&](const std::vector<std::string>& ips) {
        std::vector<SeedAddress> out;
        for (const auto& ip : ips) out.push_back(SeedAddress{ip, port, is_ipv6(ip)});
        return out;
    };
    auto primary = fetch(query_url(settings.primary, host));
    // A reply that arrives but holds no address also moves on to the fallback, without a warning.
    if (!primary) {
        log::warn(log::target::node, "Cloudflare DoH query failed: {}, trying fallback",
                  log::escape(primary.error().message));
    } else if (auto ips = answer_addresses(*primary); !ips.empty()) {
        return with_port(ips);
    }
    auto fallback = fetch(query_url(settings.fallback, host));
    if (!fallback) {
        log::warn(log::target::node, "Google DoH query failed: {}", log::escape(fallback.error().message));
        return {};
    }
    // May be empty; resolve_seed_peers reports that the same way as a failed query.
    return with_port(answer_addresses(*fallback));
}

std::vector<SeedAddress> resolve_seed_peers(const std::vector<std::string>& peers,
                                            const DohSettings& settings, const DohFetch& fetch) {
    std::vector<SeedAddress> out;
    for (const auto& s : peers) {
        if (auto a = parse_socket_address(s)) {
            out.push_back(*a);
            continue;
        }
        log::info(log::target::node, "Attempting DoH resolution for seed domain: {}", log::escape(s));
        auto found = resolve_seed_domain(s, settings, fetch);
        if (found.empty()) {
            log::warn(log::target::node, "[Node Warning] DoH resolution failed or empty for: {}",
                      log::escape(s));
            continue;
        }
        std::string list = "[";
        for (size_t i = 0; i < found.size(); ++i) list += (i ? ", " : "") + found[i].to_string();
        list += "]";
        log::info(log::target::node, "Resolved seed domain {} to {}", log::escape(s), list);
        // One host name can add several peers; they keep the order of the configuration and of the
        // answer, and duplicates stay.
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

}  // namespace vorn::node
