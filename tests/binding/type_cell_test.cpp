// A type cell whose class attribute step fails with a C++ exception, in an
// embedded interpreter: the entry point's guard turns it into MemoryError,
// and the cell's lock and owner are released so that the next demand, from
// any thread, finishes the step instead of waiting forever.
#include "type_cell.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "call_protocol.hpp"

namespace zedozuzev {
namespace {

int produce_calls = 0;

// Fails the first time as a std::vector growing inside it would.
PyObject* produce_value() {
    if (++produce_calls == 1) {
        throw std::bad_alloc();
    }
    return PyLong_FromLong(7);
}

void probe_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const std::array<ClassAttribute, 1> PROBE_ATTRIBUTES{{{"VALUE", &produce_value}}};
const TypeDescription PROBE_DESCRIPTION{
    "Probe", "", static_cast<int>(sizeof(PyObject)), {}, nullptr, &probe_dealloc, false, PROBE_ATTRIBUTES,
};
TypeCell probe_cell{PROBE_DESCRIPTION};

TEST(TypeCell, ExceptionWhileSettingAttributesReleasesTheLock) {
    PyObject* first = guarded([] { return reinterpret_cast<PyObject*>(probe_cell.get()); });
    ASSERT_EQ(first, nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();

    std::promise<bool> finished;
    std::future<bool> result = finished.get_future();
    std::thread other([&finished] {
        const PyGILState_STATE state = PyGILState_Ensure();
        PyTypeObject* type = probe_cell.get();
        const bool ok =
            type != nullptr && PyObject_HasAttrString(reinterpret_cast<PyObject*>(type), "VALUE") == 1;
        PyErr_Clear();
        PyGILState_Release(state);
        finished.set_value(ok);
    });
    bool ready = false;
    Py_BEGIN_ALLOW_THREADS ready = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    Py_END_ALLOW_THREADS if (!ready) {
        // The other thread waits on a lock nobody will release; it cannot be joined.
        std::fprintf(stderr, "TypeCell: a second thread still waits for the attribute lock\n");
        std::_Exit(1);
    }
    other.join();
    EXPECT_TRUE(result.get());
    EXPECT_EQ(produce_calls, 2);
}

}  // namespace
}  // namespace zedozuzev
