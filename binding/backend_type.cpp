#include "backend_type.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include "type_cell.hpp"

namespace zedozuzev {
namespace {

struct BackendObject {
    PyObject_HEAD std::uint8_t number;
};

constexpr const char* BACKEND_DOC =
    "Which standard AEAD construction to use. There is no \"auto\" option \u2014\n"
    "a token minted under one backend can't be read by the other, so pick\n"
    "one explicitly and keep it consistent across every process that needs\n"
    "to read the same tokens.";


// A member object for the life of the process, created by exactly one thread.
struct MemberCell {
    std::atomic<PyObject*> object{nullptr};
    PyMutex mutex{};
};

std::array<MemberCell, veilmark::BACKEND_NAMES.size()> member_cells;

std::uint8_t number_of(PyObject* self) noexcept {
    return reinterpret_cast<BackendObject*>(self)->number;
}

PyObject* member(std::uint8_t number) {
    MemberCell& cell = member_cells[number];
    PyObject* object = cell.object.load(std::memory_order_acquire);
    if (object != nullptr) {
        return Py_NewRef(object);
    }
    // Detaches from the interpreter while another thread finishes the creation.
    PyMutex_Lock(&cell.mutex);
    object = cell.object.load(std::memory_order_acquire);
    if (object == nullptr) {
        PyTypeObject* type = backend_type();
        if (type != nullptr) {
            object = type->tp_alloc(type, 0);
            if (object != nullptr) {
                reinterpret_cast<BackendObject*>(object)->number = number;
                cell.object.store(object, std::memory_order_release);
            }
        }
    }
    PyMutex_Unlock(&cell.mutex);
    return object != nullptr ? Py_NewRef(object) : nullptr;
}

// The class attribute of member I, Backend.<BACKEND_NAMES[I].member>.
template <std::size_t I>
PyObject* produce_member() {
    return member(static_cast<std::uint8_t>(veilmark::BACKEND_NAMES[I].backend));
}

PyObject* backend_repr(PyObject* self) {
    return PyUnicode_FromFormat("Backend.%s", veilmark::BACKEND_NAMES[number_of(self)].member);
}

PyObject* backend_int(PyObject* self) {
    return PyLong_FromLong(number_of(self));
}

// == and != against members and integers; every other comparison and operand
// is NotImplemented. Never raises.
PyObject* backend_richcompare(PyObject* self, PyObject* other, int op) {
    if (op < Py_LT || op > Py_GE) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    long other_number = 0;
    if (const auto backend = backend_of(other)) {
        other_number = static_cast<long>(*backend);
    } else {
        other_number = PyLong_AsLong(other);
        if (other_number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    if (op != Py_EQ && op != Py_NE) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal = other_number == static_cast<long>(number_of(self));
    return PyBool_FromLong((op == Py_EQ) == equal);
}

void backend_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const std::array<PyType_Slot, 3> BACKEND_SLOTS{{
    {Py_tp_repr, reinterpret_cast<void*>(&backend_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&backend_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&backend_richcompare)},
}};

// One class attribute per backend, in the order of their numbers.
constexpr auto BACKEND_ATTRIBUTES = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ClassAttribute, sizeof...(I)>{
        {{veilmark::BACKEND_NAMES[I].member, &produce_member<I>}...}};
}(std::make_index_sequence<veilmark::BACKEND_NAMES.size()>());

const TypeDescription BACKEND_DESCRIPTION{
    "Backend",
    BACKEND_DOC,
    static_cast<int>(sizeof(BackendObject)),
    BACKEND_SLOTS,
    nullptr,
    &backend_dealloc,
    false,
    BACKEND_ATTRIBUTES,
};

TypeCell backend_cell{BACKEND_DESCRIPTION};

}  // namespace

PyTypeObject* backend_type() {
    return backend_cell.get();
}

std::optional<veilmark::Backend> backend_of(PyObject* object) noexcept {
    PyTypeObject* type = backend_cell.peek();
    if (type == nullptr || !PyObject_TypeCheck(object, type)) {
        return std::nullopt;
    }
    return static_cast<veilmark::Backend>(number_of(object));
}

}  // namespace zedozuzev
