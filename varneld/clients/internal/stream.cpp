/*
 * Supplies the steps beneath the streaming templates: progress and entity records become callback
 * arguments, a final record is cut out of raw bytes, and a call is tied to its caller's context.
 * Bind has to run before the call starts, since it sets the deadline. FinalRecordBytes looks at an
 * element of a byte stream first, and an empty result sends that element to full parsing.
 */
#include "varneld/clients/internal/stream.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varneld/proto/convert.h"

namespace varneld::clients::internal {

void reportFetchProgress(const varneld::FetchProgress& progress, const OnProgressFunc& on_progress) {
  if (!on_progress) return;
  desktopapi::apiutil::EntityBeingFetched entity;
  // A number the schema has no name for yields an empty name, and its digits are reported instead.
  const std::string& type = varneld::EntityType_Name(progress.current_item_type());
  entity.Type = type.empty() ? std::to_string(progress.current_item_type()) : type;
  entity.Number = progress.current_item_number();
  entity.PercentComplete = progress.current_item_percent_complete();
  entity.Source = progress.current_item_source();
  entity.BytesReceived = progress.current_item_bytes_received();
  entity.Rate = progress.current_item_rate();
  entity.Downloading = progress.current_item_downloading();
  on_progress(entity, progress.total_items());
}

void reportFetchedEntity(const varneld::FetchedEntities& entities, const OnEntityFunc& on_entity) {
  if (!on_entity) return;
  // Both lists are present, also when empty.
  std::vector<zub::json::jsonv1::Project> projects;
  projects.reserve(entities.projects_size());
  for (const varneld::Project& p : entities.projects()) {
    projects.push_back({.ID = p.id(),
                        .CurrentBranch = p.current_branch_id(),
                        .HasChanges = p.has_changes(),
                        .IsUnsynced = p.is_unsynced()});
  }
  std::vector<zub::json::jsonv1::Branch> branches;
  branches.reserve(entities.branches_size());
  for (const varneld::Branch& b : entities.branches()) branches.push_back(varneld::proto::NewJSONBranch(b));
  on_entity(projects, branches);
}

std::optional<grpc::ByteBuffer> FinalRecordBytes(grpc::ByteBuffer& element, int final_field) {
  using google::protobuf::internal::WireFormatLite;
  size_t start = 0;
  uint32_t length = 0;
  {
    grpc::ProtoBufferReader reader(&element);
    google::protobuf::io::CodedInputStream in(&reader);
    if (in.ReadTag() != WireFormatLite::MakeTag(final_field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) return {};
    if (!in.ReadVarint32(&length)) return {};
    start = static_cast<size_t>(in.CurrentPosition());
  }
  // The record must end where the element ends: with start 2 and length 5 only a 7-byte element
  // passes, so a trailing field leads to full parsing.
  if (start + length != element.Length()) return {};
  std::vector<grpc::Slice> slices;
  if (!element.Dump(&slices).ok()) return {};
  std::vector<grpc::Slice> record;
  size_t offset = 0;
  for (const grpc::Slice& slice : slices) {
    const size_t begin = offset;
    offset += slice.size();
    if (offset <= start) continue;
    // With start 2, slices of 4 and 3 bytes give sub(2, 4) and sub(0, 3): 5 record bytes.
    record.push_back(slice.sub(std::max(start, begin) - begin, slice.size()));
  }
  return grpc::ByteBuffer(record.data(), record.size());
}

base::Context::Registration Bind(const base::Context& ctx, grpc::ClientContext& call) {
  if (auto deadline = ctx.Deadline()) {
    // The time left is carried over to the system clock: 5 s remaining stays 5 s, and a passed
    // deadline stays passed.
    call.set_deadline(std::chrono::system_clock::now() + (*deadline - base::Clock::now()));
  }
  // The callback refers to the call, so callers declare the registration after it and thereby
  // destroy it first.
  return ctx.OnDone([&call] { call.TryCancel(); });
}

}  // namespace varneld::clients::internal
