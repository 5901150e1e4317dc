#include "veilmark/error.hpp"

#include <string_view>

#include "veilmark/limits.hpp"

namespace veilmark {
namespace {

void append_limit_message(std::string_view subject, std::size_t limit, std::string& out) {
    out.append(subject);
    out.append(" exceeds the ");
    out.append(std::to_string(limit));
    out.append("-byte limit");
}

}  // namespace

void append_message(VeilmarkError kind, std::string& out) {
    switch (kind) {
        case VeilmarkError::KeyMissing:
            out.append("the key or key_env must be passed");
            return;
        case VeilmarkError::KeyEnvInvalid:
            out.append("the value of key_env is invalid");
            return;
        case VeilmarkError::KeyConflict:
            out.append("key and key_env were both provided \u2014 pass exactly one");
            return;
        case VeilmarkError::InvalidToken:
            out.append("invalid token");
            return;
        case VeilmarkError::DataModified:
            out.append("the data has been modified");
            return;
        case VeilmarkError::TokenExpired:
            out.append("token has expired");
            return;
        case VeilmarkError::ZeroExpiry:
            out.append("expires_at must be greater than zero \u2014 pass None for no expiry");
            return;
        case VeilmarkError::PurposeMismatch:
            out.append("token was not minted for the expected purpose");
            return;
        case VeilmarkError::EmptyPurpose:
            out.append("purpose must not be empty \u2014 pass None for the default instead");
            return;
        case VeilmarkError::PurposeTooLong:
            append_limit_message("purpose", MAX_PURPOSE_BYTES, out);
            return;
        case VeilmarkError::PlaintextTooLong:
            append_limit_message("plaintext", MAX_PLAINTEXT_BYTES, out);
            return;
        case VeilmarkError::InvalidUtf8:
            out.append("decrypted data was not valid UTF-8");
            return;
        case VeilmarkError::InvalidBase64:
            out.append("base64 is invalid");
            return;
        case VeilmarkError::RandomnessUnavailable:
            out.append("operating system randomness is unavailable");
            return;
    }
    throw InternalFailure("error kind has a message");
}

std::string message(VeilmarkError kind) {
    std::string out;
    append_message(kind, out);
    return out;
}

}  // namespace veilmark
