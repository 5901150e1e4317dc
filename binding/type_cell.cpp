#include "type_cell.hpp"

#include <array>
#include <string>
#include <vector>

#include "call_protocol.hpp"

namespace zedozuzev {
namespace {

// Raises RuntimeError "<prefix><name><suffix>", with the pending exception
// as its __cause__. Allocates nothing of its own that could throw.
void raise_from_pending(const char* prefix, const char* name, const char* suffix) noexcept {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "%s%s%s", prefix, name, suffix);
    PyObject* raised = PyErr_GetRaisedException();
    if (cause != nullptr) {
        if (raised != nullptr) {
            PyException_SetCause(raised, cause);
        } else {
            Py_DECREF(cause);
        }
    }
    PyErr_SetRaisedException(raised);
}

// Holds the attribute lock for one scope and, once claimed, marks this
// thread as the one setting the attributes; both are released on every
// path out, a C++ exception included, so no later demand waits forever.
class AttributeStep {
public:
    AttributeStep(PyMutex& mutex, std::atomic<unsigned long>& owner) noexcept : mutex_(mutex), owner_(owner) {
        // PyMutex_Lock detaches from the interpreter while it waits, so a
        // waiting thread never holds up a stop-the-world pause.
        PyMutex_Lock(&mutex_);
    }
    AttributeStep(const AttributeStep&) = delete;
    AttributeStep& operator=(const AttributeStep&) = delete;
    ~AttributeStep() {
        if (claimed_) {
            owner_.store(0, std::memory_order_release);
        }
        PyMutex_Unlock(&mutex_);
    }

    void claim(unsigned long self) noexcept {
        owner_.store(self, std::memory_order_release);
        claimed_ = true;
    }

private:
    PyMutex& mutex_;
    std::atomic<unsigned long>& owner_;
    bool claimed_ = false;
};

// New references collected for the attributes, released on every path out.
class AttributeValues {
public:
    explicit AttributeValues(std::size_t count) { values_.reserve(count); }
    AttributeValues(const AttributeValues&) = delete;
    AttributeValues& operator=(const AttributeValues&) = delete;
    ~AttributeValues() {
        for (PyObject* value : values_) {
            Py_DECREF(value);
        }
    }
    // Never reallocates: room for every value was reserved.
    void add(PyObject* value) noexcept { values_.push_back(value); }
    [[nodiscard]] PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }

private:
    std::vector<PyObject*> values_;
};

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
    AttributeValues values(attributes.size());
    for (const ClassAttribute& attribute : attributes) {
        PyObject* value = attribute.produce();
        if (value == nullptr) {
            raise_from_pending("An error occurred while initializing class ", description_.name, "");
            return false;
        }
        values.add(value);
    }
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), attributes[i].name, values[i]) < 0) {
            raise_from_pending("An error occurred while initializing `", description_.name, ".__dict__`");
            return false;
        }
    }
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
    AttributeStep step(attribute_mutex_, attribute_owner_);
    if (attributes_set_.load(std::memory_order_acquire)) {
        return type;
    }
    step.claim(self);
    if (!set_attributes(type)) {
        return nullptr;
    }
    attributes_set_.store(true, std::memory_order_release);
    return type;
}

}  // namespace zedozuzev
