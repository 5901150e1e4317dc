// The call protocol shared by every Python entry point: bind arguments to
// named parameters, convert them with an argument note on failure, and turn
// engine errors and internal failures into Python exceptions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include "veilmark/error.hpp"
#include "python.hpp"

namespace zedozuzev {

inline constexpr std::size_t MAX_PARAMETERS = 3;

// Parameter description of one callable: all parameters are
// positional-or-keyword; the first `required` ones must be given. Made only
// from an array whose size is checked against BoundArguments at compile time.
struct Signature {
    template <std::size_t N>
        requires(N <= MAX_PARAMETERS)  // BoundArguments has a slot for each
    constexpr Signature(std::string_view name, const std::array<std::string_view, N>& names,
                        std::size_t required_count) noexcept
        : full_name(name), parameters(names), required(required_count) {}

    std::string_view full_name;  // "Veilmark.encrypt()"
    std::span<const std::string_view> parameters;
    std::size_t required;
};

// Borrowed references, one per parameter; null when the parameter is absent.
using BoundArguments = std::array<PyObject*, MAX_PARAMETERS>;

// Binds a vectorcall-style argument vector (METH_FASTCALL | METH_KEYWORDS).
// Returns false with TypeError set on a binding failure.
[[nodiscard]] bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames, BoundArguments& bound);

// Binds a tuple of positional arguments and an optional keyword dictionary (tp_new).
[[nodiscard]] bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs,
                              BoundArguments& bound);

// True when the parameter is absent or None.
[[nodiscard]] inline bool is_absent(PyObject* value) noexcept {
    return value == nullptr || value == Py_None;
}

// Raises TypeError "'<type>' object is not an instance of '<target>'", or
// "'None' is not an instance of '<target>'". Always returns false.
bool raise_cast_error(PyObject* object, std::string_view target);

// Attaches "while processing '<parameter>'" to the raised exception through
// its add_note method; a failing add_note is discarded. Always returns false.
bool add_argument_note(std::string_view parameter);

// Conversions. Each returns false with the exception and argument note set.
[[nodiscard]] bool convert_bytes(PyObject* value, std::string_view parameter,
                                 std::span<const std::uint8_t>& out);
[[nodiscard]] bool convert_text(PyObject* value, std::string_view parameter, std::string_view& out);
[[nodiscard]] bool convert_u64(PyObject* value, std::string_view parameter, std::uint64_t& out);

// The optional form of a conversion: absent or None gives no value.
template <typename T>
[[nodiscard]] bool convert_optional(PyObject* value, std::string_view parameter,
                                    bool (*convert)(PyObject*, std::string_view, T&), std::optional<T>& out) {
    out.reset();
    if (is_absent(value)) {
        return true;
    }
    T converted{};
    if (!convert(value, parameter, converted)) {
        return false;
    }
    out = converted;
    return true;
}

// Raises ValueError whose only argument is the kind's message. Returns null.
PyObject* raise_engine_error(veilmark::VeilmarkError kind);

// Raises the internal-failure exception (a BaseException subclass created
// once per process) with `message`. Returns null.
PyObject* raise_internal_failure(const char* message);

// Thrown by binding code that the engine calls back (the key environment)
// when a Python exception is already set; the entry point raises that one.
class PythonErrorSet final : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "a Python exception is set"; }
};

// Maps the C++ exception being handled onto a Python exception: a
// PythonErrorSet keeps the exception already set, an InternalFailure or any
// other exception becomes the internal failure, std::bad_alloc becomes
// MemoryError. Call only inside a catch block.
void raise_current_exception() noexcept;

// Runs an entry point's body so that no C++ exception crosses into the
// interpreter. `body` returns a new reference, or null with an exception set.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

// As guarded, for entry points that return 0 on success and -1 with an
// exception set on failure (the module's execution step).
template <typename Body>
int guarded_status(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        raise_current_exception();
        return -1;
    }
}

}  // namespace zedozuzev
