/*
 * Turns a Groth16 key pair into one length-prefixed byte image and back. Saving encodes the pair
 * and hands the image to an atomic write; reading loads the file under a size limit and passes it
 * to decode_trusted_setup, which cuts it at the stored length. Whether the two verifying keys
 * agree is not examined here.
 */
#include "consensus/zkb/trusted_setup.h"

#include <fmt/format.h>

#include "core/fs.h"

namespace vorn::consensus::zkb {

namespace g16 = crypto::groth16;

core::Bytes encode_proving_key(const g16::ProvingKey& pk) {
    core::Writer w;
    g16::encode(w, pk);
    return w.take();
}

core::Bytes encode_trusted_setup(const g16::ProvingKey& pk, const g16::VerifyingKey& vk) {
    const core::Bytes pk_bytes = encode_proving_key(pk);
    core::Writer w(8 + pk_bytes.size() * 2);
    w.u64(pk_bytes.size());
    w.raw(pk_bytes);
    g16::encode(w, vk);
    return w.take();
}

Status save_trusted_setup(const std::filesystem::path& path, const g16::ProvingKey& pk,
                          const g16::VerifyingKey& vk) {
    const core::Bytes image = encode_trusted_setup(pk, vk);
    return core::write_file_atomic(path, image);
}

Result<std::pair<g16::ProvingKey, g16::VerifyingKey>> decode_trusted_setup(core::ByteView image,
                                                                           const std::string& path) {
    // Must come first, since taking 8 bytes from a shorter view is undefined.
    if (image.size() < 8) return fail(fmt::format("Trusted setup file too short: {}", path));
    core::Reader prefix(image.first(8));
    const uint64_t pk_len = VORN_TRY(prefix.u64());
    const core::ByteView rest = image.subspan(8);
    // Compared in 64 bits before the casts to size_t below. In a 100-byte image 92 bytes follow
    // the prefix, so a pk_len of 93 is refused, while 92 leaves an empty slice for the verifying
    // key.
    if (pk_len > rest.size()) return fail(fmt::format("Trusted setup file truncated (pk_len={})", pk_len));

    core::Reader pk_reader(rest.first(static_cast<size_t>(pk_len)));
    g16::ProvingKey pk = VORN_TRY(g16::decode_proving_key(pk_reader));
    core::Reader vk_reader(rest.subspan(static_cast<size_t>(pk_len)));
    g16::VerifyingKey vk = VORN_TRY(g16::decode_verifying_key(vk_reader));
    return std::pair{std::move(pk), std::move(vk)};
}

Result<std::pair<g16::ProvingKey, g16::VerifyingKey>> read_trusted_setup(const std::filesystem::path& path) {
    const core::Bytes image = VORN_TRY(core::read_file(path, kMaxTrustedSetupFileSize));
    return decode_trusted_setup(image, path.string());
}

}  // namespace vorn::consensus::zkb
