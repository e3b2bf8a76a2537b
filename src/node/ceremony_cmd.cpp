/*
 * Runs one operation on a setup file per command and prints the outcome. Each command hands its
 * path to the ceremony library, and a failed call leaves through VORN_TRY before anything is
 * printed. On success the whole text is built as one string first and then written in a single
 * call to `print`.
 */
#include "node/ceremony_cmd.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "consensus/zkb/ceremony.h"

namespace vorn::node {
namespace {

// The name the report gives the operating system's random generator.
constexpr std::string_view kRandomSourceName = "getrandom";
constexpr size_t kFieldWidth = 46;

// Characters (code points) of UTF-8 text; bytes that continue a sequence do not count.
size_t char_count(std::string_view s) {
    // "═" is the three bytes E2 95 90: only E2 fails the continuation test, so it counts as one
    // character.
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Left-aligned and filled with spaces to at least `width` characters.
std::string pad(std::string_view s, size_t width) {
    std::string out(s);
    // The count starts from characters, not `out.size()`: "é" padded to 3 gets two spaces although
    // it already takes two bytes. Text that is wide enough comes back whole, never cut.
    for (size_t n = char_count(s); n < width; ++n) out += ' ';
    return out;
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Standard output must take the whole report; anything else is a broken invariant.
void print(std::string_view text) {
    // `fwrite` may only fill the stdio buffer, so the flush is what makes a failed write show up
    // here.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        VORN_FATAL("failed printing to stdout");
}

}  // namespace

std::string contribution_report(const consensus::zkb::ContributionRecord& record,
                                std::string_view setup_path) {
    const std::string bar = repeat("═", 62);
    std::string out;
    auto line = [&](std::string_view l) {
        out += l;
        out += '\n';
    };
    line("");
    line("╔" + bar + "╗");
    line("║           Groth16 Phase-2 Contribution Complete              ║");
    line("╠" + bar + "╣");
    line("║  Contributor : " + pad(record.contributor, kFieldWidth) + " ║");
    line("║  pk_sha256   : " + pad(record.pk_sha256_after, kFieldWidth) + " ║");
    line("║  Timestamp   : " + pad(std::to_string(record.timestamp_unix), kFieldWidth) + " ║");
    line("╚" + bar + "╝");
    line("");
    line("NEXT STEPS:");
    // The transcript's name is the full setup path with a suffix: "pk.bin" gives
    // "pk.bin.transcript.json".
    line(fmt::format("  1. Pass '{}' and '{}.transcript.json'", setup_path, setup_path));
    line("     to the next ceremony participant.");
    line("  2. After all parties have contributed, distribute both files");
    line("     to every validator node before starting the network.");
    line(fmt::format("  3. DESTROY your contribution randomness (it was ephemeral {},", kRandomSourceName));
    line("     so it exists only in RAM — just exit the process).");
    return out;
}

Status mpc_contribute_command(MpcArgs args) {
    const auto record = VORN_TRY(consensus::zkb::mpc_contribute(args.setup_path, args.contributor));
    print(contribution_report(record, args.setup_path));
    return {};
}

Status mpc_verify_command(MpcVerifyArgs args) {
    const uint64_t count = VORN_TRY(consensus::zkb::verify_transcript(args.setup_path));
    print(fmt::format("[MPC] Transcript OK: {} contribution(s) verified.\n", count));
    return {};
}

}  // namespace vorn::node
