// Storage the caller of the engine supplies for a result, so that the engine
// writes it once, straight into its final home (a Python str or bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veilmark {

// Storage for one token, supplied by the caller of Veilmark::encrypt_into so
// that the token is written once, straight into its final home.
class TokenSink {
public:
    // Asked at most once per call, with the token's exact length; returns room
    // for that many characters, all of which the engine then writes. May
    // throw (std::bad_alloc, InternalFailure) to abandon the call.
    virtual char* reserve(std::size_t length) = 0;

protected:
    TokenSink() = default;
    TokenSink(const TokenSink&) = default;
    TokenSink& operator=(const TokenSink&) = default;
    ~TokenSink() = default;
};

// Storage for one plaintext, supplied by the caller of
// Veilmark::decrypt_for_at_into: the ciphertext is decoded into it and
// decrypted in place, so it becomes the plaintext without a copy.
class PlaintextSink {
public:
    // Asked at most once per call, with the plaintext's exact length; returns
    // room for that many bytes. May throw to abandon the call.
    virtual std::uint8_t* reserve(std::size_t length) = 0;

protected:
    PlaintextSink() = default;
    PlaintextSink(const PlaintextSink&) = default;
    PlaintextSink& operator=(const PlaintextSink&) = default;
    ~PlaintextSink() = default;
};

}  // namespace veilmark
