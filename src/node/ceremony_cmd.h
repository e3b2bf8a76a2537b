#pragma once
// The two ceremony subcommands: offline work on the trusted-setup file and its transcript. Each
// runs once, to completion, in the root task, and reports on standard output.

#include <string>
#include <string_view>

#include "consensus/zkb/ceremony.h"
#include "core/error.h"
#include "node/cli.h"

namespace vorn::node {

// The completion report of a contribution, as printed on standard output; `setup_path` as typed.
std::string contribution_report(const consensus::zkb::ContributionRecord& record,
                                std::string_view setup_path);

// `mpc-contribute`: adds one Phase-2 contribution to the setup file and its transcript. The
// dispatcher has already logged the two "[MPC]" start lines (contributor and setup file).
Status mpc_contribute_command(MpcArgs args);

// `mpc-verify`: checks the transcript beside the setup file against the file.
Status mpc_verify_command(MpcVerifyArgs args);

}  // namespace vorn::node
