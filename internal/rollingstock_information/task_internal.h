// The assembly step of the rolling-stock-information task, reached by its tests and benchmark:
// the message as the store holds it now, without building or sending it. The service reaches it
// only through a run of the task.
#pragma once

#include "internal/rollingstock_information/task.h"

namespace plo::rollingstock_information::detail {

struct TaskInternals {
  static rsi::RollingStockInformation RetrieveData(const Task& task) { return task.RetrieveData(); }
};

}  // namespace plo::rollingstock_information::detail
