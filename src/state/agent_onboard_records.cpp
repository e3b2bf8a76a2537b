/*
 * Converts agent manifests and capability records to bytes and back, field by field in one fixed
 * order that both directions must share. A manifest varies in length with its tag list, while a
 * capability record is always 84 bytes.
 */
#include "state/agent_onboard_records.h"

namespace vorn::state {

core::Bytes encode_agent_manifest(const AgentManifest& m) {
    // The 157 bytes cover the fixed fields (153) and the list's count (4); two tags make 165.
    core::Writer w(157 + 4 * m.capability_tags.size());
    w.raw(m.agent_pda);
    w.raw(m.bootstrap_hash_a);
    w.raw(m.bootstrap_hash_b);
    // Fields after the list have no fixed offset: fee starts at 100 plus 4 per tag, so at 108 with
    // two tags.
    w.list(m.capability_tags, [](core::Writer& w, uint32_t tag) { w.u32(tag); });
    w.u64(m.fee);
    w.raw(m.manifest_hash);
    w.u32(m.version);
    w.u64(m.created_slot);
    w.boolean(m.reserved_flag);
    return w.take();
}

Result<AgentManifest> decode_agent_manifest(core::ByteView data) {
    core::Reader r(data);
    AgentManifest m;
    m.agent_pda = VORN_TRY(r.array<32>());
    m.bootstrap_hash_a = VORN_TRY(r.array<32>());
    m.bootstrap_hash_b = VORN_TRY(r.array<32>());
    m.capability_tags = VORN_TRY(r.list<uint32_t>([](core::Reader& r) { return r.u32(); }, 4));
    m.fee = VORN_TRY(r.u64());
    m.manifest_hash = VORN_TRY(r.array<32>());
    m.version = VORN_TRY(r.u32());
    m.created_slot = VORN_TRY(r.u64());
    m.reserved_flag = VORN_TRY(r.boolean());
    return m;
}

core::Bytes encode_capability_record(const CapabilityRecord& c) {
    core::Writer w(CAPABILITY_RECORD_SIZE);
    w.u32(c.cap_tag);
    w.raw(c.agent_pda);
    w.raw(c.manifest_pda);
    w.u64(c.fee);
    w.u64(c.indexed_slot);
    return w.take();
}

Result<CapabilityRecord> decode_capability_record(core::ByteView data) {
    core::Reader r(data);
    CapabilityRecord c;
    c.cap_tag = VORN_TRY(r.u32());
    c.agent_pda = VORN_TRY(r.array<32>());
    c.manifest_pda = VORN_TRY(r.array<32>());
    c.fee = VORN_TRY(r.u64());
    c.indexed_slot = VORN_TRY(r.u64());
    return c;
}

}  // namespace vorn::state
