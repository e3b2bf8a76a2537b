#pragma once
// Groth16 proving keys made once per process, at first use, with their verifying key prepared for
// the pairing check: concurrent first callers wait for the one setup, later callers only read. A holder is
// never destroyed (keep it in a leaked static), so the keys stay readable by every thread until the process
// ends.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto/groth16/groth16.h"
#include "crypto/groth16/keys.h"

namespace vorn::crypto {

class ProcessKeys {
  public:
    template <class Generate>
    const groth16::ProvingKey& get(Generate&& generate) {
        std::call_once(once_, [&] {
            pk_ = std::make_unique<const groth16::ProvingKey>(generate());
            pvk_ = std::make_unique<const groth16::PreparedVerifyingKey>(
                groth16::prepare_verifying_key(pk_->vk));
            setups_.fetch_add(1, std::memory_order_relaxed);
            present_.store(true, std::memory_order_release);
        });
        return *pk_;
    }
    // The prepared verifying key of the same keys (made with them).
    template <class Generate>
    const groth16::PreparedVerifyingKey& prepared(Generate&& generate) {
        (void)get(std::forward<Generate>(generate));
        return *pvk_;
    }
    bool present() const { return present_.load(std::memory_order_acquire); }
    uint64_t setups() const { return setups_.load(std::memory_order_relaxed); }

  private:
    std::once_flag once_;
    std::unique_ptr<const groth16::ProvingKey> pk_;
    std::unique_ptr<const groth16::PreparedVerifyingKey> pvk_;
    std::atomic<bool> present_{false};
    std::atomic<uint64_t> setups_{0};
};

}  // namespace vorn::crypto
