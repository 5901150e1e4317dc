// The extension module zedozuzev: multi-phase initialisation, no module
// state, and the two types added to the module and its __all__.
#include "backend_type.hpp"
#include "call_protocol.hpp"
#include "veilmark/init.hpp"
#include "python.hpp"
#include "veilmark_type.hpp"

namespace zedozuzev {
namespace {

constexpr const char* MODULE_DOC =
    "Python bindings for veilmark 3.0: AES-256-GCM and XChaCha20-Poly1305.\n"
    "\n"
    "Encrypt UTF-8 bytes with Veilmark and an explicit Backend. Version 3.0\n"
    "retains 2.x token compatibility; use expires_at=None for no expiry.";

// Appends `name` to the module's __all__ (created when missing) and binds it.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = nullptr;
    const int found = PyObject_GetOptionalAttrString(module, "__all__", &all);
    if (found < 0) {
        return -1;
    }
    if (found == 0) {
        all = PyList_New(0);
        if (all == nullptr) {
            return -1;
        }
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    if (!PyList_Check(all)) {
        raise_cast_error(all, "list");
        Py_DECREF(all);
        return -1;
    }
    PyObject* text = PyUnicode_FromString(name);
    const int appended = text == nullptr ? -1 : PyList_Append(all, text);
    Py_XDECREF(text);
    Py_DECREF(all);
    if (appended < 0) {
        PyErr_Clear();
        raise_internal_failure("could not append __name__ to __all__");
        return -1;
    }
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) {
        return -1;
    }
    const int set = PyObject_SetAttr(module, key, value);
    Py_DECREF(key);
    return set;
}

// Guarded like every other entry point: a C++ exception (std::bad_alloc
// while a type is being built) ends the step with an exception set.
int module_exec(PyObject* module) noexcept {
    return guarded_status([&]() -> int {
        if (!PyModule_Check(module)) {
            raise_cast_error(module, "module");
            return -1;
        }
        if (!veilmark::init()) {
            raise_internal_failure("the cryptographic library could not be initialised");
            return -1;
        }
        PyTypeObject* veilmark = veilmark_type();
        if (veilmark == nullptr ||
            add_to_module(module, "Veilmark", reinterpret_cast<PyObject*>(veilmark)) < 0) {
            return -1;
        }
        PyTypeObject* backend = backend_type();
        if (backend == nullptr ||
            add_to_module(module, "Backend", reinterpret_cast<PyObject*>(backend)) < 0) {
            return -1;
        }
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The types and the Backend members are process-wide objects owned by
    // the first interpreter; an instance made in a subinterpreter outlives
    // that interpreter's teardown badly, so subinterpreters may not load us.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "zedozuzev", MODULE_DOC, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zedozuzev

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zedozuzev() {
    return PyModuleDef_Init(&zedozuzev::module_definition);
}
