// The engine's one error type and its fixed messages.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace veilmark {

// A failure reported to the caller. The ordinal is the declaration order and
// never leaves the process; only the message does.
enum class VeilmarkError : std::uint8_t {
    KeyMissing,
    KeyEnvInvalid,
    KeyConflict,
    InvalidToken,
    DataModified,
    TokenExpired,
    ZeroExpiry,
    PurposeMismatch,
    EmptyPurpose,
    PurposeTooLong,
    PlaintextTooLong,
    InvalidUtf8,
    InvalidBase64,
    RandomnessUnavailable,
};

inline constexpr std::size_t VEILMARK_ERROR_KINDS = 14;

// Appends the kind's message to `out`. Throws only std::bad_alloc.
// Safe to call concurrently.
void append_message(VeilmarkError kind, std::string& out);

// The kind's message as a fresh string. Throws only std::bad_alloc.
[[nodiscard]] std::string message(VeilmarkError kind);

// A broken internal expectation: never one of the error kinds above, never
// caused by input. The binding turns it into its internal-failure exception;
// it must not escape into the interpreter.
class InternalFailure final : public std::exception {
public:
    explicit InternalFailure(const char* message) noexcept : message_(message) {}
    [[nodiscard]] const char* what() const noexcept override { return message_; }

private:
    const char* message_;
};

}  // namespace veilmark
