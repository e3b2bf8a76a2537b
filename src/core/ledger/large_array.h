#pragma once
// LargeArray<T>: a fixed-size array of trivially copyable values, left uninitialised, for the
// store's big arrays (the flat maps' entries, the sort buffers of opening). From 2 MiB on it is an
// anonymous mapping asked to use huge pages, so that filling hundreds of megabytes takes one page
// fault per 2 MiB instead of one per 4 KiB (and lookups miss the TLB less); smaller ones come from
// malloc. Untouched parts of a mapping cost no memory.

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace vorn::core::ledger {

template <class T>
class LargeArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    static constexpr size_t kMapFrom = size_t{2} << 20;

    LargeArray() = default;
    explicit LargeArray(size_t n) : n_(n) {
        const size_t bytes = n * sizeof(T);
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (bytes == 0) return;
        if (bytes < kMapFrom) {
            data_ = static_cast<T*>(std::malloc(bytes));
            if (data_ == nullptr) throw std::bad_alloc();
            return;
        }
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, bytes, MADV_HUGEPAGE);
        data_ = static_cast<T*>(p);
    }
    LargeArray(LargeArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    LargeArray& operator=(LargeArray&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    ~LargeArray() { release(); }

    T* data() const { return data_; }
    size_t size() const { return n_; }
    T& operator[](size_t i) const { return data_[i]; }

  private:
    void release() {
        if (data_ == nullptr) return;
        const size_t bytes = n_ * sizeof(T);
        if (bytes < kMapFrom) {
            std::free(data_);
        } else {
            ::munmap(data_, bytes);
        }
        data_ = nullptr;
        n_ = 0;
    }

    T* data_ = nullptr;
    size_t n_ = 0;
};

}  // namespace vorn::core::ledger
