#pragma once
// Errors are values: `Result<T>` holds either the value or an `Error` whose text is built once,
// where the failure arises, and is only prefixed or logged by callers.

#include <expected>
#include <string>
#include <utility>

namespace vorn {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& what() const { return message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

// Process stop for a broken internal invariant (never for input content).
[[noreturn]] void fatal(std::string_view message);

// Process stop for a fault of the machine that the node must not run on (a ledger record it can no
// longer read): writes "FATAL: " and `text` as one line to standard error and ends the process with
// status 1 at once, from any thread; no other task runs on and no destructor runs.
[[noreturn]] void stop_on_fault(std::string_view text);

}  // namespace vorn

// `auto v = VORN_TRY(expr);` returns the error of a failed Result from the enclosing function.
#define VORN_TRY(expr)                                                                      \
    ({                                                                                      \
        auto vorn_try_result_ = (expr);                                                     \
        if (!vorn_try_result_) return std::unexpected(std::move(vorn_try_result_.error())); \
        std::move(*vorn_try_result_);                                                       \
    })

// `VORN_CHECK(expr);` for a Status (or a Result whose value is not needed).
#define VORN_CHECK(expr)                                                                        \
    do {                                                                                        \
        auto vorn_check_result_ = (expr);                                                       \
        if (!vorn_check_result_) return std::unexpected(std::move(vorn_check_result_.error())); \
    } while (0)

#define VORN_FATAL(msg) ::vorn::fatal(msg)
