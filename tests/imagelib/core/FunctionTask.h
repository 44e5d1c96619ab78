// A work-queue task running a function, for the tests of tasks and queues.
#pragma once

#include <vw/Core/Thread.h>

#include <functional>

namespace vw_test {

class FunctionTask : public vw::Task {
public:
  explicit FunctionTask(std::function<void()> body) : m_body(std::move(body)) {}
  void operator()() override { m_body(); }

private:
  std::function<void()> m_body;
};

}  // namespace vw_test
