#include "key_conversion.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "wipe.hpp"

namespace zedozuzev {
namespace {

constexpr std::uint8_t EXPORT_BITS_PER_DIGIT = 30;
constexpr std::uint8_t EXPORT_DIGIT_SIZE = 4;
constexpr std::int8_t LEAST_SIGNIFICANT_FIRST = -1;
constexpr std::int8_t LITTLE_ENDIAN_DIGITS = -1;
// Five 30-bit digits hold 150 bits; the fifth may use only its low 8 bits.
constexpr Py_ssize_t KEY_MAX_DIGITS = 5;
constexpr std::uint32_t KEY_TOP_DIGIT_LIMIT = 256;

constexpr const char* NEGATIVE_KEY = "can't convert negative int to unsigned";
constexpr const char* KEY_TOO_LARGE = "Python int larger than 128 bits";

// 0: not yet queried. The layout is a fixed fact of the interpreter, so a
// concurrent first query stores the same value.
std::atomic<std::uint8_t> key_read_path{0};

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
            out = static_cast<veilmark::Key>(exported.value);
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
            veilmark::Key key = 0;
            for (Py_ssize_t i = count; i-- > 0;) {
                key = (key << EXPORT_BITS_PER_DIGIT) | digits[i];
            }
            out = key;
            ok = true;
        }
    }
    PyLong_FreeExport(&exported);
    return ok;
}

bool read_native_bytes(PyObject* number, veilmark::Key& out) {
    std::uint8_t buffer[sizeof(veilmark::Key)] = {};
    const Py_ssize_t needed = PyLong_AsNativeBytes(
        number, buffer, sizeof(buffer),
        Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
            Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) {
        return false;
    }
    if (static_cast<std::size_t>(needed) > sizeof(buffer)) {
        veilmark::wipe(buffer, sizeof(buffer));
        PyErr_SetString(PyExc_OverflowError, KEY_TOO_LARGE);
        return false;
    }
    std::memcpy(&out, buffer, sizeof(buffer));
    veilmark::wipe(buffer, sizeof(buffer));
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
    PyObject* number = PyNumber_Index(value);
    if (number == nullptr) {
        return false;
    }
    const bool ok = path == KeyReadPath::Export ? read_exported(number, out)
                                                : read_native_bytes(number, out);
    Py_DECREF(number);
    return ok;
}

}  // namespace zedozuzev
