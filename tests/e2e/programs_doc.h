#pragma once
// docs/programs.md read as data, for the tests that keep it true (programs_doc_test.cpp).
//
// The document marks what a test reads; everything else is prose:
//
//   <!-- KIND ARGS -->     followed by a markdown table: `layout PROGRAM INSTRUCTION` (an
//                          instruction's data), `record NAME SIZE` (a record; SIZE is the bytes with
//                          every list empty, "N+" when lists make it longer), `instructions PROGRAM`
//                          (tag, name, compute units), `program-ids`, `derived-keys`
//   ```example            a block of example lines, one statement a line (section 3 of the document
//                          lists them): key, blob, evm, sign, tx, nonce, ix, data, hex, keys,
//                          message, signature, ok, refused, check
//   ```json               a request body (the one after an example with a `message`)
//
// A layout or record table has the columns offset | type | field | meaning. Types: u8, u16, u32,
// u64, i64, bool, key (32 bytes), bytes[N]; `T[v]` is a list of T (key, u32, u64, i64, bytes) whose
// length v is the value of the row before it; `rest` is every remaining byte. An offset is a sum of
// terms such as `96 + 32n`, n being the length of an earlier list. A row whose meaning starts with
// "optional" may be missing at the end of the data.
//
// Values in example lines: decimal integers; key names (a key of the examples, or a program name of
// `program_ids()`); `fill:XX` (32 bytes XX) and `fill:XX*N` (N bytes XX); `0x...` (literal bytes);
// and names of blobs, EVM addresses and EVM signatures where bytes are expected. `?` stands for a
// value not yet filled in: the tests print the value the node computes for it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/records.h"
#include "vm/programs/ids.h"

namespace vorn::e2e::docs {

// ---- The document -------------------------------------------------------------------------------

struct Table {
    std::string kind;                            // "layout", "record", ...
    std::vector<std::string> args;               // the marker's words after the kind
    std::vector<std::vector<std::string>> rows;  // body rows, cells trimmed
    std::vector<size_t> row_lines;
    size_t line = 0;  // of the marker
};

struct Token {
    std::string text;
    bool quoted = false;
};

struct ExampleLine {
    size_t line = 0;
    std::vector<Token> tokens;
};

struct Document {
    std::vector<Table> tables;
    std::vector<ExampleLine> example_lines;                   // of every example block, in order
    std::vector<std::pair<size_t, std::string>> json_blocks;  // first line, body

    const Table* find(std::string_view kind, const std::vector<std::string>& args) const {
        for (const auto& t : tables)
            if (t.kind == kind && t.args == args) return &t;
        return nullptr;
    }
};

inline std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// A cell without the backticks or quotes that wrap it.
inline std::string unwrap(std::string s) {
    if (s.size() >= 2 && ((s.front() == '`' && s.back() == '`') || (s.front() == '"' && s.back() == '"')))
        return s.substr(1, s.size() - 2);
    return s;
}

inline std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        const size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// Words, a double-quoted text (which may hold blanks) being one token.
inline Result<std::vector<Token>> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
        if (i >= s.size()) break;
        if (s[i] == '"') {
            const size_t end = s.find('"', i + 1);
            if (end == std::string_view::npos) return fail("unterminated quoted text");
            out.push_back({std::string(s.substr(i + 1, end - i - 1)), true});
            i = end + 1;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') ++i;
        out.push_back({std::string(s.substr(start, i - start)), false});
    }
    return out;
}

inline std::vector<std::string> table_cells(std::string_view line) {
    std::string_view s = line;
    if (!s.empty() && s.front() == '|') s.remove_prefix(1);
    if (!s.empty() && s.back() == '|') s.remove_suffix(1);
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '|') {
            cells.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    return cells;
}

inline Result<Document> parse_document(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    Document doc;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = trim(lines[i]);
        if (line.starts_with("<!--") && line.ends_with("-->")) {
            auto words = split_words(std::string_view(line).substr(4, line.size() - 7));
            if (words.empty()) continue;
            Table t;
            t.kind = words[0];
            t.args.assign(words.begin() + 1, words.end());
            t.line = i + 1;
            size_t j = i + 1;
            while (j < lines.size() && trim(lines[j]).empty()) ++j;
            // The header, the separator, then the body rows.
            size_t row = 0;
            for (; j < lines.size() && trim(lines[j]).starts_with("|"); ++j, ++row) {
                if (row < 2) continue;
                t.rows.push_back(table_cells(trim(lines[j])));
                t.row_lines.push_back(j + 1);
            }
            if (row < 2) return fail(fmt::format("line {}: a marker without a table", i + 1));
            doc.tables.push_back(std::move(t));
            i = j - 1;
        } else if (line == "```example" || line == "```json") {
            const bool example = line == "```example";
            std::string body;
            size_t j = i + 1;
            for (; j < lines.size() && trim(lines[j]) != "```"; ++j) {
                if (example) {
                    const std::string l = trim(lines[j]);
                    if (l.empty() || l.starts_with("#")) continue;
                    auto tokens = tokenize(l);
                    if (!tokens) return fail(fmt::format("line {}: {}", j + 1, tokens.error().message));
                    doc.example_lines.push_back({j + 1, std::move(*tokens)});
                } else {
                    body += lines[j] + "\n";
                }
            }
            if (j == lines.size()) return fail(fmt::format("line {}: an unterminated block", i + 1));
            if (!example) doc.json_blocks.emplace_back(i + 1, body);
            i = j;
        }
    }
    return doc;
}

inline std::filesystem::path document_path() {
    const char* src = std::getenv("VORN_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "docs" / "programs.md";
}

inline std::optional<std::string> read_document() {
    std::ifstream in(document_path(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Names ----------------------------------------------------------------------------------------

struct NamedId {
    std::string_view name;
    core::Pubkey id;
};

// Every program id and fixed account the document names, as the node defines them.
inline const std::vector<NamedId>& program_ids() {
    static const std::vector<NamedId> ids = {
        {"SYSTEM_PROGRAM", vm::SYSTEM_PROGRAM},
        {"COMPUTE_BUDGET_PROGRAM", vm::COMPUTE_BUDGET_PROGRAM},
        {"VORN_BURN_PROGRAM_ID", vm::VORN_BURN_PROGRAM_ID},
        {"VALIDATOR_PROGRAM_ID", vm::VALIDATOR_PROGRAM_ID},
        {"SLASHING_PROGRAM", vm::SLASHING_PROGRAM},
        {"TOKEN_PROGRAM", vm::TOKEN_PROGRAM},
        {"STABLE_PROGRAM", vm::STABLE_PROGRAM},
        {"CHANNEL_PROGRAM", vm::CHANNEL_PROGRAM},
        {"AGENT_REGISTRY_PROGRAM", vm::AGENT_REGISTRY_PROGRAM},
        {"AGENT_ONBOARD_PROGRAM", vm::AGENT_ONBOARD_PROGRAM},
        {"BOT_NFT_PROGRAM", vm::BOT_NFT_PROGRAM},
        {"IBO_PROGRAM", vm::IBO_PROGRAM},
        {"REVENUE_DIST_PROGRAM", vm::REVENUE_DIST_PROGRAM},
        {"BOT_METRICS_PROGRAM", vm::BOT_METRICS_PROGRAM},
        {"BOT_MARKET_PROGRAM", vm::BOT_MARKET_PROGRAM},
        {"BOT_GOVERNANCE_PROGRAM", vm::BOT_GOVERNANCE_PROGRAM},
        {"A2A_PROGRAM", vm::A2A_PROGRAM},
        {"INTENT_PROGRAM", vm::INTENT_PROGRAM},
        {"CREDIT_PROGRAM", vm::CREDIT_PROGRAM},
        {"DISPUTE_PROGRAM", vm::DISPUTE_PROGRAM},
        {"SLA_PROGRAM", vm::SLA_PROGRAM},
        {"ZKML_TEE_PROGRAM", vm::ZKML_TEE_PROGRAM},
        {"PROVENANCE_PROGRAM", vm::PROVENANCE_PROGRAM},
        {"EVM_BRIDGE_PROGRAM", vm::EVM_BRIDGE_PROGRAM},
        {"FHE_PROGRAM", vm::FHE_PROGRAM},
        {"SHIELDED_POOL_PROGRAM", vm::SHIELDED_POOL_PROGRAM},
        {"FEE_STATE_ACCOUNT", vm::FEE_STATE_ACCOUNT_ID},
        {"BURNED_SUPPLY_ACCOUNT", vm::BURNED_SUPPLY_ACCOUNT_ID},
    };
    return ids;
}

inline std::optional<core::Pubkey> program_id(std::string_view name) {
    for (const auto& p : program_ids())
        if (p.name == name) return p.id;
    return std::nullopt;
}

// ---- Bytes --------------------------------------------------------------------------------------

inline std::optional<core::Bytes> parse_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    core::Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

inline std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(v);
}

inline std::optional<int64_t> parse_i64(std::string_view s) {
    const bool negative = !s.empty() && s.front() == '-';
    auto magnitude = parse_u64(negative ? s.substr(1) : s);
    if (!magnitude) return std::nullopt;
    if (negative) {
        if (*magnitude > uint64_t{1} << 63) return std::nullopt;
        return static_cast<int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

inline void put_le(core::Bytes& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t get_le(core::ByteView in, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}

// What the example lines define: keys (as the document states them), Ed25519 seeds, and byte
// strings (blobs, EVM addresses, EVM signatures).
struct Names {
    std::map<std::string, core::Pubkey, std::less<>> keys;
    std::map<std::string, std::array<uint8_t, 32>, std::less<>> seeds;
    std::map<std::string, core::Bytes, std::less<>> bytes;
};

// `fill:XX` or `fill:XX*N`: N (default 32) bytes XX.
inline std::optional<core::Bytes> fill_value(std::string_view v) {
    if (!v.starts_with("fill:")) return std::nullopt;
    v.remove_prefix(5);
    size_t count = 32;
    if (const size_t star = v.find('*'); star != std::string_view::npos) {
        auto n = parse_u64(v.substr(star + 1));
        if (!n || *n > 4096) return std::nullopt;
        count = static_cast<size_t>(*n);
        v = v.substr(0, star);
    }
    auto b = parse_hex(v);
    if (!b || b->size() != 1) return std::nullopt;
    return core::Bytes(count, (*b)[0]);
}

inline Result<core::Pubkey> resolve_key(const Names& names, std::string_view v) {
    if (auto it = names.keys.find(v); it != names.keys.end()) return it->second;
    if (auto id = program_id(v)) return *id;
    if (auto f = fill_value(v); f && f->size() == 32) {
        core::Pubkey k{};
        std::copy(f->begin(), f->end(), k.begin());
        return k;
    }
    return fail(fmt::format("no key \"{}\"", v));
}

inline Result<core::Bytes> resolve_bytes(const Names& names, std::string_view v) {
    if (auto f = fill_value(v)) return *f;
    if (v.starts_with("0x")) {
        auto b = parse_hex(v.substr(2));
        if (!b) return fail(fmt::format("bad hex \"{}\"", v));
        return *b;
    }
    if (auto it = names.bytes.find(v); it != names.bytes.end()) return it->second;
    return fail(fmt::format("no bytes \"{}\"", v));
}

// One value of an example's `data` or `sign` line, encoded.
inline Result<core::Bytes> encode_value(const Names& names, std::string_view type, std::string_view v) {
    core::Bytes out;
    static constexpr std::pair<std::string_view, size_t> kWidths[] = {
        {"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}, {"bool", 1}};
    for (const auto& [name, width] : kWidths) {
        if (type != name) continue;
        auto n = parse_u64(v);
        if (!n || (width < 8 && *n >> (8 * width) != 0) || (type == "bool" && *n > 1))
            return fail(fmt::format("\"{}\" is no {}", v, type));
        put_le(out, *n, width);
        return out;
    }
    if (type == "i64") {
        auto n = parse_i64(v);
        if (!n) return fail(fmt::format("\"{}\" is no i64", v));
        put_le(out, static_cast<uint64_t>(*n), 8);
        return out;
    }
    if (type == "key") {
        const auto k = VORN_TRY(resolve_key(names, v));
        out.assign(k.begin(), k.end());
        return out;
    }
    if (type == "bytes") return resolve_bytes(names, v);
    return fail(fmt::format("unknown type \"{}\"", type));
}

// ---- Tables of layouts and records --------------------------------------------------------------

// One row of a layout or record table as found in bytes.
struct Placed {
    std::string field;
    std::string type;
    size_t offset = 0;
    size_t size = 0;
    size_t line = 0;
};

inline std::optional<size_t> scalar_size(std::string_view type) {
    if (type == "u8" || type == "bool") return 1;
    if (type == "u16") return 2;
    if (type == "u32") return 4;
    if (type == "u64" || type == "i64") return 8;
    if (type == "key") return 32;
    return std::nullopt;
}

// `T[x]`: the element type and x.
inline std::optional<std::pair<std::string, std::string>> list_type(std::string_view type) {
    const size_t open = type.find('[');
    if (open == std::string_view::npos || !type.ends_with("]")) return std::nullopt;
    return std::pair{std::string(type.substr(0, open)),
                     std::string(type.substr(open + 1, type.size() - open - 2))};
}

// An offset text: terms joined by "+", each a number, a number and a length name, or a name.
inline Result<size_t> eval_offset(std::string_view text, const std::map<std::string, uint64_t>& vars) {
    size_t total = 0;
    for (const auto& term : split_words(text)) {
        if (term == "+") continue;
        size_t digits = 0;
        while (digits < term.size() && term[digits] >= '0' && term[digits] <= '9') ++digits;
        uint64_t factor = 1, value = 1;
        if (digits > 0) factor = *parse_u64(std::string_view(term).substr(0, digits));
        if (digits < term.size()) {
            auto it = vars.find(term.substr(digits));
            if (it == vars.end())
                return fail(fmt::format("offset \"{}\": no length {}", text, term.substr(digits)));
            value = it->second;
        }
        total += static_cast<size_t>(factor * value);
    }
    return total;
}

// Places the table's rows over `data`, checking each stated offset; `data` must be exactly covered
// (rows marked optional may be missing at its end).
inline Result<std::vector<Placed>> place(const Table& table, core::ByteView data) {
    std::vector<Placed> out;
    std::map<std::string, uint64_t> vars;
    std::optional<uint64_t> previous;  // the value of the row before, when it was an integer
    size_t pos = 0;
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        const size_t line = table.row_lines[r];
        if (row.size() < 3) return fail(fmt::format("line {}: a row of fewer than 3 cells", line));
        const std::string offset = row[0], type = row[1], field = row[2];
        const std::string meaning = row.size() > 3 ? row[3] : "";
        if (pos == data.size() && meaning.starts_with("optional")) break;
        const auto stated = eval_offset(offset, vars);
        if (!stated) return fail(fmt::format("line {}: {}", line, stated.error().message));
        if (*stated != pos)
            return fail(fmt::format("line {}: {} is at offset {}, the table says {} ({})", line, field, pos,
                                    *stated, offset));
        size_t size = 0;
        if (auto s = scalar_size(type)) {
            size = *s;
        } else if (type == "rest") {
            size = data.size() - pos;
        } else if (auto list = list_type(type)) {
            const auto& [element, count] = *list;
            if (auto n = parse_u64(count)) {
                if (element != "bytes")
                    return fail(fmt::format("line {}: a fixed list of {}", line, element));
                size = static_cast<size_t>(*n);
            } else {
                if (!previous) return fail(fmt::format("line {}: no length before the list {}", line, field));
                vars[count] = *previous;
                const size_t each = element == "bytes" ? 1 : scalar_size(element).value_or(0);
                if (each == 0) return fail(fmt::format("line {}: a list of {}", line, element));
                if (*previous > data.size())
                    return fail(fmt::format("line {}: {} is longer than the data", line, field));
                size = static_cast<size_t>(*previous) * each;
            }
        } else {
            return fail(fmt::format("line {}: unknown type \"{}\"", line, type));
        }
        if (pos + size > data.size())
            return fail(fmt::format("line {}: the data end within {} (offset {}, {} bytes, data {})", line,
                                    field, pos, size, data.size()));
        previous.reset();
        if (type == "u8" || type == "u16" || type == "u32" || type == "u64")
            previous = get_le(data.subspan(pos), size);
        out.push_back({field, type, pos, size, line});
        pos += size;
    }
    if (pos != data.size())
        return fail(
            fmt::format("line {}: the table covers {} of the {} bytes", table.line, pos, data.size()));
    return out;
}

// The size of a record with every list empty (and no optional value), by the table alone.
inline Result<size_t> empty_size(const Table& table) {
    size_t total = 0;
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const auto& row = table.rows[r];
        if (row.size() < 3)
            return fail(fmt::format("line {}: a row of fewer than 3 cells", table.row_lines[r]));
        if (auto s = scalar_size(row[1])) {
            total += *s;
        } else if (auto list = list_type(row[1])) {
            if (auto n = parse_u64(list->second)) total += static_cast<size_t>(*n);
        } else if (row[1] != "rest") {
            return fail(fmt::format("line {}: unknown type \"{}\"", table.row_lines[r], row[1]));
        }
    }
    return total;
}

// ---- Example statements -------------------------------------------------------------------------

// `key NAME = HOW... = HEX`
struct KeyDef {
    std::string name;
    std::vector<Token> how;  // "ed25519" XX | "sha256" "TEXT" | "derive" PROGRAM "LABEL" NAME... | "fill" XX
    std::string hex;
    size_t line = 0;
};

// `blob NAME HEX` (repeated lines append)
struct BlobDef {
    std::string name;
    std::string hex;
    size_t line = 0;
};

// `evm NAME secret XX = HEX`: the EVM key whose secret is 32 bytes XX, and its address.
struct EvmDef {
    std::string name;
    std::string secret;
    std::string hex;
    size_t line = 0;
};

// `sign NAME by EVM over TYPE VALUE... = HEX`: the EVM signature of SHA-256 of the values.
struct SignDef {
    std::string name;
    std::string evm;
    std::vector<std::pair<std::string, std::string>> preimage;
    std::string hex;
    size_t line = 0;
};

struct DataField {
    std::string type;
    std::string value;
    std::string field;
    size_t line = 0;
};

struct Instruction {
    std::string program;
    std::string name;
    std::vector<std::string> accounts;
    std::vector<DataField> fields;
    std::string hex;  // "?" when not filled in
    size_t line = 0;
    size_t hex_line = 0;
};

struct Transaction {
    std::vector<std::string> signers;
    std::optional<uint64_t> nonce;
    std::vector<Instruction> instructions;
    std::optional<std::vector<std::string>> keys;
    std::string message_hex;
    size_t message_line = 0;
    std::vector<std::pair<std::string, std::string>> signatures;  // signer, hex
    size_t signature_line = 0;
    std::optional<std::string> refusal;  // none: the transaction succeeds
    size_t line = 0;
};

// `check NAME WHAT...`
struct Check {
    std::string account;
    std::vector<std::string> what;
    size_t line = 0;
};

using Statement = std::variant<KeyDef, BlobDef, EvmDef, SignDef, Transaction, Check>;

inline Result<std::vector<Statement>> parse_examples(const Document& doc) {
    std::vector<Statement> out;
    std::optional<Transaction> tx;
    auto error = [](size_t line, std::string_view what) {
        return fail(fmt::format("line {}: {}", line, what));
    };
    for (const auto& [line, tokens] : doc.example_lines) {
        std::vector<std::string> w;
        for (const auto& t : tokens) w.push_back(t.text);
        const std::string& kw = w[0];
        const size_t n = w.size();
        if (kw == "key") {
            if (n < 6 || w[2] != "=" || w[n - 2] != "=") return error(line, "key NAME = HOW = HEX");
            out.push_back(
                KeyDef{w[1], std::vector<Token>(tokens.begin() + 3, tokens.end() - 2), w[n - 1], line});
        } else if (kw == "blob") {
            if (n != 3) return error(line, "blob NAME HEX");
            out.push_back(BlobDef{w[1], w[2], line});
        } else if (kw == "evm") {
            if (n != 6 || w[2] != "secret" || w[4] != "=") return error(line, "evm NAME secret XX = HEX");
            out.push_back(EvmDef{w[1], w[3], w[5], line});
        } else if (kw == "sign") {
            if (n < 8 || w[2] != "by" || w[4] != "over" || w[n - 2] != "=" || (n - 7) % 2 != 0)
                return error(line, "sign NAME by EVM over TYPE VALUE... = HEX");
            SignDef s{w[1], w[3], {}, w[n - 1], line};
            for (size_t i = 5; i + 2 < n; i += 2) s.preimage.emplace_back(w[i], w[i + 1]);
            out.push_back(std::move(s));
        } else if (kw == "tx") {
            if (tx) return error(line, "a transaction before the previous one's outcome");
            if (n < 2) return error(line, "tx SIGNER...");
            tx = Transaction{};
            tx->signers.assign(w.begin() + 1, w.end());
            tx->line = line;
        } else if (kw == "check") {
            if (tx) return error(line, "a check before the transaction's outcome");
            if (n < 4) return error(line, "check NAME WHAT...");
            out.push_back(Check{w[1], std::vector<std::string>(w.begin() + 2, w.end()), line});
        } else {
            if (!tx) return error(line, fmt::format("\"{}\" outside a transaction", kw));
            if (kw == "nonce") {
                auto v = n == 2 ? parse_u64(w[1]) : std::nullopt;
                if (!v) return error(line, "nonce N");
                tx->nonce = *v;
            } else if (kw == "ix") {
                if (n < 3) return error(line, "ix PROGRAM INSTRUCTION ACCOUNT...");
                Instruction ix{w[1], w[2], std::vector<std::string>(w.begin() + 3, w.end()), {}, "", line, 0};
                tx->instructions.push_back(std::move(ix));
            } else if (kw == "data" || kw == "hex") {
                if (tx->instructions.empty()) return error(line, "data before an instruction");
                auto& ix = tx->instructions.back();
                if (kw == "data") {
                    if (n != 4) return error(line, "data TYPE VALUE FIELD");
                    ix.fields.push_back({w[1], w[2], w[3], line});
                } else {
                    for (size_t i = 1; i < n; ++i) ix.hex += w[i];
                    if (ix.hex_line == 0) ix.hex_line = line;
                }
            } else if (kw == "keys") {
                tx->keys = std::vector<std::string>(w.begin() + 1, w.end());
            } else if (kw == "message") {
                for (size_t i = 1; i < n; ++i) tx->message_hex += w[i];
                if (tx->message_line == 0) tx->message_line = line;
            } else if (kw == "signature") {
                if (n != 3) return error(line, "signature SIGNER HEX");
                tx->signatures.emplace_back(w[1], w[2]);
                tx->signature_line = line;
            } else if (kw == "ok" || kw == "refused") {
                if (kw == "refused") {
                    if (n != 2 || !tokens[1].quoted) return error(line, "refused \"TEXT\"");
                    tx->refusal = w[1];
                }
                out.push_back(std::move(*tx));
                tx.reset();
            } else {
                return error(line, fmt::format("unknown statement \"{}\"", kw));
            }
        }
    }
    if (tx) return error(tx->line, "a transaction without an outcome");
    return out;
}

}  // namespace vorn::e2e::docs
