// The upload library's error type: a runtime error whose message is meant for
// the user. An empty message marks a cancel requested through a progress
// callback (see ProgressCallback::abort_if_requested).
#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace velmora
