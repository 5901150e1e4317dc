// Engine sealing and opening against the bare libsodium AEAD calls on the
// same payloads, and our XChaCha20-Poly1305 on each path against libsodium's,
// so that the cost the engine adds above the cipher shows:
// context record, nonce from the OS, Base64url both ways, token splitting,
// UTF-8 check; and the nonce itself through the system call and the vDSO. Run by bench/run.py (make bench),
// which turns the medians into the report's ratios.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aad_support.hpp"
#include "aead/aead.hpp"
#include "aead/xchacha_backend.hpp"
#include "text/base64url.hpp"
#include "text/codec_paths.hpp"
#include "platform/cpu_features.hpp"
#include "veilmark/random_source.hpp"
#include "veilmark/utf8.hpp"
#include "platform/vdso_getrandom.hpp"
#include "veilmark/veilmark.hpp"
#include "test_support.hpp"

namespace {

using veilmark::Backend;
using veilmark::Veilmark;

constexpr std::array<std::uint8_t, veilmark::KEY_BYTES> KEY = {
    0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E, 0x03, 0x70, 0x73, 0x44};

// A reusable buffer standing in for the str or bytes the binding supplies.
class BufferTokenSink final : public veilmark::TokenSink {
public:
    char* reserve(std::size_t length) override {
        buffer.resize(length);
        return buffer.data();
    }
    std::string buffer;
};

class BufferPlaintextSink final : public veilmark::PlaintextSink {
public:
    std::uint8_t* reserve(std::size_t length) override {
        buffer.resize(length);
        return buffer.data();
    }
    std::vector<std::uint8_t> buffer;
};

const Veilmark& engine(Backend backend) {
    static const veilmark::Key key(KEY);
    static const Veilmark aes = *Veilmark::create(Backend::Aes256Gcm, key);
    static const Veilmark xchacha = *Veilmark::create(Backend::XChaCha20Poly1305, key);
    return backend == Backend::Aes256Gcm ? aes : xchacha;
}

std::vector<std::uint8_t> payload(std::size_t n) {
    return std::vector<std::uint8_t>(n, 'a');
}

// The context record the engine writes for the default purpose: the same
// associated data for the bare calls.
const veilmark::Bytes& context() {
    static const veilmark::Bytes record = veilmark::aad::to_bytes("session", 0);
    return record;
}

void engine_seal(benchmark::State& state, Backend backend) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)));
    BufferTokenSink sink;
    for (auto _ : state) {
        auto sealed = engine(backend).encrypt_into(data, std::nullopt, std::nullopt, sink);
        benchmark::DoNotOptimize(sealed);
        benchmark::DoNotOptimize(sink.buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void engine_seal_string(benchmark::State& state, Backend backend) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto token = veilmark::test::encrypt(engine(backend), data, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(token);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void engine_open(benchmark::State& state, Backend backend) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)));
    const std::string token = *veilmark::test::encrypt(engine(backend), data, std::nullopt, std::nullopt);
    BufferPlaintextSink sink;
    for (auto _ : state) {
        auto opened = engine(backend).decrypt_for_at_into(token, "session", 0, sink);
        if (!opened) {
            state.SkipWithError("the token did not open");
        }
        benchmark::DoNotOptimize(sink.buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The bare AEAD: libsodium's detached calls with a prepared key, a fixed
// nonce and preallocated buffers.
struct Bare {
    std::array<std::uint8_t, 32> key{};
    crypto_aead_aes256gcm_state aes{};
    std::array<std::uint8_t, 24> nonce{};

    Bare() {
        randombytes_buf(key.data(), key.size());
        crypto_aead_aes256gcm_beforenm(&aes, key.data());
    }

    void seal(Backend backend, std::uint8_t* c, std::uint8_t* tag, const std::uint8_t* m,
              std::size_t n) const {
        const auto& ad = context();
        if (backend == Backend::Aes256Gcm) {
            crypto_aead_aes256gcm_encrypt_detached_afternm(c, tag, nullptr, m, n, ad.data(), ad.size(),
                                                           nullptr, nonce.data(), &aes);
        } else {
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(c, tag, nullptr, m, n, ad.data(), ad.size(),
                                                                nullptr, nonce.data(), key.data());
        }
    }

    [[nodiscard]] bool open(Backend backend, std::uint8_t* m, const std::uint8_t* c, std::size_t n,
                            const std::uint8_t* tag) const {
        const auto& ad = context();
        if (backend == Backend::Aes256Gcm) {
            return crypto_aead_aes256gcm_decrypt_detached_afternm(m, nullptr, c, n, tag, ad.data(), ad.size(),
                                                                  nonce.data(), &aes) == 0;
        }
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(m, nullptr, c, n, tag, ad.data(),
                                                                   ad.size(), nonce.data(), key.data()) == 0;
    }
};

alignas(16) const Bare bare{};

void bare_seal(benchmark::State& state, Backend backend) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto data = payload(n);
    std::vector<std::uint8_t> out(n + 16);
    for (auto _ : state) {
        bare.seal(backend, out.data(), out.data() + n, data.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bare_open(benchmark::State& state, Backend backend) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto data = payload(n);
    std::vector<std::uint8_t> sealed(n + 16);
    bare.seal(backend, sealed.data(), sealed.data() + n, data.data(), n);
    std::vector<std::uint8_t> out(n);
    for (auto _ : state) {
        if (!bare.open(backend, out.data(), sealed.data(), n, sealed.data() + n)) {
            state.SkipWithError("the bare open failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Our XChaCha20-Poly1305 through the backend's in-place calls on one path
// (xchacha_backend.hpp), with the bare calls' key, nonce and associated
// data, so that it compares with bare_seal and bare_open/xchacha20poly1305
// (libsodium) in the same run. Opening works in place, so each round first
// copies the ciphertext back: a cost libsodium's open (separate output) does
// not pay here.
using veilmark::xchacha_backend::XChaChaKey;
using veilmark::xchacha_backend::XChaChaPath;

void xchacha_seal(benchmark::State& state, XChaChaPath path) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const XChaChaKey key(bare.key, path);
    auto text = payload(n);
    std::array<std::uint8_t, veilmark::TAG_BYTES> tag{};
    for (auto _ : state) {
        veilmark::aead::seal_in_place<Backend::XChaCha20Poly1305>(key, bare.nonce, text, tag, context());
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(tag.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void xchacha_open(benchmark::State& state, XChaChaPath path) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const XChaChaKey key(bare.key, path);
    auto sealed = payload(n);
    std::array<std::uint8_t, veilmark::TAG_BYTES> tag{};
    veilmark::aead::seal_in_place<Backend::XChaCha20Poly1305>(key, bare.nonce, sealed, tag, context());
    std::vector<std::uint8_t> text(n);
    for (auto _ : state) {
        std::copy(sealed.begin(), sealed.end(), text.begin());
        if (!veilmark::aead::open_in_place<Backend::XChaCha20Poly1305>(key, bare.nonce, text, tag, context())) {
            state.SkipWithError("our open refused its own seal");
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

[[nodiscard]] const char* path_name(XChaChaPath path) {
    switch (path) {
        case XChaChaPath::Avx512ifma:
            return "avx512ifma";
        case XChaChaPath::Avx512vl:
            return "avx512vl";
        case XChaChaPath::Avx2:
            return "avx2";
        case XChaChaPath::Library:
            break;
    }
    return "libsodium";
}

// A nonce from the kernel's generator, three ways: the getrandom system call
// (what glibc 2.36's getrandom() is), the vDSO's getrandom, and os_random,
// the path every seal takes (the vDSO where the kernel offers it).
void nonce_syscall(benchmark::State& state) {
    std::array<std::uint8_t, 24> nonce{};
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        if (getrandom(nonce.data(), n, 0) != static_cast<ssize_t>(n)) {
            state.SkipWithError("getrandom");
        }
        benchmark::DoNotOptimize(nonce.data());
    }
}

void nonce_vdso(benchmark::State& state) {
    if (veilmark::detail::random_path() != veilmark::detail::RandomPath::Vdso) {
        state.SkipWithError("the kernel offers no vDSO getrandom here");
        return;
    }
    std::array<std::uint8_t, 24> nonce{};
    const auto drawn = std::span(nonce).first(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (!veilmark::vdso::fill(drawn)) {
            state.SkipWithError("vDSO getrandom");
        }
        benchmark::DoNotOptimize(nonce.data());
    }
}

void nonce_os_random(benchmark::State& state) {
    std::array<std::uint8_t, 24> nonce{};
    const auto drawn = std::span(nonce).first(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (!veilmark::os_random(drawn)) {
            state.SkipWithError("os_random");
        }
        benchmark::DoNotOptimize(nonce.data());
    }
}

// The codec paths on their own, over the largest ciphertext segment: the
// scalar code and the AVX2 code side by side.
void codec_encode(benchmark::State& state, bool vector) {
    const auto data = payload(static_cast<std::size_t>(state.range(0)));
    std::string out(veilmark::base64url::encoded_length(data.size()), '\0');
    for (auto _ : state) {
        const auto written = vector ? veilmark::base64url::detail::encode_avx2(data, out.data())
                                    : veilmark::base64url::detail::encode_scalar(data, out.data());
        benchmark::DoNotOptimize(written);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void codec_decode(benchmark::State& state, bool vector) {
    auto data = payload(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    std::string text(veilmark::base64url::encoded_length(data.size()), '\0');
    veilmark::base64url::encode(data, text.data());
    std::vector<std::uint8_t> out(veilmark::base64url::decoded_capacity(text.size()));
    for (auto _ : state) {
        const auto length = vector ? veilmark::base64url::detail::decode_avx2(text, out.data())
                                   : veilmark::base64url::detail::decode_scalar(text, out.data());
        if (!length) {
            state.SkipWithError("the piece did not decode");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void codec_utf8(benchmark::State& state, bool vector) {
    // Mixed text: mostly ASCII with two- and three-byte characters.
    std::string text;
    while (text.size() < static_cast<std::size_t>(state.range(0))) {
        text += "token caf\xc3\xa9 \xe2\x82\xac ";
    }
    text.resize(static_cast<std::size_t>(state.range(0)) - 8);
    text += "12345678";
    const auto bytes = veilmark::as_bytes(text);
    for (auto _ : state) {
        const bool valid = vector ? veilmark::utf8::detail::is_valid_avx2(bytes)
                                  : veilmark::utf8::detail::is_valid_scalar(bytes);
        if (!valid) {
            state.SkipWithError("the text is not UTF-8");
        }
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void register_all() {
    if (sodium_init() < 0) {
        std::abort();
    }
    const struct {
        const char* name;
        Backend backend;
    } backends[] = {{"aes256gcm", Backend::Aes256Gcm}, {"xchacha20poly1305", Backend::XChaCha20Poly1305}};
    for (const auto& b : backends) {
        const std::string suffix = std::string("/") + b.name;
        const Backend backend = b.backend;
        for (const auto& [name, fn] :
             {std::pair{"engine_seal", &engine_seal}, std::pair{"engine_seal_string", &engine_seal_string},
              std::pair{"bare_seal", &bare_seal}, std::pair{"engine_open", &engine_open},
              std::pair{"bare_open", &bare_open}}) {
            benchmark::RegisterBenchmark((name + suffix).c_str(), fn, backend)
                ->Arg(64)
                ->Arg(1024)
                ->Arg(16384);
        }
    }
    // "native" is the path the engine runs on this processor.
    benchmark::AddCustomContext("xchacha_path", path_name(XChaChaKey::native_path()));
    for (const auto& [name, path] :
         {std::pair{"native", XChaChaKey::native_path()}, std::pair{"avx512ifma", XChaChaPath::Avx512ifma},
          std::pair{"avx512vl", XChaChaPath::Avx512vl},
          std::pair{"avx2", XChaChaPath::Avx2}, std::pair{"libsodium", XChaChaPath::Library}}) {
        if (!XChaChaKey::runs_here(path)) {
            continue;
        }
        for (const auto& [op, fn] :
             {std::pair{"xchacha_seal/", &xchacha_seal}, std::pair{"xchacha_open/", &xchacha_open}}) {
            benchmark::RegisterBenchmark((op + std::string(name)).c_str(), fn, path)
                ->Arg(64)
                ->Arg(1024)
                ->Arg(16384);
        }
    }
    benchmark::RegisterBenchmark("os_nonce/syscall", nonce_syscall)->Arg(12)->Arg(24);
    benchmark::RegisterBenchmark("os_nonce/vdso", nonce_vdso)->Arg(12)->Arg(24);
    benchmark::RegisterBenchmark("os_nonce/os_random", nonce_os_random)->Arg(12)->Arg(24);
    benchmark::AddCustomContext(
        "random_path",
        veilmark::detail::random_path() == veilmark::detail::RandomPath::Vdso ? "vdso" : "system call");
    for (const bool vector : {false, true}) {
        if (vector && !veilmark::cpu::avx2) {
            continue;
        }
        const std::string path = vector ? "/avx2" : "/scalar";
        benchmark::RegisterBenchmark(("base64url_encode" + path).c_str(), codec_encode, vector)->Arg(16400);
        benchmark::RegisterBenchmark(("base64url_decode" + path).c_str(), codec_decode, vector)->Arg(16400);
        benchmark::RegisterBenchmark(("utf8_check" + path).c_str(), codec_utf8, vector)->Arg(16384);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
