#include "thread_gil.hpp"

#include <Python.h>

namespace tarsio::python {
namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread state a driver thread made for itself, released as the thread
// ends. An interpreter that is finalizing or gone takes it down itself (a
// thread that asks it for the GIL then would be stopped on the spot).
struct KeptThreadState {
    bool kept = false;
    ~KeptThreadState() {
        if (!kept || !Py_IsInitialized() || finalizing()) return;
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(PyGILState_UNLOCKED);  // the last hold: the state goes, and the GIL with it
    }
};

thread_local KeptThreadState kept_state;

}  // namespace

ThreadGil::ThreadGil() {
    if (!kept_state.kept && PyGILState_GetThisThreadState() == nullptr) {
        static_cast<void>(PyGILState_Ensure());  // made here: this hold is the thread's, until it ends
        kept_state.kept = true;
        PyEval_SaveThread();
    }
    state_ = static_cast<int>(PyGILState_Ensure());
}

ThreadGil::~ThreadGil() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

}  // namespace tarsio::python
