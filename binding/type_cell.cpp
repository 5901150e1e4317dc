#include "type_cell.hpp"

#include <array>
#include <string>
#include <vector>

#include "call_protocol.hpp"

namespace zedozuzev {
namespace {

// Raises RuntimeError `message`, with the pending exception as its __cause__.
void raise_from_pending(const std::string& message) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyObject* raised = PyErr_GetRaisedException();
    if (cause != nullptr) {
        PyException_SetCause(raised, cause);
    }
    PyErr_SetRaisedException(raised);
}

}  // namespace

PyTypeObject* TypeCell::create_type() {
    std::vector<PyType_Slot> slots;
    slots.reserve(description_.slots.size() + 5);
    if (description_.doc != nullptr && description_.doc[0] != '\0') {
        slots.push_back({Py_tp_doc, const_cast<char*>(description_.doc)});
    }
    slots.insert(slots.end(), description_.slots.begin(), description_.slots.end());
    if (description_.methods != nullptr) {
        slots.push_back({Py_tp_methods, description_.methods});
    }
    slots.push_back({Py_tp_base, &PyBaseObject_Type});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(description_.dealloc)});
    slots.push_back({0, nullptr});

    const std::string name = std::string("builtins.") + description_.name;
    PyType_Spec spec{
        name.c_str(),
        description_.basic_size,
        0,
        // The flags are unsigned long, the field unsigned int; both flags fit.
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT |
                                  (description_.instantiable ? 0UL : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
        slots.data(),
    };
    PyObject* created = PyType_FromSpec(&spec);
    if (created == nullptr) {
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(created);
    PyTypeObject* stored = nullptr;
    if (!type_.compare_exchange_strong(stored, type, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return stored;
    }
    return type;
}

bool TypeCell::set_attributes(PyTypeObject* type) {
    const auto attributes = description_.attributes;
    std::vector<PyObject*> values;
    values.reserve(attributes.size());
    auto release_values = [&values] {
        for (PyObject* value : values) {
            Py_DECREF(value);
        }
    };
    for (const ClassAttribute& attribute : attributes) {
        PyObject* value = attribute.produce();
        if (value == nullptr) {
            release_values();
            raise_from_pending(std::string("An error occurred while initializing class ") +
                               description_.name);
            return false;
        }
        values.push_back(value);
    }
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), attributes[i].name,
                                   values[i]) < 0) {
            release_values();
            raise_from_pending(std::string("An error occurred while initializing `") +
                               description_.name + ".__dict__`");
            return false;
        }
    }
    release_values();
    return true;
}

PyTypeObject* TypeCell::get() {
    PyTypeObject* type = type_.load(std::memory_order_acquire);
    if (type == nullptr) {
        type = create_type();
        if (type == nullptr) {
            return nullptr;
        }
    }
    if (attributes_set_.load(std::memory_order_acquire)) {
        return type;
    }
    const unsigned long self = PyThread_get_thread_ident();
    if (attribute_owner_.load(std::memory_order_acquire) == self) {
        return type;
    }
    // PyMutex_Lock detaches from the interpreter while it waits, so a waiting
    // thread never holds up a stop-the-world pause.
    PyMutex_Lock(&attribute_mutex_);
    bool ok = true;
    if (!attributes_set_.load(std::memory_order_acquire)) {
        attribute_owner_.store(self, std::memory_order_release);
        ok = set_attributes(type);
        attribute_owner_.store(0, std::memory_order_release);
        if (ok) {
            attributes_set_.store(true, std::memory_order_release);
        }
    }
    PyMutex_Unlock(&attribute_mutex_);
    return ok ? type : nullptr;
}

}  // namespace zedozuzev
