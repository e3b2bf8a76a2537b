#pragma once
// The command line of vorn-node: three subcommands (`run`, `mpc-contribute`, `mpc-verify`) plus
// `help`, each option with its long name, short letter, placeholder (the field name in upper case),
// default and help text. Values come from the command line only: no environment fallback, no file.
//
// `parse` never prints and never exits: it returns either the chosen subcommand with its filled
// record or what the process must print and the status it must end with (help: standard output,
// status 0; no arguments: the help on standard error, status 2; any parse error: the error, the
// usage line and a hint on standard error, status 2).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::node {

// Options of `run`.
struct Args {
    std::string bind = "127.0.0.1:8001";
    std::string rpc_bind = "127.0.0.1:8002";
    std::uint64_t slot_ms = 400;
    std::vector<std::string> peer;  // every occurrence, in command-line order
    std::string genesis = "data/genesis.json";
    std::string keyfile = "data/validator_key.bin";
    std::string data_dir = "data";
    std::size_t min_mpc_contributions = 3;
};

// Options of `mpc-contribute`.
struct MpcArgs {
    std::string setup_path = "data/zk_trusted_setup.bin";
    std::string contributor;  // required
};

// Options of `mpc-verify`.
struct MpcVerifyArgs {
    std::string setup_path = "data/zk_trusted_setup.bin";
};

using Command = std::variant<Args, MpcArgs, MpcVerifyArgs>;

// The parser's own ending of the process: help or a command-line error.
struct ParseExit {
    int status;        // 0 after requested help, 2 otherwise
    bool to_stdout;    // requested help goes to standard output, everything else to standard error
    std::string text;  // ends with a line feed
};

using ParseResult = std::variant<Command, ParseExit>;

// Parses the process arguments after the program name.
ParseResult parse_command_line(std::span<const std::string> args);

// The help of the top-level command ("") or of a subcommand; `long_form` is what `--help` and
// `help <subcommand>` show, otherwise what `-h` shows. Empty for an unknown name.
std::string help_text(std::string_view command, bool long_form);

}  // namespace vorn::node
