// Step 6: the main UI's embedded tree and its assets folder.
#include "embed_frontend.h"
#include "main/program.h"

namespace kivo::main {

StepResult OpenUiFiles(Program& p) {
  std::shared_ptr<const base::FileTree> ui = base::NewEmbeddedTree(base::EmbeddedFiles_frontend());
  auto assets = ui->Sub("frontend/dist/assets");
  if (!assets) return std::unexpected(StepFailure{assets.error().message()});
  p.ui = std::move(ui);
  p.assets = std::move(*assets);
  p.logger->Debug("Using production file system");
  p.logger->Debug("Using production file system");
  return {};
}

}  // namespace kivo::main
