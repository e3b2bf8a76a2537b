/*
 * Turns an agent account record into bytes and back, both functions going through the fields in
 * the same sequence. The bytes carry no field names or version, so a change to the sequence or to
 * a width must be made in both.
 */
#include "state/agent_registry_records.h"

namespace vorn::state {

core::Bytes encode_agent_account_state(const AgentAccountState& s) {
    // Everything but the keys takes 97 bytes, including the 8-byte count, so two allowed programs
    // give 97 + 64 = 161.
    core::Writer w(97 + 32 * s.allowed_programs.size());
    w.raw(s.owner);
    w.raw(s.agent_key);
    w.u64(s.daily_limit);
    w.u64(s.spent_today);
    w.u64(s.day_start);
    w.list(s.allowed_programs, [](core::Writer& w, const core::Pubkey& p) { w.raw(p); });
    w.boolean(s.self_sovereign);
    return w.take();
}

Result<AgentAccountState> decode_agent_account_state(core::ByteView data) {
    core::Reader r(data);
    AgentAccountState s;
    s.owner = VORN_TRY(r.array<32>());
    s.agent_key = VORN_TRY(r.array<32>());
    s.daily_limit = VORN_TRY(r.u64());
    s.spent_today = VORN_TRY(r.u64());
    s.day_start = VORN_TRY(r.u64());
    // The 32 is the encoded size of one key and must match what the lambda reads.
    s.allowed_programs = VORN_TRY(r.list<core::Pubkey>([](core::Reader& r) { return r.array<32>(); }, 32));
    s.self_sovereign = VORN_TRY(r.boolean());
    return s;
}

}  // namespace vorn::state
