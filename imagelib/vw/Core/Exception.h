// Errors of the image library.
//
// Every library error derives from vw::Exception, itself a std::runtime_error,
// so code that records "a runtime error with its message" keeps the text.
// vw::Aborted, the user-abort exception, deliberately does NOT derive from
// std::runtime_error: handlers of data errors must never swallow a cancel.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace vw {

class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& what = std::string()) : std::runtime_error(what) {}
  // The name of the concrete class, for logs and the exception store.
  virtual const char* name() const noexcept { return "Exception"; }
};

#define VW_DEFINE_EXCEPTION(Name, Base)                                              \
  class Name : public Base {                                                        \
  public:                                                                           \
    explicit Name(const std::string& what = std::string()) : Base(what) {}          \
    const char* name() const noexcept override { return #Name; }                    \
  }

VW_DEFINE_EXCEPTION(ArgumentErr, Exception);   // a bad argument to a function
VW_DEFINE_EXCEPTION(LogicErr, Exception);      // a broken internal invariant
VW_DEFINE_EXCEPTION(NullPtrErr, Exception);    // a null pointer or empty handle used
VW_DEFINE_EXCEPTION(IOErr, Exception);         // a file could not be read or written
VW_DEFINE_EXCEPTION(NoImplErr, Exception);     // a format or feature not supported
VW_DEFINE_EXCEPTION(MathErr, Exception);       // a singular matrix, a failed solve

// The user-abort exception: thrown from a progress report after a cancel.
// Its text is empty for a plain cancel.
class Aborted : public std::exception {
public:
  explicit Aborted(std::string what = std::string()) : m_what(std::move(what)) {}
  const char* what() const noexcept override { return m_what.c_str(); }

private:
  std::string m_what;
};

// Builds a message in place: vw_throw(vw::IOErr, "Failed to open " << path);
#define vw_throw(ExceptionType, message_stream)                                      \
  do {                                                                              \
    std::ostringstream vw_throw_text_;                                              \
    vw_throw_text_ << message_stream;                                               \
    throw ExceptionType(vw_throw_text_.str());                                      \
  } while (0)

}  // namespace vw
