// Conversion of a Python integer to the engine's 128-bit key.
#pragma once

#include "veilmark/key_material.hpp"
#include "python.hpp"

namespace zedozuzev {

// How the key is read out of a Python int.
enum class KeyReadPath : unsigned char {
    // PyLong_Export, for the interpreter's own layout of 30-bit digits in
    // 4-byte little-endian words, least significant first.
    Export,
    // PyLong_AsNativeBytes, for any other layout.
    NativeBytes,
};

// The path for this interpreter's integer layout, queried once per process.
[[nodiscard]] KeyReadPath native_key_read_path() noexcept;

// Converts `value` through __index__ to an unsigned 128-bit key along `path`,
// written into `out` without any other copy. Negative: ValueError "can't
// convert negative int to unsigned" on the export path, the interpreter's
// error otherwise; 2^128 or more: OverflowError "Python int larger than 128
// bits". Returns false with the exception set (without an argument note) and
// `out` zero. Safe to call concurrently on distinct outputs.
[[nodiscard]] bool convert_key(PyObject* value, KeyReadPath path, veilmark::Key& out);

}  // namespace zedozuzev
