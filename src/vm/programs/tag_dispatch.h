#pragma once
// Dispatch of a program's instruction by its tag (data byte 0), with the common texts:
// "{prefix}: empty instruction data" and "{prefix}: unsupported instruction type {tag}" (the tag in
// decimal). A program lists its handlers by tag, with nullptr for a tag it does not use:
//
//     constexpr InstructionHandler kHandlers[] = {register_token, mint_to, burn, transfer};
//     Status token_program(InstructionEnv& env, const core::CompiledInstruction& ix) {
//         return dispatch_by_tag("TOKEN", kHandlers, env, ix);
//     }
//
// The handler receives the whole instruction, tag included (offsets in the layouts count from it).

#include <span>
#include <string_view>

#include "vm/programs/dispatch.h"

namespace vorn::vm::programs {

using InstructionHandler = Status (*)(InstructionEnv& env, const core::CompiledInstruction& ix);

// The tag when the data are not empty and the tag is below `tag_count`; else the common texts.
Result<uint8_t> instruction_tag(std::string_view prefix, const core::Bytes& data, size_t tag_count);

Status dispatch_by_tag(std::string_view prefix, std::span<const InstructionHandler> handlers,
                       InstructionEnv& env, const core::CompiledInstruction& ix);

}  // namespace vorn::vm::programs
