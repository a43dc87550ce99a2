/*
 * Picks one of two document models by a version number, for reading and for writing. When reading,
 * the number is decoded from the stored "info" entry before a model is given the tree; when
 * writing, it is what the document itself reports. Both directions make the same choice through
 * IsV2 and a test for 3, so a change to the accepted versions has to be made in Read and in Write
 * alike. Each of these operations runs under its own tracing span, which a guard object ends on
 * return.
 */
#include "files/varnel/varnel.h"

#include <cstdint>
#include <string>

#include "base/json/decode.h"
#include "files/varnel/internal/stored_record.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/writer.h"
#include "foundation/tracing/tracing.h"

namespace files::varnel {
namespace {

namespace json = base::json;

base::Error UnsupportedVersion(int64_t version) {
  return base::Errorf("unsupported file version: {}", version);
}

// Exactly 0, 1 and 2 are the older model's, exactly 3 the newer one's.
bool IsV2(int64_t version) { return version >= 0 && version <= 2; }

// The one member of "info" the dispatch decodes itself: "version", matched
// without regard to case, missing or null read as 0. When several spellings
// are present the exact one wins (the decoded map keeps no member order).
base::Result<int64_t> InfoVersion(std::string_view bytes) {
  auto value = json::Decode(bytes, json::DecodeOptions{.keep_integers = true});
  if (!value) return std::unexpected(base::Wrap(value.error(), "error unmarshalling file info"));
  // A bare null counts as an "info" without a version: it gives 0, which IsV2 accepts, so the
  // varnelv2 model opens the tree.
  if (value->IsNull()) return 0;
  const json::Map* map = value->IfMap();
  if (map == nullptr) {
    return std::unexpected(base::Wrap(base::Error::New("file info is not a JSON object"), "error unmarshalling file info"));
  }
  const json::Value* version = map->Find("version");
  if (version == nullptr) {
    // Reached only when the exact spelling is absent. The loop does not stop at a match, so of
    // several other spellings the one met last in the map's iteration is used.
    for (const json::Map::Entry& e : *map) {
      if (internal::EqualFold(e.key, "version")) version = &e.value;
    }
  }
  // A null under the exact spelling still hides the others: {"version": null, "Version": 3} gives
  // 0, not 3.
  if (version == nullptr || version->IsNull()) return 0;
  const int64_t* number = version->IfInt();
  if (number == nullptr) {
    return std::unexpected(
        base::Wrap(base::Error::New("file info version is not an integer"), "error unmarshalling file info"));
  }
  return *number;
}

// Ends the span on every way out of an operation.
struct FinishSpan {
  std::shared_ptr<foundation::tracing::Span> span;
  ~FinishSpan() { span->Finish(); }
};

class Reader final : public fileapi::Reader {
 public:
  explicit Reader(store::storeapi::TreePtr tree) : tree_(std::move(tree)) {}

  base::Result<std::shared_ptr<fileapi::File>> Read(const base::Context& ctx) override {
    FinishSpan finish{foundation::tracing::StartLoggedSpan(ctx, "files.varnel.Read").first};
    if (!tree_) return std::unexpected(fileapi::ErrObjectNotFound);
    ASSIGN_OR_RETURN(bool exists, tree_->EntryExists("info"));
    if (!exists) return std::unexpected(fileapi::ErrObjectNotFound);
    auto bytes = tree_->EntryBytes("info");
    // The entry can still be reported as not found after the check above; that gives the same
    // plain error as a missing one, while other failures keep their cause under added context.
    if (!bytes) {
      if (store::storeapi::IsNotFound(bytes.error())) return std::unexpected(fileapi::ErrObjectNotFound);
      return std::unexpected(base::Wrap(bytes.error(), "error reading file info"));
    }
    ASSIGN_OR_RETURN(int64_t version, InfoVersion(*bytes));
    // The failure is made only when it is the answer: each error records its
    // stack, and a walk over history reads the file at many commits.
    if (!IsV2(version) && version != 3) return std::unexpected(UnsupportedVersion(version));
    // Only 0 to 3 get this far, so the second branch means exactly 3.
    base::Result<std::shared_ptr<fileapi::File>> file =
        IsV2(version) ? varnelv2::FromTree(tree_) : varnelv3::FromTree(tree_);
    // Without a serializer set on this reader, the document keeps whatever its model gave it.
    if (file && serializer_) (*file)->SetSerializer(serializer_);
    return file;
  }

  std::shared_ptr<fileapi::Reader> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override {
    auto copy = std::make_shared<Reader>(*this);
    copy->ref_helper_ = std::move(helper);
    return copy;
  }

  std::shared_ptr<fileapi::Reader> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override {
    // The copy keeps the tree and the helper set earlier, so the With calls can be chained in
    // either order, and this reader stays unchanged.
    auto copy = std::make_shared<Reader>(*this);
    copy->serializer_ = std::move(serializer);
    return copy;
  }

 private:
  store::storeapi::TreePtr tree_;
  std::shared_ptr<fileapi::RefHelper> ref_helper_;
  std::shared_ptr<fileapi::Serializer> serializer_;
};

class Writer final : public fileapi::Writer {
 public:
  Writer(std::shared_ptr<fileapi::File> file, std::shared_ptr<store::storeapi::TreeWriter> tree_writer,
         bool keep_written)
      : file_(std::move(file)), tree_writer_(std::move(tree_writer)), keep_written_(keep_written) {}

  base::Error Write(const base::Context& ctx) override {
    FinishSpan finish{foundation::tracing::StartLoggedSpan(ctx, "files.varnel.Write").first};
    // Asked anew at each Write, so the model follows the document's version at that moment; the
    // document must not be null.
    const int64_t version = file_->Version();
    // Generic so that one body serves the writers of both models. The keeping mode is set on the
    // writer before its Write runs.
    const auto write = [&](auto writer) {
      if (keep_written_) writer.KeepingWrittenOut();
      return writer.Write();
    };
    if (IsV2(version)) return write(varnelv2::NewWriter(file_, tree_writer_));
    if (version == 3) return write(varnelv3::NewWriter(file_, tree_writer_));
    return UnsupportedVersion(version);
  }

  base::Error Close() override { return {}; }

  std::shared_ptr<fileapi::Writer> WithRefHelper(std::shared_ptr<fileapi::RefHelper> helper) override {
    // Unlike the reader's counterpart, this also affects the writer it is called on, and whoever
    // else shares the document. The copy carries the keeping mode along.
    file_->SetRefHelper(std::move(helper));
    return std::make_shared<Writer>(*this);
  }

  std::shared_ptr<fileapi::Writer> WithSerializer(std::shared_ptr<fileapi::Serializer> serializer) override {
    file_->SetSerializer(std::move(serializer));
    return std::make_shared<Writer>(*this);
  }

 private:
  std::shared_ptr<fileapi::File> file_;
  std::shared_ptr<store::storeapi::TreeWriter> tree_writer_;
  bool keep_written_;
};

}  // namespace

std::shared_ptr<fileapi::Reader> NewReader(store::storeapi::TreePtr tree) {
  return std::make_shared<Reader>(std::move(tree));
}

std::shared_ptr<fileapi::Writer> NewWriter(std::shared_ptr<fileapi::File> file,
                                           std::shared_ptr<store::storeapi::TreeWriter> tree_writer) {
  return std::make_shared<Writer>(std::move(file), std::move(tree_writer), false);
}

std::shared_ptr<fileapi::Writer> NewWriterKeepingWrittenOut(std::shared_ptr<fileapi::File> file,
                                                            std::shared_ptr<store::storeapi::TreeWriter> tree_writer) {
  return std::make_shared<Writer>(std::move(file), std::move(tree_writer), true);
}

}  // namespace files::varnel
