#include "consensus/zkb/zk_burn.h"

// Placeholder until the burn circuit lands: no proof verifies and none can be made.
namespace vorn::consensus::zkb {

const ZkKeys& zk_global_keys() {
    VORN_FATAL(
        "ZK trusted setup not initialised. Call zkb::init_global_keys(&data_dir/zk_trusted_setup.bin) at node startup "
        "before calling any ZK proof or verification function.");
}
Status init_global_keys(const std::filesystem::path&) { return fail("the burn circuit is not built yet"); }
bool verify_zk_burn_proof(core::ByteView, uint64_t) { return false; }
Result<ZkBurnProof> create_zk_burn_proof(uint64_t, const core::Pubkey&, const std::array<uint8_t, 32>&,
                                         const crypto::groth16::ProvingKey&) {
    return fail("the burn circuit is not built yet");
}

}  // namespace vorn::consensus::zkb
