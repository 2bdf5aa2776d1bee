// The four module descriptor classes: name, dependencies, priority and
// critical flag, with strictly typed properties.
#include "app/descriptors.hpp"

#include "py/classes.hpp"
#include "py/toolkit.hpp"

namespace zorv::py {
namespace {

// Builds the Python class for one of the four descriptor types, so all four get the same
// constructor and properties. T must hold a `desc` member with name, dependencies, priority and
// is_critical, and must be constructible from a name string alone.
template <class T>
PyTypeObject* make_descriptor(const char* name, const char* doc) {
    Class<T> cls(name, doc);
    // The constructor takes only the name. Dependencies, priority and the critical flag keep
    // whatever T(name) gives them until a property is set.
    cls.template init<[](std::string n) { return T(std::move(n)); }>("(name)");
    cls.template prop<[](const T& t) { return t.desc.name; },
                      [](T& t, const std::string& v) { t.desc.name = v; }>("name", "The module's name.");
    // The getter returns the vector by value, so appending to the list it gives changes nothing.
    // To change the order, assign a whole new list.
    cls.template prop<[](const T& t) { return t.desc.dependencies; },
                      [](T& t, const std::vector<std::string>& v) { t.desc.dependencies = v; }>(
        "dependencies", "Names of the modules that must come before this one, in order (a new list on each read).");
    // Read and written through int32_t, so the conversion into that type decides what happens to
    // an int outside the signed 32-bit range.
    cls.template prop<[](const T& t) { return t.desc.priority; },
                      [](T& t, const int32_t& v) { t.desc.priority = v; }>(
        "priority", "Priority, a signed 32-bit integer (default 0).");
    cls.template prop<[](const T& t) { return t.desc.is_critical; },
                      [](T& t, const bool& v) { t.desc.is_critical = v; }>(
        "is_critical", "Whether a failure of this module ends the run (default True).");
    // Finishes the type object; each ZORV_PY_CLASS below returns this pointer.
    return cls.make();
}

}  // namespace

// The four classes differ only in their Python names and docstrings. Which builder methods accept
// each one is set by the parameter types in runtime.cpp.
ZORV_PY_CLASS(type_ZORVPythonModule, {
    return make_descriptor<PythonModule>(
        "ZORVPythonModule",
        "A module description: name, dependencies, priority and critical flag. A plain record that no "
        "builder method takes.");
})

ZORV_PY_CLASS(type_ZORVPythonModuleAdapter, {
    return make_descriptor<PythonModuleAdapter>(
        "ZORVPythonModuleAdapter",
        "An asynchronous module description, taken by the builder's with_zov_module, with_zov_modules and "
        "with_python_module. Its lifecycle operations complete at once with success.");
})

ZORV_PY_CLASS(type_ZORVPythonServiceModule, {
    return make_descriptor<PythonServiceModule>(
        "ZORVPythonServiceModule",
        "A synchronous module description, taken by the builder's with_module and with_modules. Its "
        "lifecycle operations succeed at once.");
})

ZORV_PY_CLASS(type_ZORVPythonAsyncServiceModule, {
    return make_descriptor<PythonAsyncServiceModule>(
        "ZORVPythonAsyncServiceModule",
        "An asynchronous module description, taken by the builder's with_async_module and "
        "with_async_modules. Its lifecycle operations complete at once with success.");
})

}  // namespace zorv::py
