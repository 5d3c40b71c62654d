// Conversion of Python arguments to the core's typed values.
//
// Every function takes a borrowed object, writes its result to `out` and
// returns true, or returns false with a Python exception set. The exception
// names the function and the argument ("fit() argument 'k' ..."). Text views
// point into the Python object, which the caller keeps alive for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "design/term_spec.hpp"
#include "python/py_ref.hpp"

namespace zelvo::python {

// A str (or subclass), as UTF-8. TypeError otherwise.
bool convert_text(PyObject* object, const char* function, const char* name, std::string_view& out);

// None or anything float() accepts; None counts as absent. TypeError otherwise.
bool convert_optional_float(PyObject* object, const char* function, const char* name, std::optional<double>& out);
// Anything float() accepts (None is refused). TypeError otherwise.
bool convert_float(PyObject* object, const char* function, const char* name, double& out);

// Objects with __index__, as an unsigned 64-bit value: TypeError for other
// objects (floats included), OverflowError for negative or too large values.
bool convert_unsigned(PyObject* object, const char* function, const char* name, std::uint64_t& out);
bool convert_optional_unsigned(PyObject* object, const char* function, const char* name,
                               std::optional<std::uint64_t>& out);
// The same conversion with the subject of the message given whole
// (e.g. "fit_additive() term 2 k").
bool convert_index(PyObject* object, const char* subject, std::uint64_t& out);

// Any bytes-like object (bytes, bytearray, memoryview, ...). keep_alive holds
// the bytes object that data points into: the one given, or for any other
// object a bytes copy (a bytearray could be resized under a reader).
// TypeError for objects without the buffer protocol.
struct BytesArg {
  PyRef keep_alive;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
bool convert_bytes(PyObject* object, const char* function, const char* name, BytesArg& out);

// The terms list of fit_additive: a list (or subclass) of tuples
// (col, basis[, k]) or ((col_a, col_b), "te"[, (k_a, k_b)]). Malformed
// elements raise ValueError with the element's position; element conversion
// errors raise TypeError / OverflowError. An empty list is left to the core.
bool convert_terms(PyObject* object, std::vector<TermSpec>& out);

}  // namespace zelvo::python
