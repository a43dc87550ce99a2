// Writing a stored Sketch document of 10,000 objects: WriteFileToGit against
// git add and git write-tree of the same folder, and SketchFileWriter against
// zip -r -6 of the same parts, in one run. Each side runs in a child process,
// so that its time and peak memory are its own.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "base/json/value.h"
#include "bench/internal/shell.h"
#include "bench/internal/timing.h"
#include "store/g2g/g2g.h"
#include "zub/file/sketch/file.h"
#include "zub/file/sketch/sketch_file_writer.h"
#include "zub/file/sketch/tree_writer.h"

namespace {

namespace stdfs = std::filesystem;
namespace json = base::json;
namespace sketch = zub::file::sketch;

// Counts layers alone: with kPerPage at 100 the document also gets 10000 / 100 = 100 page objects,
// 10,100 in all.
constexpr int kObjects = 10000;
constexpr int kPerPage = 100;

// Returns 1, so main can report an error and end with that exit code in one statement.
int Fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// A layer of the size real ones have: a frame, a style and a few members.
json::Map Layer(const std::string& id, int i) {
  // The id and name differ for each i, so no two layers serialize to the same bytes and git can't
  // store them as one blob. The frame walks a grid 997 wide: i = 1000 gives x = 3, y = 1. Red goes
  // from 0 to 254/255 and starts again every 255 layers.
  return json::Map{
      {"_class", "rectangle"},
      {"do_objectID", id},
      {"name", fmt::format("Rectangle {}", i)},
      {"frame", json::Map{{"_class", "rect"}, {"x", i % 997}, {"y", i / 997}, {"width", 120.5}, {"height", 48}}},
      {"style", json::Map{{"_class", "style"},
                          {"fills", json::List{json::Map{{"_class", "fill"},
                                                         {"isEnabled", true},
                                                         {"color", json::Map{{"_class", "color"},
                                                                             {"alpha", 1},
                                                                             {"red", (i % 255) / 255.0},
                                                                             {"green", 0.5},
                                                                             {"blue", 0.25}}}}}},
                          {"borders", json::List()}}},
      {"isVisible", true},
      {"resizingConstraint", 63},
      {"points", json::List{json::Map{{"_class", "curvePoint"}, {"point", "{0, 0}"}},
                            json::Map{{"_class", "curvePoint"}, {"point", "{1, 1}"}}}}};
}

// kObjects top-level layers on pages of kPerPage each.
std::shared_ptr<sketch::File> Document() {
  auto file = sketch::NewFile();
  file->Info.ID = "0b0c0d0e-0000-4000-8000-000000000001";
  file->Info.Name = "bench";
  file->Info.AppVersion = "70";
  file->Info.AppFileVersion = 116;
  sketch::ObjectPtr page;
  for (int i = 0; i < kObjects; ++i) {
    // True at i = 0, 100, 200 and so on. As the first pass always enters, page is set and PageRefs
    // has an entry before the code below uses them.
    if (i % kPerPage == 0) {
      // Padded to the 12 digits of a UUID's last group. The 9a prefix keeps pages apart from
      // layers, which start with 1a: i = 100 numbers both a page and a layer.
      const std::string page_id = fmt::format("9a000000-0000-4000-8000-{:012d}", i);
      page = sketch::NewObjectWithType(json::Map{{"_class", "page"}, {"do_objectID", page_id}, {"name", "Page"}},
                                       sketch::kUnknownType);
      // The page goes into the maps while it has no children yet. The ids added to ChildIDs later
      // still show there, since the maps hold pointers to the same object.
      file->Data[page_id] = page;
      file->Pages[page_id] = page;
      file->Objects[page_id] = page;
      file->Manifest.PageRefs.push_back({page_id, {}});
    }
    const std::string id = fmt::format("1a000000-0000-4000-8000-{:012d}", i);
    sketch::ObjectPtr layer = sketch::NewObjectWithType(Layer(id, i), sketch::kUnknownType);
    file->Data[id] = layer;
    file->Objects[id] = layer;
    file->Layers[id] = layer;
    page->ChildIDs.push_back(id);
    // The manifest repeats the page's child list, so both must get the same layers in the same
    // order.
    file->Manifest.PageRefs.back().Items.push_back({id});
  }
  return file;
}

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's folder.
  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("stored_sketch_write_bench_{}", getpid());
  stdfs::create_directories(base);
  // Must come before the first git command: child processes inherit HOME, and git would otherwise
  // read the user's own .gitconfig, whose settings can change what gets stored.
  setenv("HOME", (base / "home").c_str(), 1);
  auto file = Document();

  // The same folder on disk for git, and our tree id to compare with git's.
  const stdfs::path folder = base / "folder";
  sketch::FolderWriter to_disk(folder);
  sketch::VarnelFileWriter disk_writer;
  disk_writer.File = file;
  if (base::Error err = disk_writer.WriteFile(to_disk)) return Fail(err.Message());
  // Takes a new repository on each call, so that no run finds objects already stored by an earlier
  // one. Used once for the check of the tree id and then for the timed runs.
  const auto tree_in_new_repo = [&](const stdfs::path& dir) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto repo, store::g2g::InitBareRepository(dir.string()));
    return sketch::WriteFileToGit(store::g2g::GitRepo(*repo), file);
  };
  const auto ours_tree = tree_in_new_repo(base / "check.git");
  if (!ours_tree) return Fail(ours_tree.error().Message());
  // git init, add and write-tree of the folder into a new repository.
  const auto git_write_tree = [&](const stdfs::path& dir) {
    // A bare repository has no files of its own; --work-tree gives it the folder to stage from.
    const std::string git = fmt::format("git --git-dir='{}' --work-tree='{}'", dir.string(), folder.string());
    // Only write-tree prints on success, so the output of the whole chain is the tree id.
    return fmt::format("git init -q --bare '{}' && {} add -A . && {} write-tree", dir.string(), git, git);
  };
  const std::string git_tree = bench::Run(git_write_tree(base / "ref.git"));
  // Run keeps the line end, so only the 40 hex digits are compared. Equal ids mean equal names and
  // contents throughout the tree, which makes the two timings comparable. A failed git command
  // gives no id and ends here too.
  if (git_tree.substr(0, 40) != *ours_tree) return Fail("tree ids differ: " + *ours_tree + " and " + git_tree);
  size_t files = 0;
  // Adds 1 for a regular file and 0 for a folder.
  for (const auto& e : stdfs::recursive_directory_iterator(folder)) files += e.is_regular_file();

  // Numbers the repositories of the timed runs. The ours- and git- prefixes keep the two sides
  // apart even if both count from 1.
  int run = 0;
  const bench::ChildRun ours = bench::MeasureTimedChild([&](double& seconds) {
    bool ok = true;
    // After one failure ok stays false and the remaining runs are skipped; the child then returns
    // 1, and its short time is never printed. Creating the repository is inside the timing here,
    // as git init is on the other side.
    seconds = bench::BestSeconds(3, [&] { ok = ok && tree_in_new_repo(base / fmt::format("ours-{}.git", ++run)); });
    return ok ? 0 : 1;
  });
  const bench::ChildRun git = bench::MeasureTimedChild([&](double& seconds) {
    int status = 0;
    seconds = bench::BestSeconds(3, [&] {
      // Collects the status of all runs, so one failure isn't hidden by a later success. The
      // redirection applies to write-tree, the last command of the chain.
      status |= system((git_write_tree(base / fmt::format("git-{}.git", ++run)) + " > /dev/null").c_str());
    });
    return status == 0 ? 0 : 1;
  });

  // The .sketch: our writer, and zip of the entries it wrote.
  const stdfs::path archive = base / "doc.sketch";
  sketch::SketchFileWriter check{archive.string(), file};
  if (base::Error err = check.WriteFile()) return Fail(err.Message());
  // Unpacking our own archive gives zip exactly the entries that we wrote, under the same names.
  bench::Run(fmt::format("mkdir -p '{0}/parts' && cd '{0}/parts' && unzip -q '{1}'", base.string(), archive.string()));
  const bench::ChildRun ours_zip = bench::MeasureTimedChild([&](double& seconds) {
    bool ok = true;
    seconds = bench::BestSeconds(3, [&] {
      // Writes to another file than doc.sketch, whose size is printed at the end. WriteFile
      // returns an error that is true on failure, hence the negation.
      sketch::SketchFileWriter writer{(base / "ours.sketch").string(), file};
      ok = ok && !writer.WriteFile();
    });
    return ok ? 0 : 1;
  });
  const bench::ChildRun zip = bench::MeasureTimedChild([&](double& seconds) {
    int status = 0;
    seconds = bench::BestSeconds(3, [&] {
      // zip updates an archive that already exists, so the old one is removed to make each run
      // write everything again. The archive lies outside parts and so doesn't pack itself.
      status |= system(fmt::format("cd '{0}/parts' && rm -f ../ref.zip && zip -q -r -6 -X ../ref.zip .", base.string())
                           .c_str());
    });
    return status == 0 ? 0 : 1;
  });
  // Checked before printing, so that no ratio is made from a failed side.
  if (!ours.ok || !git.ok || !ours_zip.ok || !zip.ok) return Fail("a run failed");
  // A ratio below 1 means that ours is faster. Memory is divided as whole numbers: 2047 KiB prints
  // as 1 MiB.
  printf("WriteFileToGit of a %d-object document (%zu files): ours %.3fs, git add + write-tree %.3fs: %.2fx git's "
         "time; peak memory: ours %ld MiB, git %ld MiB\n",
         kObjects, files, ours.seconds, git.seconds, ours.seconds / git.seconds, ours.peak_kib / 1024,
         git.peak_kib / 1024);
  printf("SketchFileWriter of the same document (%ld KiB): ours %.3fs, zip -r -6 %.3fs: %.2fx zip's time; peak "
         "memory: ours %ld MiB, zip %ld MiB\n",
         static_cast<long>(stdfs::file_size(archive) / 1024), ours_zip.seconds, zip.seconds,
         ours_zip.seconds / zip.seconds, ours_zip.peak_kib / 1024, zip.peak_kib / 1024);
  // Comes last, because the line above still reads the size of the archive.
  stdfs::remove_all(base);
  return 0;
}
