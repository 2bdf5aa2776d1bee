// Calls from Python: parameter names from text signatures, matching a call's
// arguments to them, argument errors in CPython's words, and the entry points
// of methods and constructors.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/record.hpp"

namespace zorv::py {

// The argument list of a function pointer or captureless lambda.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
};

// How many Python parameters F takes after `Skip` leading C++ ones.
template <auto F, size_t Skip>
inline constexpr size_t arity_of = std::tuple_size_v<typename Signature<decltype(F)>::args> - Skip;

// Calls `f` with each parameter name of a text signature such as
// "($self, key, ttl=None)", leaving out "$self", "/" and "*".
template <class F>
constexpr void each_parameter(std::string_view sig, F&& f) {
    if (sig.size() < 2 || sig.front() != '(' || sig.back() != ')') return;
    sig = sig.substr(1, sig.size() - 2);
    while (!sig.empty()) {
        size_t comma = sig.find(',');
        std::string_view part = sig.substr(0, comma);
        sig = comma == std::string_view::npos ? std::string_view{} : sig.substr(comma + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        part = part.substr(0, part.find('='));
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty() || part == "/" || part == "*" || part.front() == '$') continue;
        f(part);
    }
}

constexpr size_t count_parameters(std::string_view text_signature) {
    size_t n = 0;
    each_parameter(text_signature, [&](std::string_view) { ++n; });
    return n;
}

// Parameter names from a text signature such as "($self, key, ttl=None)".
std::vector<std::string> parameter_names(std::string_view text_signature);

// Reached only while compiling a text signature whose parameter count differs
// from the function's: the compiler names this function in its error.
inline void text_signature_names_a_different_number_of_parameters_than_the_function_takes() {}

// The text signature of a function taking `Arity` Python parameters. Written
// as a literal it is checked while compiling; any other text is checked when
// its class is made (import then fails, naming the function).
template <size_t Arity>
class TextSignature {
public:
    template <size_t N>
    consteval TextSignature(const char (&text)[N]) : text_(text, N - 1) {
        if (count_parameters(text_) != Arity)
            text_signature_names_a_different_number_of_parameters_than_the_function_takes();
    }
    template <class S>
        requires(!std::is_array_v<S> && std::is_convertible_v<const S&, std::string_view>)
    TextSignature(const S& text) : text_(text) {}

    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// One function's parameters as its calls need them; made when its class is
// made and kept for the process.
struct Params {
    const char* func;          // "get" or "ZORVError_Io" (for messages)
    size_t count;
    const char* const* names;  // parameter names
    PyObject* const* keys;     // the same, as interned str
};

// Parses `text_signature`, refusing it (RuntimeError naming `owner.func`)
// when it does not name exactly `arity` parameters.
const Params* make_params(std::string_view owner, std::string_view func, std::string_view text_signature,
                          size_t arity);

[[noreturn, gnu::cold]] void too_many_arguments(const Params& p, size_t given);
[[noreturn, gnu::cold]] void missing_argument(const Params& p, size_t i);
// Places keyword arguments into `slots` (one per parameter).
void place_keywords(const Params& p, PyObject** slots, PyObject* const* values, PyObject* kwnames);
void place_keywords(const Params& p, PyObject** slots, PyObject* kwargs);

// Matches one vectorcall's arguments to the parameters: `slots` holds a
// borrowed reference per parameter, nullptr when not given.
template <size_t N>
inline void match_call(const Params& p, std::array<PyObject*, N>& slots, PyObject* const* args, size_t nargs,
                       PyObject* kwnames, size_t required) {
    if (nargs > N) [[unlikely]] too_many_arguments(p, nargs);
    // A fixed number of steps: GCC turns a loop over nargs into string
    // instructions whose start-up costs more than the few words they move.
    for (size_t i = 0; i < N; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) [[unlikely]] place_keywords(p, slots.data(), args + nargs, kwnames);
    for (size_t i = 0; i < required; ++i)
        if (!slots[i]) [[unlikely]] missing_argument(p, i);
}

// The same for a call with an argument tuple and keyword dict (constructors).
template <size_t N>
inline void match_call(const Params& p, std::array<PyObject*, N>& slots, PyObject* args, PyObject* kwargs,
                       size_t required) {
    auto nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
    if (nargs > N) [[unlikely]] too_many_arguments(p, nargs);
    for (size_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) place_keywords(p, slots.data(), kwargs);
    for (size_t i = 0; i < required; ++i)
        if (!slots[i]) [[unlikely]] missing_argument(p, i);
}

// Positional and keyword arguments of one call, matched to parameter names.
// Throws TypeError with CPython's wording on a mismatch. (For callers with
// names known only at run time; methods use match_call.)
struct CallArgs {
    std::vector<PyObject*> slots;  // borrowed, nullptr when not given
};
CallArgs match_arguments(const char* func, const std::vector<std::string>& names,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         size_t required);
CallArgs match_arguments(const char* func, const std::vector<std::string>& names,
                         PyObject* args_tuple, PyObject* kwargs, size_t required);

// A parameter with a default that, when given, must be a T: unlike a
// std::optional parameter, None is refused like any other wrong kind.
template <class T>
struct Defaulted : std::optional<T> {
    using std::optional<T>::optional;
    Defaulted(std::optional<T> o) : std::optional<T>(std::move(o)) {}
};

template <class T>
struct Conv<Defaulted<T>> {
    static Defaulted<T> from(PyObject* o, const What& what) { return Defaulted<T>(Conv<T>::from(o, what)); }
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_optional<Defaulted<T>> = true;

// How many leading parameters must be given (the trailing optionals may not).
template <class Tuple, size_t... I>
constexpr size_t required_count(std::index_sequence<I...>) {
    size_t req = 0;
    ((is_optional<bare<std::tuple_element_t<I, Tuple>>> ? 0 : (req = I + 1)), ...);
    return req;
}

template <auto F, size_t Skip>
constexpr size_t required_of() {
    using All = typename Signature<decltype(F)>::args;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return required_count<std::tuple<std::tuple_element_t<I + Skip, All>...>>(
            std::index_sequence_for<std::tuple_element_t<I + Skip, All>...>{});
    }(std::make_index_sequence<std::tuple_size_v<All> - Skip>{});
}

struct CallInfo {
    std::string func;                 // "get" or "ZORVError_Io" (for messages)
    std::vector<std::string> names;   // parameter names
};

// What a registered function's calls read.
template <auto F>
struct Info {
    static inline CallInfo call;
    static inline const Params* params = nullptr;
};

// Records F's parameters from its text signature (checked against its arity).
template <auto F, size_t Skip>
void register_params(std::string_view owner, std::string_view func, std::string_view text_signature) {
    const Params* p = make_params(owner, func, text_signature, arity_of<F, Skip>);
    Info<F>::params = p;
    Info<F>::call = {p->func, std::vector<std::string>(p->names, p->names + p->count)};
}

// One argument, converted; its error text is made only when it fails.
// Inlined for the reason convert_named is.
template <class P>
[[gnu::always_inline]] inline decltype(auto) take_arg(PyObject* o, const Params& p, size_t i) {
    using T = bare<P>;
    if constexpr (is_optional<T>) {
        if (!o) return T{};
        return convert_named<T>(o, What(p.func, p.names[i]));
    } else {
        return convert_named<T>(o, What(p.func, p.names[i]));
    }
}

// Calls F with its converted arguments after the already-supplied `lead`
// ones (the C++ self). A braced list converts left to right, so the first bad
// argument is the one reported.
template <auto F, size_t Skip, class... Lead>
PyObject* invoke_slots(const Params& p, PyObject* const* slots, Lead&&... lead) {
    using All = typename Signature<decltype(F)>::args;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        using Converted = std::tuple<decltype(take_arg<std::tuple_element_t<I + Skip, All>>(slots[I], p, I))...>;
        Converted args{take_arg<std::tuple_element_t<I + Skip, All>>(slots[I], p, I)...};
        return std::apply(
            [&](auto&&... a) {
                return to_python(F, std::forward<Lead>(lead)..., std::forward<decltype(a)>(a)...);
            },
            std::move(args));
    }(std::make_index_sequence<arity_of<F, Skip>>{});
}

// Runs F for one vectorcall.
template <auto F, size_t Skip, class... Lead>
PyObject* call_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Lead&&... lead) {
    const Params& p = *Info<F>::params;
    std::array<PyObject*, arity_of<F, Skip>> slots;  // match_call sets every one
    match_call(p, slots, args, static_cast<size_t>(PyVectorcall_NARGS(nargs)), kwnames, required_of<F, Skip>());
    return invoke_slots<F, Skip>(p, slots.data(), std::forward<Lead>(lead)...);
}

// The same steps with names and slots known only at run time.
template <class P>
decltype(auto) convert_arg(PyObject* o, const CallInfo& info, size_t i) {
    using T = bare<P>;
    if (!o) {
        if constexpr (is_optional<T>) return T{};
        else raise(PyExc_TypeError, info.func + "() missing required argument '" + info.names[i] + "'");
    } else {
        return convert_named<T>(o, What(info.func.c_str(), info.names[i]));
    }
}

template <auto F, size_t Skip>
auto convert_args(const CallInfo& info, const CallArgs& call) {
    using All = typename Signature<decltype(F)>::args;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        using Converted = std::tuple<decltype(convert_arg<std::tuple_element_t<I + Skip, All>>(
            call.slots[I], info, I))...>;
        return Converted{convert_arg<std::tuple_element_t<I + Skip, All>>(call.slots[I], info, I)...};
    }(std::make_index_sequence<std::tuple_size_v<All> - Skip>{});
}

template <auto F, size_t Skip, class... Lead>
PyObject* invoke(const CallInfo& info, const CallArgs& call, Lead&&... lead) {
    return std::apply(
        [&](auto&&... args) {
            return to_python(F, std::forward<Lead>(lead)..., std::forward<decltype(args)>(args)...);
        },
        convert_args<F, Skip>(info, call));
}

// Method: F(T& or const T&, args...).
template <class T, auto F>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] { return call_fast<F, 1>(args, nargs, kwnames, value_of<T>(self)); });
}

// Static method: F(args...).
template <auto F>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] { return call_fast<F, 0>(args, nargs, kwnames); });
}

// Method that also sees its Python self: F(PyObject* self, T&, args...).
template <class T, auto F>
PyObject* raw_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        return call_fast<F, 2>(args, nargs, kwnames, self, value_of<T>(self));
    });
}

// Constructor: F(args...) returns the T to place in the new object.
template <class T, auto F>
PyObject* new_entry(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Params& p = *Info<F>::params;
        std::array<PyObject*, arity_of<F, 0>> slots{};
        match_call(p, slots, args, kwargs, required_of<F, 0>());
        using All = typename Signature<decltype(F)>::args;
        T value = [&]<size_t... I>(std::index_sequence<I...>) {
            using Converted = std::tuple<decltype(take_arg<std::tuple_element_t<I, All>>(slots[I], p, I))...>;
            Converted converted{take_arg<std::tuple_element_t<I, All>>(slots[I], p, I)...};
            return std::apply([](auto&&... a) { return F(std::forward<decltype(a)>(a)...); },
                              std::move(converted));
        }(std::make_index_sequence<arity_of<F, 0>>{});
        PyObject* o = tp->tp_alloc(tp, 0);
        if (!o) raise_already_set();
        new (&value_of<T>(o)) T(std::move(value));
        return o;
    });
}

}  // namespace zorv::py
