// Scalar, text and bytes argument conversion.
#include "python/convert.hpp"

namespace zelvo::python {
namespace {

// Replaces a pending TypeError by one that names the argument.
void rename_type_error(const char* function, const char* name, const char* expected, PyObject* object) {
  // Only a TypeError is rewritten, so a ValueError or OverflowError raised from inside a __float__
  // keeps its own text; %.200s caps the reported type name at 200 bytes.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;  // other exceptions pass through unchanged
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", function, name, expected,
               Py_TYPE(object)->tp_name);
}

}  // namespace

bool convert_text(PyObject* object, const char* function, const char* name, std::string_view& out) {
  // PyUnicode_Check accepts str subclasses too; bytes and other objects are refused here rather
  // than decoded.
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", function, name,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  // The returned buffer is the UTF-8 form cached inside the str object, so the view stays valid
  // only while the caller keeps that object alive; size excludes the terminator, and embedded NUL
  // characters stay in the view.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;  // e.g. a lone surrogate: UnicodeEncodeError
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_float(PyObject* object, const char* function, const char* name, double& out) {
  // PyFloat_AsDouble also accepts ints and objects with __float__ or __index__; -1.0 is a
  // legitimate result too, so only -1.0 together with a pending exception means failure (float
  // "-1" passes as -1.0).
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    rename_type_error(function, name, "a real number", object);
    return false;
  }
  out = value;
  return true;
}

bool convert_optional_float(PyObject* object, const char* function, const char* name, std::optional<double>& out) {
  // A null pointer stands for an optional keyword argument that was not passed, handled the same
  // as an explicit None.
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    rename_type_error(function, name, "a real number or None", object);
    return false;
  }
  out = value;
  return true;
}

bool convert_index(PyObject* object, const char* subject, std::uint64_t& out) {
  // PyNumber_Index refuses floats but accepts bool, an int subclass, so True converts to 1.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.200s", subject, Py_TYPE(object)->tp_name);
    }
    return false;
  }
  // A negative int makes this raise OverflowError; the -1 sentinel equals 2**64 - 1, which is
  // itself a valid value, so the pending-exception check tells the two apart (2**64 - 1 passes, -3
  // fails).
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Only OverflowError is reworded with the subject; any other pending exception is returned as
    // it stands.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError, "%s must be a non-negative integer below 2**64, got %R", subject,
                   index.get());
    }
    return false;
  }
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool convert_unsigned(PyObject* object, const char* function, const char* name, std::uint64_t& out) {
  // The subject text "f() argument 'name'" is built here and held by this reference, so its UTF-8
  // buffer outlives the convert_index call that formats messages with it.
  PyRef subject = PyRef::steal(PyUnicode_FromFormat("%s() argument '%s'", function, name));
  if (!subject) return false;
  const char* subject_text = PyUnicode_AsUTF8(subject.get());
  return subject_text != nullptr && convert_index(object, subject_text, out);
}

bool convert_optional_unsigned(PyObject* object, const char* function, const char* name,
                               std::optional<std::uint64_t>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!convert_unsigned(object, function, name, value)) return false;
  out = value;
  return true;
}

bool convert_bytes(PyObject* object, const char* function, const char* name, BytesArg& out) {
  // Borrowing first covers the exact-bytes case; for any other object this reference is replaced
  // below by the copy.
  out.keep_alive = PyRef::borrow(object);
  if (!PyBytes_Check(object)) {
    // Any other bytes-like object (bytearray, memoryview, a NumPy buffer) is
    // read through a bytes copy; frames are small. str and the iterables that
    // bytes() would also take are not bytes-like.
    if (!PyObject_CheckBuffer(object)) {
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a bytes-like object, not %.200s", function, name,
                   Py_TYPE(object)->tp_name);
      return false;
    }
    // On success keep_alive owns the only reference to the copy, so data stays valid as long as
    // the BytesArg does, whatever later happens to the original buffer.
    out.keep_alive = PyRef::steal(PyBytes_FromObject(object));
    if (!out.keep_alive) return false;
  }
  PyObject* bytes = out.keep_alive.get();
  const char* data = PyBytes_AsString(bytes);
  if (data == nullptr) return false;
  out.data = reinterpret_cast<const std::uint8_t*>(data);
  // Size comes from the same bytes object as data, so the pair never describes two different
  // buffers.
  out.size = static_cast<std::size_t>(PyBytes_Size(bytes));
  return true;
}

}  // namespace zelvo::python
