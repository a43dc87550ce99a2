// Reads chosen top-level layers of a stored document with four workers: each
// id is read once, every symbol instance met queues the masters it needs
// (directly and through overrides), and when every queued id has been read
// the objects are indexed into the document in one step. Made by
// VarnelFileReader::ReadPageLayerWithSymbols for one call; while attached,
// the reader hands it objects instead of indexing them.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "zub/file/sketch/file.h"

namespace zub::file::sketch {

class VarnelFileReader;

class AsyncLayerReader {
 public:
  // Starts the feeder and the four workers and returns at once; attaches
  // itself to `reader`, which must outlive it. Reads stop early once `ctx`
  // ends (its error is recorded).
  AsyncLayerReader(VarnelFileReader& reader, base::Context ctx);
  // Finishes when Finish was not called.
  ~AsyncLayerReader();
  AsyncLayerReader(const AsyncLayerReader&) = delete;
  AsyncLayerReader& operator=(const AsyncLayerReader&) = delete;

  // Queues the id once; an empty id, or any id once an error is recorded, is
  // ignored. Waits only until the feeder has taken it, never for a worker.
  void ReadLayer(std::string_view id);
  // Keeps an object for the indexing at the end; a later one with the same
  // id replaces it.
  void DeferIndexing(const ObjectPtr& object);
  // Records an error; a later one replaces an earlier one.
  void SetErr(base::Error err);
  base::Error Err();
  // Returns when every queued id has been read.
  void Wait();
  // After Wait: stops the tasks, indexes what was kept unless an error was
  // recorded (File->Data then gets every queued id, null for one that was not
  // stored) and detaches from the reader.
  void Finish();

 private:
  void Feed();
  void Work();
  void ReadObject(const std::string& id);
  void IndexObjects();

  VarnelFileReader& reader_;
  base::Context ctx_;
  std::shared_mutex mu_;  // guards objects_, seen_layer_ids_, err_
  std::map<std::string, ObjectPtr, std::less<>> objects_;
  std::set<std::string, std::less<>> seen_layer_ids_;
  base::Error err_;
  // Ids from ReadLayer to the feeder, handed over one by one; and from the
  // feeder to the workers, where the ids waiting for a free worker queue up
  // without bound, in the order they came.
  base::Channel<std::string> buffer_;
  base::Channel<std::string> layer_ids_;
  base::WaitGroup wg_;  // queued ids whose read has not ended
  std::jthread feeder_;
  std::vector<std::jthread> workers_;
  bool finished_ = false;
};

}  // namespace zub::file::sketch
