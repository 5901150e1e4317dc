// The UTF-8 validator against the reference: same verdict, same first error
// position, same maximal-subpart length, same "incomplete" flag; the scalar
// and AVX2 checks, and the branch-free checks opening uses, give the same
// verdict (the AVX2 ones where the processor has AVX2).
#include <cstddef>
#include <cstdint>

#include "text/codec_paths.hpp"
#include "platform/cpu_features.hpp"
#include "reference.hpp"
#include "veilmark/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzzref::check;
    const veilmark::ByteView bytes(data, size);
    const auto got = veilmark::utf8::find_error(bytes);
    const auto want = fuzzref::utf8_error(data, size);
    check(got.has_value() == want.has_value(), "validity differs from the reference");
    check(veilmark::utf8::is_valid(bytes) == !want.has_value(), "is_valid disagrees with find_error");
    check(veilmark::utf8::detail::is_valid_scalar(bytes) == !want.has_value(),
          "scalar check differs from the reference");
    // The branch-free checks that opening runs on decrypted data.
    check(veilmark::utf8::is_valid_ct(bytes) == !want.has_value(), "is_valid_ct differs from the reference");
    check(veilmark::utf8::detail::is_valid_ct_scalar(bytes) == !want.has_value(),
          "branch-free scalar check differs from the reference");
    if (veilmark::cpu::avx2) {
        check(veilmark::utf8::detail::is_valid_avx2(bytes) == !want.has_value(),
              "AVX2 check differs from the reference");
        check(veilmark::utf8::detail::is_valid_ct_avx2(bytes) == !want.has_value(),
              "branch-free AVX2 check differs from the reference");
    }
    if (want) {
        check(got->index == want->index, "error index differs from the reference");
        check(got->length == want->length, "error length differs from the reference");
        check(got->incomplete == want->incomplete, "incomplete flag differs from the reference");
        // The bytes before the error are valid on their own.
        check(veilmark::utf8::is_valid(bytes.first(got->index)), "prefix before the error is refused");
    }
    return 0;
}
