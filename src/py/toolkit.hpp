// The Python exposure toolkit: classes built directly on the CPython type API
// so that every convention of the zorv surface holds exactly. nanobind
// supplies the object handles. This header gathers its parts:
//  - boundary.hpp: C++ failures becoming Python errors, the interpreter lock;
//  - record.hpp: C++ values inside Python objects;
//  - convert.hpp: conversions that name what they convert;
//  - call.hpp: text signatures, argument matching and argument errors;
//  - class.hpp: classes, methods, properties;
//  - enum.hpp: plain enumerations.
#pragma once

#include "py/boundary.hpp"
#include "py/call.hpp"
#include "py/class.hpp"
#include "py/convert.hpp"
#include "py/enum.hpp"
#include "py/record.hpp"
