// Compile-time guards of the call protocol.
#include <array>
#include <string_view>
#include <type_traits>

#include "call_protocol.hpp"

namespace zedozuzev {
namespace {

template <std::size_t N>
constexpr bool signature_accepts =
    std::is_constructible_v<Signature, std::string_view, const std::array<std::string_view, N>&, std::size_t>;

// A signature with more parameters than BoundArguments has slots would have
// the binder write past its end; such a signature does not compile.
static_assert(signature_accepts<MAX_PARAMETERS>);
static_assert(!signature_accepts<MAX_PARAMETERS + 1>);
static_assert(std::tuple_size_v<BoundArguments> == MAX_PARAMETERS);

}  // namespace
}  // namespace zedozuzev
