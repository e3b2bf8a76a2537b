/*
 * Turns the first data byte into an index into the caller's handler table and calls that entry,
 * failing before the call when the byte selects no handler.
 */
#include "vm/programs/tag_dispatch.h"

#include <fmt/format.h>

namespace vorn::vm::programs {

Result<uint8_t> instruction_tag(std::string_view prefix, const core::Bytes& data, size_t tag_count) {
    if (data.empty()) return fail(fmt::format("{}: empty instruction data", prefix));
    if (data[0] >= tag_count)
        return fail(fmt::format("{}: unsupported instruction type {}", prefix, data[0]));
    return data[0];
}

Status dispatch_by_tag(std::string_view prefix, std::span<const InstructionHandler> handlers,
                       InstructionEnv& env, const core::CompiledInstruction& ix) {
    const uint8_t tag = VORN_TRY(instruction_tag(prefix, ix.data, handlers.size()));
    // A null entry lies inside the table's range, so the bound in instruction_tag lets it through.
    if (handlers[tag] == nullptr)
        return fail(fmt::format("{}: unsupported instruction type {}", prefix, tag));
    return handlers[tag](env, ix);
}

}  // namespace vorn::vm::programs
