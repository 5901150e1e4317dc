// The vDSO symbol lookup over arbitrary images: the seeds are real vDSOs
// (x86-64's and arm64's), so
// the fuzzer mutates real headers, hash tables, symbol, string and version
// tables. Every read must stay inside the input (AddressSanitizer watches),
// and a symbol found must lie inside it too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/vdso_getrandom.hpp"
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using veilmark::detail::SymbolHash;
    const std::span image(reinterpret_cast<const std::byte*>(data), size);
    const auto extent = veilmark::detail::elf_image(data, size);
    fuzzref::check(extent.empty() || extent.data() == image.data(), "the image moved");
    using veilmark::detail::VdsoSymbol;
    for (const VdsoSymbol symbol : {veilmark::detail::X86_64_GETRANDOM, veilmark::detail::AARCH64_GETRANDOM,
                                    VdsoSymbol{"__vdso_clock_gettime", "LINUX_2.6"},
                                    VdsoSymbol{"__kernel_clock_gettime", "LINUX_2.6.39"}}) {
        for (const auto hash : {SymbolHash::Gnu, SymbolHash::Sysv}) {
            const auto* found = static_cast<const std::byte*>(
                veilmark::detail::find_symbol(image, symbol.name, symbol.version, hash));
            fuzzref::check(found == nullptr || (found >= image.data() && found < image.data() + image.size()),
                           "a symbol outside the image");
        }
    }
    return 0;
}
