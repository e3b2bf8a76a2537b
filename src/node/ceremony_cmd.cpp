#include "node/ceremony_cmd.h"

namespace vorn::node {

Status mpc_contribute_command(MpcArgs args) {
    (void)args;
    return fail("not built yet");
}

Status mpc_verify_command(MpcVerifyArgs args) {
    (void)args;
    return fail("not built yet");
}

}  // namespace vorn::node
