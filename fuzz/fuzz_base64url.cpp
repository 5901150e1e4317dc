// The strict Base64url codec: the decoder accepts exactly the canonical padded
// encodings (a decoded piece encodes back to itself) and agrees with the
// reference byte for byte; the encoder agrees with the reference encoder; the
// scalar and AVX2 paths agree with each other (where the processor has AVX2),
// and so do the encoder and decoder that run over slack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/base64url.hpp"
#include "text/codec_paths.hpp"
#include "platform/cpu_features.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

namespace paths = veilmark::base64url::detail;

// Both decoders on their own, each into a buffer of exactly the room it is
// promised, so that AddressSanitizer sees any write past it.
void compare_decoders(std::string_view text, const std::optional<fuzzref::Bytes>& reference) {
    using fuzzref::check;
    if (text.size() % 4 != 0) {
        return;  // the room below is promised only for whole groups
    }
    const std::size_t room = text.size() / 4 * 3;
    fuzzref::Bytes scalar(room);
    const auto scalar_length = paths::decode_scalar(text, scalar.data());
    check(scalar_length.has_value() == reference.has_value(), "scalar decoder verdict differs");
    if (scalar_length) {
        check(std::equal(scalar.begin(), scalar.begin() + static_cast<std::ptrdiff_t>(*scalar_length),
                         reference->begin(), reference->end()) &&
                  *scalar_length == reference->size(),
              "scalar decoder bytes differ");
    }
    fuzzref::Bytes into(room);
    const auto into_length = veilmark::base64url::decode_into(text, into.data());
    check(into_length == scalar_length, "decode_into differs from the scalar decoder");
    if (reference) {
        check(veilmark::base64url::decoded_length(text) == reference->size(),
              "decoded_length differs from the decoded size");
        // Split as the token reader splits a ciphertext from its tag.
        const std::size_t tail_size = std::min<std::size_t>(reference->size(), 16);
        fuzzref::Bytes head(reference->size() - tail_size), tail(tail_size);
        check(veilmark::base64url::decode_split(text, head, tail), "decode_split refuses an accepted piece");
        check(std::equal(head.begin(), head.end(), reference->begin()) &&
                  std::equal(tail.begin(), tail.end(),
                             reference->end() - static_cast<std::ptrdiff_t>(tail_size)),
              "decode_split bytes differ");
        fuzzref::Bytes longer(reference->size() + 1);
        check(!veilmark::base64url::decode_split(text, longer, {}), "decode_split accepts a wrong length");
    } else {
        check(!veilmark::base64url::decode_split(text, into, {}), "decode_split accepts a refused piece");
    }
    // With slack: the piece followed by characters it must not judge, the
    // output with exactly the room and slack it is promised.
    std::string padded(text);
    padded.append(veilmark::base64url::DECODE_SLACK, '.');
    fuzzref::Bytes slack(room + veilmark::base64url::DECODE_SLACK);
    const auto slack_length =
        veilmark::base64url::decode_with_slack(std::string_view(padded.data(), text.size()), slack.data());
    check(slack_length == scalar_length, "decode_with_slack differs from the scalar decoder");
    if (slack_length) {
        check(std::equal(slack.begin(), slack.begin() + static_cast<std::ptrdiff_t>(*slack_length),
                         scalar.begin()),
              "decode_with_slack bytes differ");
    }
    if (!veilmark::cpu::avx2) {
        return;
    }
    fuzzref::Bytes vector(room);
    const auto vector_length = paths::decode_avx2(text, vector.data());
    check(vector_length == scalar_length, "AVX2 and scalar decoders differ in verdict or length");
    if (vector_length) {
        check(std::equal(vector.begin(), vector.begin() + static_cast<std::ptrdiff_t>(*vector_length),
                         scalar.begin()),
              "AVX2 and scalar decoders differ in bytes");
    }
}

void compare_encoders(const std::uint8_t* data, std::size_t size, const std::string& reference) {
    using fuzzref::check;
    std::string scalar(reference.size(), '\0');
    check(paths::encode_scalar({data, size}, scalar.data()) == scalar.size() && scalar == reference,
          "scalar encoder differs from the reference");
    fuzzref::Bytes zero_padded(data, data + size);
    zero_padded.resize(size + veilmark::base64url::ENCODE_SLACK, 0);
    std::string slack(reference.size() + veilmark::base64url::ENCODE_SLACK, '\0');
    const std::size_t slack_length =
        veilmark::base64url::encode_with_slack({zero_padded.data(), size}, slack.data());
    check(slack_length == reference.size() && slack.compare(0, slack_length, reference) == 0,
          "encode_with_slack differs from the reference");
    if (!veilmark::cpu::avx2) {
        return;
    }
    std::string vector(reference.size(), '\0');
    check(paths::encode_avx2({data, size}, vector.data()) == vector.size() && vector == reference,
          "AVX2 encoder differs from the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzzref::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The input as a piece to decode.
    const auto decoded = veilmark::test::decode_piece(text);
    const auto reference = fuzzref::b64_decode(text);
    check(decoded.has_value() == reference.has_value(), "decoder verdict differs from the reference");
    if (decoded) {
        check(*decoded == *reference, "decoded bytes differ from the reference");
        std::string again(veilmark::base64url::encoded_length(decoded->size()), '\0');
        const std::size_t written = veilmark::base64url::encode(*decoded, again.data());
        check(written == again.size(), "encode wrote other than encoded_length");
        check(again == text, "an accepted piece does not encode back to itself");
    } else {
        check(decoded.error() == veilmark::VeilmarkError::InvalidBase64, "refusal is not InvalidBase64");
    }
    compare_decoders(text, reference);

    // The input as bytes to encode.
    std::string encoded(veilmark::base64url::encoded_length(size), '\0');
    check(veilmark::base64url::encode({data, size}, encoded.data()) == encoded.size(),
          "encode wrote other than encoded_length");
    const std::string reference_encoding = fuzzref::b64_encode(data, size);
    check(encoded == reference_encoding, "encoding differs from the reference");
    compare_encoders(data, size, reference_encoding);
    const auto back = veilmark::test::decode_piece(encoded);
    check(
        back.has_value() && std::equal(back->begin(), back->end(), data, data + size) && back->size() == size,
        "an encoding does not decode back to its bytes");
    return 0;
}
