// Shared pieces of the device classes.
#pragma once

#include <map>
#include <string>

#include "device/device.hpp"
#include "py/toolkit.hpp"

namespace zorv::py::device {

using namespace zorv::device;

// A new dict from str to str.
inline Made<std::map<std::string, std::string>> dict_of(const std::map<std::string, std::string>& m) {
    nb::object d = nb::steal(PyDict_New());
    if (!d) raise_already_set();
    for (const auto& [k, v] : m) {
        nb::object key = nb::steal(Conv<std::string>::to(k));
        nb::object val = nb::steal(Conv<std::string>::to(v));
        if (PyDict_SetItem(d.ptr(), key.ptr(), val.ptr()) < 0) raise_already_set();
    }
    return {d.release().ptr()};
}

// Enumerations handed out by readers: the class's own variant objects.
template <class E>
Made<E> fresh(E v) { return {wrap<E>(v)}; }

// The second configuration class carries the same settings under its own name.
struct DeviceConfig : ControlConfig {};

// Nothing creates the module; the class only shows its settings.
struct ControlModule {
    ControlConfig config;
};

}  // namespace zorv::py::device
