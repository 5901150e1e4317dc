// The Python type Veilmark: owns one engine and mints and opens tokens.
#pragma once

#include "python.hpp"

namespace zedozuzev {

// The Veilmark type, created on first demand. Borrowed reference for the life
// of the process; null with an exception set on failure.
[[nodiscard]] PyTypeObject* veilmark_type();

}  // namespace zedozuzev
