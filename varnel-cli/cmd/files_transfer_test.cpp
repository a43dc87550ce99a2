// files import, export, upgrade, create, rename, remove, replace, restore
// and validate run in process.
#include <gtest/gtest.h>

#include "varnel-cli/cmd/internal/files_roads_test.h"

namespace cli::cmd::filestest {
namespace {

TEST_F(FilesRoadsTest, ImportBringsCorpusFilesInOneCommit) { ImportScenario(); }

TEST_F(FilesRoadsTest, ExportWritesTheStoredDocument) { ExportScenario(); }

TEST_F(FilesRoadsTest, UpgradeReportsEachFileThenTheCommit) { UpgradeScenario(); }

TEST_F(FilesRoadsTest, ChangesMakeOneCommitEach) { ChangesScenario(); }

}  // namespace
}  // namespace cli::cmd::filestest
