#pragma once
// A small client of one or more running nodes, as a wallet would be: it builds instructions by
// naming accounts by key, signs transactions with its keys and their next nonces, posts them to
// POST /transaction, reads whole accounts through GET /accounts/<hex> and watches the nodes' logs
// for the ERROR line with which a node refuses a transaction.
//
//     ChainClient c({{rpc_port, log_path}});
//     c.succeed(alice, {Ix{TOKEN_PROGRAM, {mint, dest, alice.public_key}, data}});
//     c.fail(alice, {Ix{...}}, "MintTo: amount == 0");
//     auto a = c.account(dest);   // the full account, from the first node
//
// With several nodes, `succeed` and `fail` return once every node has executed (or refused) the
// transaction, which is posted once, to the first node: a node that took a transaction sees it
// executed without the client sending it again (docs/design.md, "Committed lists and their execution"). Every
// wait is bounded.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/local_network.h"

namespace vorn::e2e {

// One instruction, its accounts and program named by key; the client turns keys into indexes.
struct Ix {
    core::Pubkey program;
    std::vector<core::Pubkey> accounts;
    core::Bytes data;
};

// An account exactly as GET /accounts/<hex> shows it.
struct FullAccount {
    uint64_t lamports = 0;
    core::Bytes data;
    core::Pubkey owner{};
    bool executable = false;
    uint64_t rent_epoch = 0;
    uint64_t nonce = 0;
    bool operator==(const FullAccount&) const = default;
};

inline std::string describe(const FullAccount& a) {
    return fmt::format("{{lamports {}, owner {}, data {} bytes {}, executable {}, rent_epoch {}, nonce {}}}",
                       a.lamports, core::key_prefix(a.owner), a.data.size(), core::to_hex(a.data),
                       a.executable, a.rent_epoch, a.nonce);
}

// What a node answered for one account: absent (404), the account, or no usable answer.
struct AccountReply {
    bool answered = false;
    std::optional<FullAccount> account;
    bool operator==(const AccountReply&) const = default;
};

inline std::string describe(const AccountReply& r) {
    if (!r.answered) return "no answer";
    return r.account ? describe(*r.account) : "absent";
}

inline std::optional<core::Bytes> json_bytes(const nlohmann::json& j) {
    if (!j.is_array()) return std::nullopt;
    core::Bytes out;
    out.reserve(j.size());
    for (const auto& v : j) {
        if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) return std::nullopt;
        out.push_back(static_cast<uint8_t>(v.get<uint64_t>()));
    }
    return out;
}

inline AccountReply fetch_account(uint16_t rpc_port, const core::Pubkey& key) {
    auto r = http_request(rpc_port, "GET", "/accounts/" + core::to_hex(key));
    if (!r) return {};
    if (r->status == 404) return {true, std::nullopt};
    if (r->status != 200) return {};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    auto data = json_bytes(j["data"]);
    auto owner = json_bytes(j["owner"]);
    if (!data || !owner || owner->size() != 32 || !j["lamports"].is_number_unsigned() ||
        !j["executable"].is_boolean() || !j["rent_epoch"].is_number_unsigned() ||
        !j["nonce"].is_number_unsigned())
        return {};
    FullAccount a;
    a.lamports = j["lamports"].get<uint64_t>();
    a.data = std::move(*data);
    std::copy(owner->begin(), owner->end(), a.owner.begin());
    a.executable = j["executable"].get<bool>();
    a.rent_epoch = j["rent_epoch"].get<uint64_t>();
    a.nonce = j["nonce"].get<uint64_t>();
    return {true, std::move(a)};
}

// A transaction signed by `signers` (their keys first, the first one the sender that pays and whose
// nonce counts), then every other key the instructions name, each once, in order of first use.
inline core::Transaction build_transaction(const std::vector<const core::Ed25519Keypair*>& signers,
                                           const std::vector<Ix>& ixs, uint64_t nonce) {
    core::Transaction tx;
    auto index_of = [&tx](const core::Pubkey& k) {
        for (size_t i = 0; i < tx.account_keys.size(); ++i)
            if (tx.account_keys[i] == k) return static_cast<uint8_t>(i);
        tx.account_keys.push_back(k);
        return static_cast<uint8_t>(tx.account_keys.size() - 1);
    };
    for (const auto* s : signers) tx.account_keys.push_back(s->public_key);
    for (const auto& ix : ixs) {
        core::CompiledInstruction c;
        for (const auto& k : ix.accounts) c.accounts.push_back(index_of(k));
        c.program_id_index = index_of(ix.program);
        c.data = ix.data;
        tx.instructions.push_back(std::move(c));
    }
    tx.nonce = nonce;
    const auto message = core::transaction_message_bytes(tx);
    for (const auto* s : signers) {
        const auto sig = core::ed25519_sign(*s, message);
        tx.signatures.emplace_back(sig.begin(), sig.end());
    }
    return tx;
}

// The line with which a node refuses a transaction at execution.
inline std::string refusal_line(std::string_view error) {
    return fmt::format("[Parallel SVM] Transaction execution failed: {}", error);
}

// How many lines of `log` end with `tail` (the whole rest of the line after the prefix).
inline size_t lines_ending_with(const std::string& log, std::string_view tail) {
    size_t n = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        const size_t end = at + tail.size();
        if (end == log.size() || log[end] == '\n' || log[end] == '\r') ++n;
    }
    return n;
}

struct NodeEndpoint {
    uint16_t rpc_port = 0;
    fs::path log;
};

class ChainClient {
  public:
    explicit ChainClient(std::vector<NodeEndpoint> nodes, std::chrono::milliseconds bound = 120s)
        : nodes_(std::move(nodes)), bound_(bound) {}

    size_t nodes() const { return nodes_.size(); }

    // The account on node `node` (the first by default).
    AccountReply account(const core::Pubkey& key, size_t node = 0) const {
        return fetch_account(nodes_.at(node).rpc_port, key);
    }

    // Every key a transaction of this client named.
    const std::set<core::Pubkey>& touched() const { return touched_; }

    // The signed transaction for `signers` with the sender's next nonce.
    core::Transaction transaction(const std::vector<const core::Ed25519Keypair*>& signers,
                                  const std::vector<Ix>& ixs) {
        auto tx = build_transaction(signers, ixs, nonce_of(signers.at(0)->public_key));
        touched_.insert(tx.account_keys.begin(), tx.account_keys.end());
        return tx;
    }

    // Posts the transaction and waits until every node has executed it (the sender's nonce has passed
    // it); false at once when a node refuses it. On failure, `why` tells what each node showed and what
    // it refused of late.
    bool succeed(const std::vector<const core::Ed25519Keypair*>& signers, const std::vector<Ix>& ixs,
                 std::string* why = nullptr) {
        auto tx = transaction(signers, ixs);
        const core::Pubkey& sender = tx.account_keys[0];
        const uint64_t next = tx.nonce + 1;
        // One transaction at a time: a new refusal other than a stale copy's is this one's.
        std::vector<size_t> refusals;
        for (const auto& n : nodes_) refusals.push_back(fresh_refusals(read_text(n.log)));
        bool refused = false;
        const bool done = deliver(
            tx,
            [&](size_t i) {
                if (fresh_refusals(read_text(nodes_[i].log)) > refusals[i]) refused = true;
                const auto a = account(sender, i);
                return a.account && a.account->nonce == next;
            },
            refused);
        if (done) nonces_[sender] = next;
        if (!done && why) *why = explain(sender);
        return done;
    }
    bool succeed(const core::Ed25519Keypair& signer, const std::vector<Ix>& ixs, std::string* why = nullptr) {
        return succeed({&signer}, ixs, why);
    }

    // Posts the transaction and waits until every node has refused it with exactly `error` (one more
    // refusal line with that text in each node's log). A refused transaction leaves the sender's nonce.
    bool fail(const std::vector<const core::Ed25519Keypair*>& signers, const std::vector<Ix>& ixs,
              std::string_view error, std::string* why = nullptr) {
        auto tx = transaction(signers, ixs);
        const std::string line = refusal_line(error);
        expected_refusals_.insert(line);
        std::vector<size_t> before;
        for (const auto& n : nodes_) before.push_back(lines_ending_with(read_text(n.log), line));
        const bool never = false;
        const bool done = deliver(
            tx, [&](size_t i) { return lines_ending_with(read_text(nodes_[i].log), line) > before[i]; },
            never);
        if (!done && why) *why = explain(tx.account_keys[0]);
        return done;
    }
    bool fail(const core::Ed25519Keypair& signer, const std::vector<Ix>& ixs, std::string_view error,
              std::string* why = nullptr) {
        return fail({&signer}, ixs, error, why);
    }

  private:
    uint64_t nonce_of(const core::Pubkey& k) {
        auto it = nonces_.find(k);
        if (it != nonces_.end()) return it->second;
        const auto a = account(k);
        return nonces_[k] = a.account ? a.account->nonce : 0;
    }

    // Refusals in `log` other than those of transactions refused before (a copy of one keeps its
    // sender's nonce, so the same refusal may come again from a later vertex).
    size_t fresh_refusals(const std::string& log) const {
        size_t n = count_of(log, "Transaction execution failed: ");
        for (const auto& line : expected_refusals_) n -= lines_ending_with(log, line);
        return n;
    }

    // Posts `tx` once, to the first node, and waits until `done` holds on every node, `give_up` is
    // set or the bound passes.
    template <class Done>
    bool deliver(const core::Transaction& tx, Done&& done, const bool& give_up) {
        const auto deadline = Clock::now() + bound_;
        std::vector<bool> seen(nodes_.size(), false);
        posted_ = post_transaction(nodes_[0].rpc_port, tx);
        if (!posted_) return false;
        for (;;) {
            bool all = true;
            for (size_t i = 0; i < nodes_.size(); ++i) {
                if (!seen[i]) seen[i] = done(i);
                all = all && seen[i];
            }
            if (all) return true;
            if (give_up || Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    std::string explain(const core::Pubkey& sender) const {
        std::string out;
        out += posted_ ? "posted to node1, answered 200\n" : "posted to node1, not answered 200\n";
        for (size_t i = 0; i < nodes_.size(); ++i) {
            out += fmt::format("node{}: sender {}\n", i + 1, describe(account(sender, i)));
            const auto refusals =
                lines_with(read_text(nodes_[i].log), "Transaction execution failed", 10'000);
            for (size_t k = refusals.size() > 10 ? refusals.size() - 10 : 0; k < refusals.size(); ++k)
                out += "  " + refusals[k] + "\n";
        }
        return out;
    }

    std::vector<NodeEndpoint> nodes_;
    std::chrono::milliseconds bound_;
    std::map<core::Pubkey, uint64_t> nonces_;
    std::set<core::Pubkey> touched_;
    std::set<std::string> expected_refusals_;
    bool posted_ = false;  // the last delivery's post was answered 200
};

}  // namespace vorn::e2e
