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
    PyThreadState* state = nullptr;
    bool held = false;  // the GIL, taken through `state` by a ThreadGil
    ~KeptThreadState() {
        if (state == nullptr || !Py_IsInitialized() || finalizing()) return;
        PyEval_RestoreThread(state);
        PyGILState_Release(PyGILState_UNLOCKED);  // the last hold: the state goes, and the GIL with it
    }
};

thread_local KeptThreadState kept_state;

}  // namespace

ThreadGil::ThreadGil() {
    KeptThreadState& kept = kept_state;
    if (kept.state == nullptr && PyGILState_GetThisThreadState() == nullptr) {
        static_cast<void>(PyGILState_Ensure());  // made here: this hold is the thread's, until it ends
        kept.state = PyThreadState_Get();
        PyEval_SaveThread();
    }
    if (kept.state != nullptr && !kept.held) {
        PyEval_RestoreThread(kept.state);  // the thread's own state, taken straight: no lookup, no count
        kept.held = true;
        through_kept_state_ = true;
        return;
    }
    state_ = static_cast<int>(PyGILState_Ensure());
}

ThreadGil::~ThreadGil() {
    if (!through_kept_state_) {
        PyGILState_Release(static_cast<PyGILState_STATE>(state_));
        return;
    }
    kept_state.held = false;
    PyEval_SaveThread();
}

}  // namespace tarsio::python
