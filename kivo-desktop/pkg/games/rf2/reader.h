// The reader task: waits for each telemetry update of the plug-in, reads
// the scoring current with it and hands both to the consumers in order, on
// this task. Start and Stop come from the poll task; the reader must be open
// while the task runs.
#pragma once

#include <memory>
#include <vector>

#include "pkg/base/logger.h"
#include "pkg/base/task.h"
#include "pkg/games/rf2/snapshot.h"
#include "pkg/rf2sdk/rf2sdk.h"

namespace kivo::rf2 {

class Reader {
 public:
  Reader(rf2sdk::Rf2Sdk& sdk, std::shared_ptr<base::Logger> logger, std::vector<Consumer*> consumers);
  ~Reader();

  // Nothing when the task runs.
  void Start();
  // Returns once the task has ended: at most one 250 ms wait plus the
  // consumers' current work.
  void Stop();

 private:
  void Run(const Context& ctx);

  rf2sdk::Rf2Sdk& sdk_;
  std::shared_ptr<base::Logger> logger_;
  std::vector<Consumer*> consumers_;
  base::Task task_;
};

}  // namespace kivo::rf2
