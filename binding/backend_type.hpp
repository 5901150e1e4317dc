// The Python type Backend: a closed enumeration of the two AEAD constructions.
#pragma once

#include <optional>

#include "veilmark/backend.hpp"
#include "python.hpp"

namespace zedozuzev {

// The Backend type, created with its two members on first demand. Borrowed
// reference for the life of the process; null with an exception set on failure.
[[nodiscard]] PyTypeObject* backend_type();

// The engine's backend of a Backend instance, or nothing for any other object.
[[nodiscard]] std::optional<veilmark::Backend> backend_of(PyObject* object) noexcept;

}  // namespace zedozuzev
