/*
 * Turns the words after the program name into either a filled option record or a text with an exit
 * status, driven by one static table of subcommands and their options. parse_command_line looks at
 * the first word and hands the rest to parse_help or to a SubcommandParser for that table entry.
 * The parser collects raw strings in lists that run parallel to the entry's options; once the
 * words are used up it checks required options and lets build fill in the defaults. Usage lines
 * and option listings are rendered from the same table, so a change there reaches parsing and help
 * together.
 */
#include "node/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/codec.h"
#include "core/decimal.h"

// The command line is small and fixed, and its behaviour is exact: `-h` and `--help` show different
// texts, `--help` wins over a missing required option, every error carries the usage line, and
// numbers accept only decimal digits with an optional "+". This is a parser of its own for that
// definition rather than a general library bent into shape.

namespace vorn::node {
namespace {

// The count is parsed as a uint64_t and then assigned to a std::size_t field, so a narrower size_t
// would silently lose the high bits.
static_assert(sizeof(std::size_t) == 8, "min_mpc_contributions is a 64-bit count on the target");

constexpr std::string_view kBin = "vorn-node";
constexpr std::size_t kTermWidth = 100;  // the width the help is laid out for
constexpr std::size_t kNextLineIndent = 10;

enum class Kind { Text, Unsigned };

// The table fills this by position, so a field inserted in the middle would shift the entries. An
// option's position within its command is also the index of its collected values.
struct OptionSpec {
    char short_name;  // 0: none
    std::string_view long_name;
    std::string_view value_name;
    Kind kind = Kind::Text;
    std::string_view help = {};       // shown by -h (and by --help when there is no long help)
    std::string_view long_help = {};  // shown by --help
    std::string_view default_value = {};
    bool required = false;
    bool repeatable = false;
};

struct CommandSpec {
    std::string_view name;
    std::string_view about;
    std::string_view long_about;
    std::vector<OptionSpec> options;
};

// clang-format off
const std::vector<CommandSpec>& commands() {
    // Built on the first call and kept for the life of the program, so pointers from find_command
    // and the reference held by SubcommandParser stay valid. A parsed command gets its defaults
    // from here, because build assigns each field from this table; the initialisers in cli.h
    // repeat them and need to change with them.
    static const std::vector<CommandSpec> specs = {
        {"run",
         "Start the node daemon (default operation)",
         {},
         {
             {'b', "bind", "BIND", Kind::Text, {}, {}, "127.0.0.1:8001"},
             {'r', "rpc-bind", "RPC_BIND", Kind::Text, {}, {}, "127.0.0.1:8002"},
             {'s', "slot-ms", "SLOT_MS", Kind::Unsigned, {}, {}, "400"},
             {'p', "peer", "PEER", Kind::Text, {}, {}, {}, false, true},
             {'g', "genesis", "GENESIS", Kind::Text, {}, {}, "data/genesis.json"},
             {'k', "keyfile", "KEYFILE", Kind::Text, {}, {}, "data/validator_key.bin"},
             {'d', "data-dir", "DATA_DIR", Kind::Text, {}, {}, "data"},
             {0, "min-mpc-contributions", "MIN_MPC_CONTRIBUTIONS", Kind::Unsigned,
              "Minimum number of independent MPC contributions required in the ZK trusted-setup "
              "transcript before the node is allowed to start",
              "Minimum number of independent MPC contributions required in the ZK trusted-setup "
              "transcript before the node is allowed to start.\n\n"
              "Set to 0 to disable the check (dev/test only \u2014 never use on mainnet). "
              "Recommended mainnet value: 5 or higher.",
              "3"},
         }},
        {"mpc-contribute",
         "Participate in the Groth16 Phase-2 MPC trusted-setup ceremony",
         "Participate in the Groth16 Phase-2 MPC trusted-setup ceremony.\n\n"
         "Each party runs this command once, then passes the updated `zk_trusted_setup.bin` + "
         "`zk_trusted_setup.bin.transcript.json` to the next participant.  After N contributions, "
         "distribute both files to every validator before starting the network.\n\n"
         "As long as at least one party destroys their randomness, the combined toxic waste is "
         "unknown, making the setup secure.",
         {
             {0, "setup-path", "SETUP_PATH", Kind::Text,
              "Path to the trusted-setup binary file (created if absent)", {}, "data/zk_trusted_setup.bin"},
             {0, "contributor", "CONTRIBUTOR", Kind::Text,
              "Human-readable identifier for this contributor (name / pubkey hex / org)", {}, {}, true},
         }},
        {"mpc-verify",
         "Verify the MPC transcript is consistent with the current setup file",
         {},
         {
             {0, "setup-path", "SETUP_PATH", Kind::Text, "Path to the trusted-setup binary file", {},
              "data/zk_trusted_setup.bin"},
         }},
    };
    // clang-format on
    return specs;
}

constexpr std::string_view kAbout = "Vorn Chain Node Daemon";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// `help` is not in the table, so it yields null here and the callers handle that word themselves.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : commands())
        if (c.name == name) return &c;
    return nullptr;
}

// One long text on the command or on a single option is enough. `run` qualifies through
// min-mpc-contributions alone; mpc-verify has none, so its `-h` and `--help` print the same.
bool has_long_help(const CommandSpec& c) {
    return !c.long_about.empty() || std::any_of(c.options.begin(), c.options.end(),
                                                [](const OptionSpec& o) { return !o.long_help.empty(); });
}

// Columns on a terminal: one per code point.
std::size_t width(std::string_view s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three-byte em dash
    // in a help text counts as one column.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string display(const OptionSpec& o) {
    return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

std::string usage(const CommandSpec& c, bool required_only = false) {
    std::string u = fmt::format("{} {}", kBin, c.name);
    if (!required_only) u += " [OPTIONS]";
    for (const auto& o : c.options)
        if (o.required) u += fmt::format(" {}", display(o));
    return u;
}

std::string top_usage() {
    return fmt::format("{} <COMMAND>", kBin);
}
std::string help_usage() {
    return fmt::format("{} help [COMMAND]...", kBin);
}

std::string indent_lines(std::string_view text, std::size_t by) {
    std::string out;
    const std::string pad(by, ' ');
    for (char ch : text) {
        out.push_back(ch);
        if (ch == '\n') out += pad;
    }
    return out;
}

void trim_end(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
}

// One row of an option listing.
struct Row {
    std::string prefix;  // "-b, " or four spaces
    std::string spec;    // "--bind <BIND>"
    std::string help;    // help text with the default marker
};

std::string render_rows(const std::vector<Row>& rows, bool use_long) {
    std::size_t longest = 2;
    for (const auto& r : rows) longest = std::max(longest, width(r.spec));
    // Help moves below the option when the listing is long-form or a text would not fit beside it.
    const std::size_t taken = longest + 4;
    bool next_line = use_long;
    for (const auto& r : rows) {
        // A short listing changes layout when the option column takes more than 40 of the 100
        // columns and some text overflows the rest; one such row switches the whole listing. For
        // `run` the longest spec is 47 wide, so 51 are taken and the 49 left are too few for the
        // min-mpc-contributions text. With 31 taken, mpc-contribute keeps its help alongside
        // whatever the length. The first test also keeps the unsigned subtraction from wrapping.
        if (taken <= kTermWidth && taken * 10 > kTermWidth * 4 && width(r.help) > kTermWidth - taken)
            next_line = true;
    }
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i != 0) out += use_long && next_line ? "\n\n" : "\n";
        out += fmt::format("  {}{}", r.prefix, r.spec);
        std::size_t column;
        if (next_line) {
            out += '\n';
            out.append(kNextLineIndent, ' ');
            column = kNextLineIndent;
        } else {
            out += std::string(longest + 2 - width(r.spec), ' ');
            // Two columns of margin, four of prefix and two of gap make 8, so continuation lines
            // start under the help text: a longest spec of 27 gives column 35. This relies on both
            // prefix forms being four wide.
            column = longest + 8;
        }
        out += indent_lines(r.help, column);
    }
    return out;
}

std::string option_rows(const CommandSpec& c, bool use_long) {
    std::vector<Row> rows;
    for (const auto& o : c.options) {
        // An option without a long text falls back to its short one. `bind` has neither and shows
        // just the default marker; `peer` has no default either, so its help is empty.
        std::string text(use_long && !o.long_help.empty() ? o.long_help : o.help);
        if (!o.default_value.empty()) {
            if (!text.empty()) text += use_long ? "\n\n" : " ";
            text += fmt::format("[default: {}]", o.default_value);
        }
        rows.push_back(
            {o.short_name ? fmt::format("-{}, ", o.short_name) : std::string(4, ' '), display(o), text});
    }
    std::string help = "Print help";
    if (has_long_help(c))
        help = use_long ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    // The help row is added here and is not in the table, so find_long and find_short do not know
    // it; the parser has to test for `--help` and `-h` itself.
    rows.push_back({"-h, ", "--help", help});
    return render_rows(rows, use_long);
}

// Gives the text exactly one closing line feed, as ParseExit promises, whatever blank lines the
// template leaves at the end.
std::string finish(std::string text) {
    trim_end(text);
    return text + "\n";
}

std::string top_help() {
    std::vector<std::pair<std::string, std::string_view>> subs;
    for (const auto& c : commands()) subs.emplace_back(std::string(c.name), c.about);
    subs.emplace_back("help", kHelpAbout);
    std::size_t longest = 0;
    for (const auto& s : subs) longest = std::max(longest, width(s.first));
    std::string list;
    for (const auto& [name, about] : subs)
        list += fmt::format("  {}{}{}\n", name, std::string(longest + 2 - width(name), ' '), about);
    return finish(fmt::format("{}\n\nUsage: {}\n\nCommands:\n{}\nOptions:\n  -h, --help  Print help\n",
                              kAbout, top_usage(), list));
}

std::string help_command_help() {
    return finish(
        fmt::format("{}\n\nUsage: {}\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
                    kHelpAbout, help_usage()));
}

std::string command_help(const CommandSpec& c, bool long_form) {
    // `run` has a long option text but no long description, so its `--help` shows the short
    // `about` above long-form rows.
    const bool use_long = long_form && has_long_help(c);
    const std::string_view about = use_long && !c.long_about.empty() ? c.long_about : c.about;
    return finish(
        fmt::format("{}\n\nUsage: {}\n\nOptions:\n{}\n", about, usage(c), option_rows(c, use_long)));
}

ParseExit help_exit(std::string text) {
    return ParseExit{0, true, std::move(text)};
}

ParseExit error_exit(std::string_view message, std::string_view usage_line) {
    return ParseExit{
        2, false,
        fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_line)};
}

ParseExit unexpected(std::string_view arg, std::string_view usage_line) {
    return error_exit(fmt::format("unexpected argument '{}' found", arg), usage_line);
}

bool valid_text(std::string_view s) {
    return core::utf8_error(s).empty();
}

ParseExit invalid_utf8(std::string_view usage_line) {
    return error_exit("invalid UTF-8 was detected in one or more arguments", usage_line);
}

// Decimal digits with an optional leading "+", at most the 64-bit maximum.
std::optional<std::string_view> parse_unsigned(std::string_view s, std::uint64_t& out) {
    const auto v = core::parse_decimal<std::uint64_t>(s);
    // A returned value means failure and carries the reason; nullopt means success. On failure
    // `out` is left as it was.
    if (!v) return core::decimal_error_text(v.error());
    out = *v;
    return std::nullopt;
}

using Values = std::vector<std::vector<std::string>>;  // per option of the command

// Takes the first value given, so it fits options that cannot repeat. An explicitly empty value
// such as `--bind=` is stored as an entry and therefore wins over the default. A name missing from
// the table returns an empty string without any diagnostic, so the literals in build must match
// the table.
std::string value_or_default(const CommandSpec& c, const Values& values, std::string_view long_name) {
    for (std::size_t i = 0; i < c.options.size(); ++i) {
        if (c.options[i].long_name != long_name) continue;
        return values[i].empty() ? std::string(c.options[i].default_value) : values[i].front();
    }
    return {};
}

std::vector<std::string> all_values(const CommandSpec& c, const Values& values, std::string_view long_name) {
    for (std::size_t i = 0; i < c.options.size(); ++i)
        if (c.options[i].long_name == long_name) return values[i];
    return {};
}

std::uint64_t number_or_default(const CommandSpec& c, const Values& values, std::string_view long_name) {
    // Given values have passed the same parse in take_value, so the ignored result matters just
    // for a default in the table, which must itself be a valid number.
    std::uint64_t v = 0;
    parse_unsigned(value_or_default(c, values, long_name), v);  // checked when it was read
    return v;
}

Command build(const CommandSpec& c, const Values& values) {
    if (c.name == "run") {
        Args a;
        a.bind = value_or_default(c, values, "bind");
        a.rpc_bind = value_or_default(c, values, "rpc-bind");
        a.slot_ms = number_or_default(c, values, "slot-ms");
        a.peer = all_values(c, values, "peer");
        a.genesis = value_or_default(c, values, "genesis");
        a.keyfile = value_or_default(c, values, "keyfile");
        a.data_dir = value_or_default(c, values, "data-dir");
        a.min_mpc_contributions = number_or_default(c, values, "min-mpc-contributions");
        return a;
    }
    if (c.name == "mpc-contribute") {
        return MpcArgs{value_or_default(c, values, "setup-path"), value_or_default(c, values, "contributor")};
    }
    // Reached by elimination and not by a name test, so a command added to the table without a
    // branch above would come out as mpc-verify.
    return MpcVerifyArgs{value_or_default(c, values, "setup-path")};
}

// Reads the words after a subcommand's name in a single pass. An object serves one run() call,
// since its position and collected values are not reset. It borrows the table entry and the
// argument strings, which have to outlive it.
class SubcommandParser {
  public:
    SubcommandParser(const CommandSpec& c, std::span<const std::string> args)
        : c_(c), args_(args), values_(c.options.size()) {}

    // Stops at the first word that ends parsing, so order matters: `--help` wins over an error
    // further right but not over one further left.
    ParseResult run() {
        while (i_ < args_.size()) {
            const std::string& tok = args_[i_++];
            if (!valid_text(tok)) return invalid_utf8(usage(c_));
            // Subcommands take no positional words, so a bare word, an empty one or a lone `-` is
            // rejected. `trailing_` is tested before the `--` check, hence a second `--` is
            // reported too.
            if (trailing_ || tok == "-" || !tok.starts_with('-')) return unexpected(tok, usage(c_));
            if (tok == "--") {
                trailing_ = true;
                continue;
            }
            std::optional<ParseResult> stop = tok.starts_with("--") ? long_option(tok) : short_option(tok);
            if (stop) return std::move(*stop);
        }
        // Runs after the last word, so a `--help` has already returned by now. The first missing
        // option in table order is the one reported.
        for (std::size_t k = 0; k < c_.options.size(); ++k) {
            if (c_.options[k].required && values_[k].empty())
                return error_exit(fmt::format("the following required arguments were not provided:\n  {}",
                                              display(c_.options[k])),
                                  usage(c_, true));
        }
        return build(c_, values_);
    }

  private:
    std::optional<ParseResult> long_option(std::string_view tok) {
        const std::string_view body = tok.substr(2);
        const std::size_t eq = body.find('=');
        // Without `=` the position is npos and substr yields the whole body. `--bind=` has an
        // inline value that is empty, unlike `--bind`, which makes take_value look at the next
        // word.
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> inline_value;
        if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
        if (name == "help") {
            if (inline_value)
                return error_exit(
                    fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                                *inline_value),
                    usage(c_));
            return help_exit(command_help(c_, true));
        }
        const std::optional<std::size_t> k = find_long(name);
        if (!k) return unexpected(fmt::format("--{}", name), usage(c_));
        return take_value(*k, inline_value);
    }

    std::optional<ParseResult> short_option(std::string_view tok) {
        const char letter = tok[1];
        if (letter == 'h') return help_exit(command_help(c_, false));
        const std::optional<std::size_t> k = find_short(letter);
        if (!k) return unexpected(fmt::format("-{}", letter), usage(c_));
        // Short options are not bundled: whatever follows the letter is its value. `-s250`,
        // `-s=250` and `-s 250` are equivalent, and `-bh` gives `bind` the value `h`.
        std::string_view rest = tok.substr(2);
        std::optional<std::string_view> inline_value;
        if (rest.starts_with('='))
            inline_value = rest.substr(1);
        else if (!rest.empty())
            inline_value = rest;
        return take_value(*k, inline_value);
    }

    std::optional<ParseResult> take_value(std::size_t k, std::optional<std::string_view> inline_value) {
        const OptionSpec& o = c_.options[k];
        // Checked before a value is sought, so `--bind a --bind` reports the repetition and not a
        // missing value.
        if (!o.repeatable && !values_[k].empty())
            return error_exit(fmt::format("the argument '{}' cannot be used multiple times", display(o)),
                              usage(c_));
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            if (i_ >= args_.size()) return missing_value(o);
            const std::string& next = args_[i_];
            // A separate word that starts with a dash is not taken as a value unless it is just
            // `-`. Such a text needs the inline form: `--bind=-x` stores `-x`, while `--bind -x`
            // reports `-x` as unexpected.
            if (next.size() > 1 && next.starts_with('-')) {
                // The next word is an option of its own: a known one leaves this option without
                // a value, an unknown one is reported as it stands.
                if (next == "--") return missing_value(o);
                if (next.starts_with("--")) {
                    // With no `=`, npos minus 2 is still far beyond the length and substr stops at
                    // the end. For `--peer=x` the `=` is at index 6, giving the 4 characters
                    // `peer`.
                    const std::string_view name = std::string_view(next).substr(2, next.find('=') - 2);
                    if (name == "help" || find_long(name)) return missing_value(o);
                    return unexpected(fmt::format("--{}", name), usage(c_));
                }
                if (next[1] == 'h' || find_short(next[1])) return missing_value(o);
                return unexpected(fmt::format("-{}", next[1]), usage(c_));
            }
            if (!valid_text(next)) return invalid_utf8(usage(c_));
            value = next;
            ++i_;
        }
        // The number is checked now so that the error can name the option, but the text is what
        // gets stored; number_or_default converts it again later.
        if (o.kind == Kind::Unsigned) {
            std::uint64_t v = 0;
            if (auto reason = parse_unsigned(value, v))
                return error_exit(fmt::format("invalid value '{}' for '{}': {}", value, display(o), *reason),
                                  usage(c_));
        }
        values_[k].push_back(std::move(value));
        return std::nullopt;
    }

    ParseResult missing_value(const OptionSpec& o) {
        return error_exit(fmt::format("a value is required for '{}' but none was supplied", display(o)),
                          usage(c_));
    }

    std::optional<std::size_t> find_long(std::string_view name) const {
        for (std::size_t k = 0; k < c_.options.size(); ++k)
            if (c_.options[k].long_name == name) return k;
        return std::nullopt;
    }

    std::optional<std::size_t> find_short(char letter) const {
        for (std::size_t k = 0; k < c_.options.size(); ++k)
            if (c_.options[k].short_name != 0 && c_.options[k].short_name == letter) return k;
        return std::nullopt;
    }

    const CommandSpec& c_;
    std::span<const std::string> args_;
    // Parallel to c_.options: values_[k] belongs to option k, and an empty list means the option
    // was not given.
    Values values_;
    std::size_t i_ = 0;
    bool trailing_ = false;
};

// `help [COMMAND]...`: the long help of the named subcommand, or of the whole program.
ParseResult parse_help(std::span<const std::string> names) {
    if (names.empty()) return help_exit(top_help());
    const std::string& first = names[0];
    if (!valid_text(first)) return invalid_utf8(help_usage());
    // `help` has no options of its own, so even `help -h` is an error. The message shows the part
    // before `=` or the first two characters: `--foo=1` becomes `--foo` and `-xyz` becomes `-x`.
    if (first.size() > 1 && first.starts_with('-'))
        return unexpected(first.starts_with("--") ? first.substr(0, first.find('=')) : first.substr(0, 2),
                          help_usage());
    const CommandSpec* c = find_command(first);
    if (!c && first != "help")
        return error_exit(fmt::format("unrecognized subcommand '{}'", first), top_usage());
    // The subcommands have no subcommands of their own.
    if (names.size() > 1)
        return error_exit(fmt::format("unrecognized subcommand '{}'", names[1]),
                          c ? usage(*c) : help_usage());
    return help_exit(c ? command_help(*c, true) : help_command_help());
}

std::string subcommand_list() {
    std::string names;
    for (const auto& c : commands()) names += fmt::format("{}, ", c.name);
    return names + "help";
}

}  // namespace

ParseResult parse_command_line(std::span<const std::string> args) {
    if (args.empty()) return ParseExit{2, false, top_help()};
    // Each path through the body returns or breaks, so just the first word is examined here.
    // Options belong after the subcommand: `--bind x run` fails on `--bind`.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& tok = args[i];
        if (!valid_text(tok)) return invalid_utf8(top_usage());
        if (tok == "--") {
            // After `--` a subcommand is no longer recognised: `-- run` reports `run` as
            // unexpected, while `--` on its own falls through to the missing-subcommand error
            // below.
            if (i + 1 < args.size()) return unexpected(args[i + 1], top_usage());
            break;
        }
        if (tok.starts_with("--")) {
            const std::string name = tok.substr(0, tok.find('='));
            if (name == "--help") {
                if (name.size() != tok.size())
                    return error_exit(
                        fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                                    tok.substr(name.size() + 1)),
                        top_usage());
                return help_exit(top_help());
            }
            return unexpected(name, top_usage());
        }
        if (tok.size() > 1 && tok.starts_with('-')) {
            if (tok[1] == 'h') return help_exit(top_help());
            return unexpected(tok.substr(0, 2), top_usage());
        }
        if (tok == "help") return parse_help(args.subspan(i + 1));
        if (const CommandSpec* c = find_command(tok)) return SubcommandParser(*c, args.subspan(i + 1)).run();
        return error_exit(fmt::format("unrecognized subcommand '{}'", tok), top_usage());
    }
    return error_exit(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                  kBin, subcommand_list()),
                      top_usage());
}

// The top level and `help` have a single text each, so `long_form` affects just the subcommands in
// the table.
std::string help_text(std::string_view command, bool long_form) {
    if (command.empty()) return top_help();
    if (command == "help") return help_command_help();
    if (const CommandSpec* c = find_command(command)) return command_help(*c, long_form);
    return {};
}

}  // namespace vorn::node
