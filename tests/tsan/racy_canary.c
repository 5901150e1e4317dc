/* A deliberate data race: race() starts two threads that both write the plain
 * global `counter` and joins them only afterwards, so nothing orders the two
 * writes whatever the timing. The ThreadSanitizer run first checks that this
 * is reported, so that a clean run of the real tests means something. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

static long counter;

static void* write_counter(void* arg) {
    (void)arg;
    counter++;
    return NULL;
}

static PyObject* race(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    pthread_t first, second;
    if (pthread_create(&first, NULL, write_counter, NULL) != 0) {
        return PyErr_NoMemory();
    }
    if (pthread_create(&second, NULL, write_counter, NULL) != 0) {
        pthread_join(first, NULL);
        return PyErr_NoMemory();
    }
    pthread_join(first, NULL);
    pthread_join(second, NULL);
    return PyLong_FromLong(counter);
}

static PyMethodDef methods[] = {
    {"race", race, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "racy_canary", NULL, 0, methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_racy_canary(void) {
    return PyModuleDef_Init(&definition);
}
