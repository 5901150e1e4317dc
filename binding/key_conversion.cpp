#include "key_conversion.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "veilmark/wipe.hpp"

namespace zedozuzev {
namespace {

constexpr std::uint8_t EXPORT_BITS_PER_DIGIT = 30;
constexpr std::uint8_t EXPORT_DIGIT_SIZE = 4;
constexpr std::int8_t LEAST_SIGNIFICANT_FIRST = -1;
constexpr std::int8_t LITTLE_ENDIAN_DIGITS = -1;
// Five 30-bit digits hold 150 bits; the fifth may use only its low 8 bits.
constexpr Py_ssize_t KEY_MAX_DIGITS = 5;
constexpr std::uint32_t KEY_TOP_DIGIT_LIMIT = 256;
constexpr std::size_t BYTE_BITS = 8;
constexpr std::size_t KEY_BITS = veilmark::KEY_BYTES * BYTE_BITS;
constexpr std::size_t COMPACT_BITS = 64;

constexpr const char* NEGATIVE_KEY = "can't convert negative int to unsigned";
constexpr const char* KEY_TOO_LARGE = "Python int larger than 128 bits";

// 0: not yet queried. The layout is a fixed fact of the interpreter, so a
// concurrent first query stores the same value.
std::atomic<std::uint8_t> key_read_path{0};

// Sets bit `position` (0: least significant) of the big-endian key bytes.
void set_key_bit(veilmark::Key& key, std::size_t position) noexcept {
    key.bytes()[veilmark::KEY_BYTES - 1 - position / BYTE_BITS] |=
        static_cast<std::uint8_t>(1U << (position % BYTE_BITS));
}

// The key is assembled bit by bit in `out` itself, so no other copy of it
// is made on the way. The exported digits belong to the interpreter's int.
bool read_exported(PyObject* number, veilmark::Key& out) {
    PyLongExport exported{};
    if (PyLong_Export(number, &exported) < 0) {
        return false;
    }
    bool ok = false;
    if (exported.digits == nullptr) {
        if (exported.value < 0) {
            PyErr_SetString(PyExc_ValueError, NEGATIVE_KEY);
        } else {
            const auto value = static_cast<std::uint64_t>(exported.value);
            for (std::size_t bit = 0; bit < COMPACT_BITS; ++bit) {
                if (((value >> bit) & 1U) != 0) {
                    set_key_bit(out, bit);
                }
            }
            ok = true;
        }
    } else if (exported.negative != 0) {
        PyErr_SetString(PyExc_ValueError, NEGATIVE_KEY);
    } else {
        const auto* digits = static_cast<const std::uint32_t*>(exported.digits);
        const Py_ssize_t count = exported.ndigits;
        if (count > KEY_MAX_DIGITS ||
            (count == KEY_MAX_DIGITS && digits[KEY_MAX_DIGITS - 1] >= KEY_TOP_DIGIT_LIMIT)) {
            PyErr_SetString(PyExc_OverflowError, KEY_TOO_LARGE);
        } else {
            for (Py_ssize_t i = 0; i < count; ++i) {
                for (std::size_t bit = 0; bit < EXPORT_BITS_PER_DIGIT; ++bit) {
                    const std::size_t position = static_cast<std::size_t>(i) * EXPORT_BITS_PER_DIGIT + bit;
                    if (((digits[i] >> bit) & 1U) != 0 && position < KEY_BITS) {
                        set_key_bit(out, position);
                    }
                }
            }
            ok = true;
        }
    }
    PyLong_FreeExport(&exported);
    // A compact value was copied into the export record itself.
    veilmark::wipe_object(exported);
    return ok;
}

// Written straight into the key's bytes in native order, then put into the
// key's most-significant-first order in place.
bool read_native_bytes(PyObject* number, veilmark::Key& out) {
    const Py_ssize_t needed = PyLong_AsNativeBytes(
        number, out.bytes().data(), static_cast<Py_ssize_t>(out.size()),
        Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) {
        return false;
    }
    if (static_cast<std::size_t>(needed) > out.size()) {
        PyErr_SetString(PyExc_OverflowError, KEY_TOO_LARGE);
        return false;
    }
    if constexpr (std::endian::native == std::endian::little) {
        std::ranges::reverse(out.bytes());
    }
    return true;
}

}  // namespace

KeyReadPath native_key_read_path() noexcept {
    std::uint8_t known = key_read_path.load(std::memory_order_relaxed);
    if (known == 0) {
        const PyLongLayout* layout = PyLong_GetNativeLayout();
        const bool exportable = layout->bits_per_digit == EXPORT_BITS_PER_DIGIT &&
                                layout->digit_size == EXPORT_DIGIT_SIZE &&
                                layout->digits_order == LEAST_SIGNIFICANT_FIRST &&
                                layout->digit_endianness == LITTLE_ENDIAN_DIGITS;
        known = static_cast<std::uint8_t>(1 + (exportable ? 0 : 1));
        key_read_path.store(known, std::memory_order_relaxed);
    }
    return known == 1 ? KeyReadPath::Export : KeyReadPath::NativeBytes;
}

bool convert_key(PyObject* value, KeyReadPath path, veilmark::Key& out) {
    out.wipe();
    PyObject* number = PyNumber_Index(value);
    if (number == nullptr) {
        return false;
    }
    const bool ok = path == KeyReadPath::Export ? read_exported(number, out) : read_native_bytes(number, out);
    Py_DECREF(number);
    if (!ok) {
        out.wipe();
    }
    return ok;
}

}  // namespace zedozuzev
