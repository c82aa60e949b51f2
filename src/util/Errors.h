#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace qeva {

// Base of the program's own errors. A worker's "FATAL: " line names the
// error's class, so every class says its name.
class QevaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // The general error class.
    virtual const char* ClassName() const { return "Exception"; }
};

// A text that should have been a number.
class EConvertError : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EConvertError"; }
};

// A sum or product outside the range of its integer type.
class EIntOverflow : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EIntOverflow"; }
};

// A document that is not well-formed XML.
class EXmlError : public QevaError {
  public:
    using QevaError::QevaError;
    const char* ClassName() const override { return "EXmlError"; }
};

// The class name to log for any caught error; foreign errors count as the
// general class.
inline const char* ErrorClassName(const std::exception& Error) {
    if (const auto* own = dynamic_cast<const QevaError*>(&Error)) {
        return own->ClassName();
    }
    return "Exception";
}

}  // namespace qeva
