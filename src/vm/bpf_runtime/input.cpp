/*
 * Builds the byte image that a program run receives and finds its way through such an image again
 * later. serialize_bpf_input writes it from the instruction and the account state, and walk_image
 * turns an image back into entry offsets. refresh_caller_input uses those offsets to patch fields
 * in place. The three agree on the layout through literal offsets such as 40, 72 and 80, so a
 * change in append_full_entry must be matched in the other two and in the write-back.
 */
#include "vm/bpf_runtime/input.h"

#include <cstring>

namespace vorn::vm::bpf_runtime {

// Folds from the highest byte down, so neither host byte order nor alignment matters: 01 02
// followed by six zeros reads as 0x0201, 513. The caller must have checked that 8 bytes are there.
uint64_t read_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void write_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

void append_u64(core::Bytes& out, uint64_t v) {
    uint8_t b[8];
    write_u64(b, v);
    out.insert(out.end(), b, b + 8);
}

// A key without an account is written from a default-constructed account, so it still takes a full
// entry.
void append_full_entry(core::Bytes& out, const core::Pubkey& key, const std::optional<core::Account>& account,
                       bool is_signer) {
    static const core::Account kEmpty{};
    const core::Account& a = account ? *account : kEmpty;
    out.push_back(kFullEntryMarker);
    out.push_back(is_signer ? 1 : 0);
    out.push_back(1);  // writable
    out.push_back(a.executable ? 1 : 0);
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), a.owner.begin(), a.owner.end());
    append_u64(out, a.lamports);
    append_u64(out, a.data.size());
    out.insert(out.end(), a.data.begin(), a.data.end());
    // With 5 data bytes 3 zeros follow, and the whole entry takes 88 + 5 + 3 + 8 = 104 bytes.
    out.insert(out.end(), data_padding(a.data.size()), 0);
    append_u64(out, a.rent_epoch);
}

}  // namespace

Result<core::Bytes> serialize_bpf_input(const core::Pubkey& program_id,
                                        const core::CompiledInstruction& instruction,
                                        std::span<const core::Pubkey> keys, const AccountSource& state,
                                        const SignerSet& signer_set) {
    core::Bytes out;
    append_u64(out, instruction.accounts.size());
    std::vector<core::Pubkey> distinct;
    for (uint8_t index : instruction.accounts) {
        if (index >= keys.size()) return fail("Account index out of bounds");
        const core::Pubkey& key = keys[index];
        // Compares keys, not index bytes, so two indices naming the same key also fold into one
        // entry. Indices 2, 5, 2 over different keys give two full entries and then the byte 0.
        auto seen = std::find(distinct.begin(), distinct.end(), key);
        if (seen != distinct.end()) {
            out.push_back(static_cast<uint8_t>(seen - distinct.begin()));
            continue;
        }
        // A 256th distinct key would need position 255, which reads as a full-entry marker.
        if (distinct.size() == kMaxDistinctAccounts)
            return fail("More than 255 distinct accounts in one instruction");
        distinct.push_back(key);
        append_full_entry(out, key, state.get_account(key), in_signer_set(signer_set, key));
    }
    append_u64(out, instruction.data.size());
    out.insert(out.end(), instruction.data.begin(), instruction.data.end());
    out.insert(out.end(), program_id.begin(), program_id.end());
    return out;
}

// The count comes from the image and may be huge. Nothing is reserved from it, and each round
// consumes at least one byte or returns, so the image size bounds the loop.
ImageWalk walk_image(std::span<const uint8_t> image) {
    ImageWalk w;
    if (image.size() < 8) {
        w.error = "Serialized buffer truncated";
        return w;
    }
    w.count = read_u64(image.data());
    size_t pos = 8;
    for (uint64_t i = 0; i < w.count; ++i) {
        if (pos >= image.size()) {
            w.error = "Serialized buffer truncated at duplicate check";
            return w;
        }
        const uint8_t marker = image[pos];
        if (marker != kFullEntryMarker) {
            // A duplicate may only point back: after two full entries, 0 and 1 pass and 2 fails.
            if (marker >= w.distinct) {
                w.error = "Invalid duplicate account index";
                return w;
            }
            w.entries.push_back(ImageEntry{.duplicate = true, .position = marker});
            pos += 1;
            continue;
        }
        const size_t left = image.size() - pos;
        if (left < kEntryHeaderSize) {
            w.error = "Serialized buffer truncated at account header";
            return w;
        }
        ImageEntry e;
        e.offset = pos;
        std::memcpy(e.key.data(), image.data() + pos + 8, 32);
        e.data_len = read_u64(image.data() + pos + 80);
        // Everything is measured from the marker so that no sum can wrap.
        if (e.data_len > left - kEntryHeaderSize) {
            w.error = "Serialized buffer truncated at account data";
            return w;
        }
        const uint64_t rent_rel = kEntryHeaderSize + e.data_len + data_padding(e.data_len);
        // The first test keeps the subtraction in the second from wrapping. With data_len 5,
        // rent_rel is 96 and at least 104 bytes must be left.
        if (rent_rel > left || left - rent_rel < 8) {
            w.error = "Serialized buffer truncated at rent epoch";
            return w;
        }
        e.rent_offset = pos + rent_rel;
        ++w.distinct;
        w.entries.push_back(e);
        pos = e.rent_offset + 8;
    }
    return w;
}

void refresh_caller_input(std::span<uint8_t> image, const AccountSource& state) {
    const ImageWalk w = walk_image(image);
    for (const ImageEntry& e : w.entries) {
        if (e.duplicate) continue;
        auto account = state.get_account(e.key);
        if (!account) continue;
        uint8_t* entry = image.data() + e.offset;
        write_u64(entry + 72, account->lamports);
        std::memcpy(entry + 40, account->owner.data(), 32);
        write_u64(image.data() + e.rent_offset, account->rent_epoch);
        // An entry cannot grow or shrink in place, so on a length mismatch the data stays while
        // the fields above are still refreshed. The zero test keeps null pointers of empty buffers
        // out of memcpy.
        if (account->data.size() == e.data_len && e.data_len > 0)
            std::memcpy(entry + kEntryHeaderSize, account->data.data(), account->data.size());
    }
}

}  // namespace vorn::vm::bpf_runtime
