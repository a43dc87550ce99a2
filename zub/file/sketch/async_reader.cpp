#include "zub/file/sketch/async_reader.h"

#include <limits>
#include <mutex>
#include <utility>

#include "zub/file/sketch/internal/source.h"
#include "zub/file/sketch/reader.h"

namespace zub::file::sketch {

namespace {
constexpr int kWorkers = 4;
}  // namespace

AsyncLayerReader::AsyncLayerReader(VarnelFileReader& reader, base::Context ctx)
    : reader_(reader), ctx_(std::move(ctx)), buffer_(0), layer_ids_(std::numeric_limits<size_t>::max()) {
  reader_.async_reader_ = this;
  feeder_ = std::jthread([this] { Feed(); });
  workers_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
}

AsyncLayerReader::~AsyncLayerReader() {
  if (!finished_) Finish();
}

void AsyncLayerReader::ReadLayer(std::string_view id) {
  if (id.empty()) return;
  {
    std::shared_lock lock(mu_);
    if (err_ || seen_layer_ids_.contains(id)) return;
  }
  {
    // Testing and marking are two steps: two workers meeting one id at once
    // may both queue it, and its second read then replaces the first's
    // objects with equal ones.
    std::unique_lock lock(mu_);
    seen_layer_ids_.emplace(id);
  }
  wg_.Add(1);
  if (buffer_.Send({}, std::string(id))) wg_.Done();  // closed: no read will end it
}

void AsyncLayerReader::DeferIndexing(const ObjectPtr& object) {
  std::unique_lock lock(mu_);
  objects_.insert_or_assign(object->Meta.ID, object);
}

void AsyncLayerReader::SetErr(base::Error err) {
  std::unique_lock lock(mu_);
  err_ = std::move(err);
}

base::Error AsyncLayerReader::Err() {
  std::shared_lock lock(mu_);
  return err_;
}

void AsyncLayerReader::Wait() { wg_.Wait(); }

void AsyncLayerReader::Finish() {
  finished_ = true;
  // The counter is zero: nothing is on offer or waiting, so closing ends the
  // tasks without dropping an id.
  layer_ids_.Close();
  buffer_.Close();
  feeder_.join();
  for (std::jthread& worker : workers_) worker.join();
  if (!Err()) IndexObjects();
  reader_.async_reader_ = nullptr;
}

void AsyncLayerReader::Feed() {
  while (true) {
    base::Result<std::string> id = buffer_.Receive();
    if (!id) return;
    if (layer_ids_.Send({}, std::move(*id))) return;
  }
}

void AsyncLayerReader::Work() {
  while (true) {
    base::Result<std::string> id = layer_ids_.Receive();
    if (!id) return;
    ReadObject(*id);
  }
}

void AsyncLayerReader::ReadObject(const std::string& id) {
  if (base::Error err = ctx_.Err()) {
    SetErr(std::move(err));
  } else if (auto object = reader_.ReadVarnelObject("data/" + id); !object) {
    // An id that is not stored (a library's master) is no error; the tree
    // says so, a folder on disk does not.
    if (!reader_.source_->IsMissing(object.error())) SetErr(object.error());
  }
  wg_.Done();
}

void AsyncLayerReader::IndexObjects() {
  std::unique_lock lock(mu_);
  for (const auto& [id, object] : objects_) reader_.IndexDataObject(object);
  File& file = *reader_.File;
  for (const std::string& id : seen_layer_ids_) {
    auto found = file.Objects.find(id);
    file.Data.insert_or_assign(id, found == file.Objects.end() ? nullptr : found->second);
  }
}

}  // namespace zub::file::sketch
