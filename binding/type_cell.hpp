// Process-wide heap types, created on first demand from a description.
#pragma once

#include <atomic>
#include <span>

#include "python.hpp"

namespace zedozuzev {

// A class attribute declared by a type: its name and the function that
// produces its value (a new reference, or null with an exception set).
struct ClassAttribute {
    const char* name;
    PyObject* (*produce)();
};

struct TypeDescription {
    const char* name;  // bare name; the spec name is "builtins." + name
    const char* doc;   // tp_doc slot only when non-empty
    int basic_size;
    std::span<const PyType_Slot> slots;  // the type's own slots, in order
    PyMethodDef* methods;                // null: no tp_methods slot
    destructor dealloc;
    bool instantiable;  // false: Py_TPFLAGS_DISALLOW_INSTANTIATION
    std::span<const ClassAttribute> attributes;
};

// One type object for the whole process. Concurrent first demands may each
// build a type; the first one stored wins and the rest are released. Class
// attributes are set exactly once; other threads wait for that (detached from
// the interpreter while they wait), while the thread that is setting them and
// demands the type again gets it at once, in its current state.
class TypeCell {
public:
    explicit constexpr TypeCell(const TypeDescription& description) noexcept : description_(description) {}

    // Borrowed reference, valid for the life of the process; null with an
    // exception set when creation or the class attributes failed.
    [[nodiscard]] PyTypeObject* get();

    // The stored type, or null before its first creation. Never creates.
    [[nodiscard]] PyTypeObject* peek() const noexcept { return type_.load(std::memory_order_acquire); }

private:
    [[nodiscard]] PyTypeObject* create_type();
    [[nodiscard]] bool set_attributes(PyTypeObject* type);

    const TypeDescription& description_;
    std::atomic<PyTypeObject*> type_{nullptr};
    std::atomic<bool> attributes_set_{false};
    std::atomic<unsigned long> attribute_owner_{0};
    PyMutex attribute_mutex_{};
};

}  // namespace zedozuzev
