/*
 * Exercises the stream helpers against small doubles and an in-memory pipe. One double counts its
 * closes, one offers nothing beyond Read, and one fails on both reading and writing. The first
 * three tests start no threads and compare errors and bytes directly. The last one needs helper
 * threads, because its pipe operations wait for the other end, and it must join them and let the
 * abandoned read finish before its locals go away.
 */
#include "gitengine/utils/ioutil/ioutil.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/pipe.h"
#include "base/text.h"

namespace gitengine::utils::ioutil {
namespace {

// Returns the given error from each Close and counts the calls, so a test can tell one close from
// none or two.
class FakeCloser : public base::Closer {
 public:
  explicit FakeCloser(base::Error err = {}) : err_(std::move(err)) {}
  base::Error Close() override {
    ++closed;
    return err_;
  }
  int closed = 0;

 private:
  base::Error err_;
};

// Wraps a BytesReader without being one, so a helper that checks the concrete type sees only a
// plain Reader.
class PlainReader : public base::Reader {
 public:
  explicit PlainReader(std::string data) : inner_(base::BytesReader::Owning(std::move(data))) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return inner_->Read(dst); }

 private:
  std::unique_ptr<base::BytesReader> inner_;
};

class FailingStream : public base::Reader, public base::Writer {
 public:
  explicit FailingStream(base::Error err) : err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<std::byte>) override { return std::unexpected(err_); }
  base::Result<size_t> Write(std::span<const std::byte>) override { return std::unexpected(err_); }

 private:
  base::Error err_;
};

TEST(IoutilTest, CheckCloseKeepsTheFirstFailure) {
  const base::Error earlier = base::Error::New("earlier");
  const base::Error closing = base::Error::New("closing");
  struct Case {
    std::string_view name;
    base::Error slot, close_err, want;
  };
  const Case kCases[] = {
      {"nothing failed", {}, {}, {}},
      {"only closing failed", {}, closing, closing},
      {"earlier failure stays", earlier, closing, earlier},
      {"earlier failure, clean close", earlier, {}, earlier},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCloser closer(c.close_err);
    base::Error slot = c.slot;
    // The slot goes in holding the earlier error and comes out holding the final one: with
    // "earlier" in the slot and "closing" from Close, it still reads "earlier", yet the closer ran
    // once.
    CheckClose(closer, &slot);
    EXPECT_EQ(closer.closed, 1);
    EXPECT_EQ(slot, c.want);
  }
}

TEST(IoutilTest, NonEmptyReader) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered);
    PlainReader plain_empty("");
    base::BytesReader bytes_empty("");
    // Both operands need a common type, so one is cast to Reader&; the other then converts to its
    // base implicitly.
    auto empty = NonEmptyReader(buffered ? static_cast<base::Reader&>(bytes_empty) : plain_empty);
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(base::Is(empty.error(), ErrEmptyReader));
    EXPECT_EQ(empty.error().Message(), "reader is empty");

    PlainReader plain_one("x");
    base::BytesReader bytes_one("x");
    auto one = NonEmptyReader(buffered ? static_cast<base::Reader&>(bytes_one) : plain_one);
    ASSERT_TRUE(one.has_value());
    // The first star unwraps the result, the second reaches the reader it holds.
    EXPECT_EQ(*base::ReadAll(**one), "x") << "the peeked byte is not lost";
  }
  const base::Error boom = base::Error::New("boom");
  FailingStream failing(boom);
  EXPECT_EQ(NonEmptyReader(failing).error(), boom);
}

TEST(IoutilTest, OnErrorCallbacksSeeFailuresButNotTheEnd) {
  const base::Error boom = base::Error::New("boom");
  std::vector<base::Error> seen;
  auto record = [&](const base::Error& e) { seen.push_back(e); };

  auto at_end = NewReaderOnError(std::make_shared<PlainReader>("ab"), record);
  EXPECT_EQ(*base::ReadAll(*at_end), "ab");
  EXPECT_TRUE(seen.empty()) << "the end of the stream is no failure";

  auto failing = std::make_shared<FailingStream>(boom);
  std::byte buf[4];
  EXPECT_EQ(NewReaderOnError(failing, record)->Read(buf).error(), boom);
  EXPECT_EQ(NewWriterOnError(failing, record)->Write(buf).error(), boom);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], boom);

  auto closer = std::make_shared<FakeCloser>();
  auto sink = std::make_shared<base::StringWriter>();
  auto paired = NewWriteCloser(sink, closer);
  ASSERT_TRUE(base::WriteString(*paired, "hi").ok());
  EXPECT_TRUE(paired->Close().ok());
  EXPECT_EQ(sink->str(), "hi");
  EXPECT_EQ(closer->closed, 1);
  EXPECT_TRUE(WriteNopCloser(sink)->Close().ok());

  // Shares the closer with `paired` above, so the count goes on from 1 to 2.
  auto reader = NewReadCloser(std::make_shared<PlainReader>("r"), closer);
  EXPECT_EQ(*base::ReadAll(*reader), "r");
  EXPECT_TRUE(reader->Close().ok());
  EXPECT_EQ(closer->closed, 2);
}

TEST(IoutilTest, ContextStreamsGiveUpWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [pipe_reader, pipe_writer] = base::Pipe();
  std::shared_ptr<base::PipeReader> source = std::move(pipe_reader);
  std::shared_ptr<base::PipeWriter> sink = std::move(pipe_writer);

  // Data that arrives is passed through.
  auto reader = NewContextReader(ctx, source);
  // Writing happens on another thread because this one is about to read from the same pipe.
  std::jthread feeder([&] { (void)base::WriteString(*sink, "data"); });
  std::byte buf[16];
  auto n = reader->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(base::AsText(std::span(buf, *n)), "data");
  feeder.join();

  // A read and a write that would block for ever return once the context ends.
  auto writer = NewContextWriteCloser(ctx, sink);
  // Cancelling may land before or during the read; no more data is sent, so either way the read
  // can only end with ErrCanceled.
  std::jthread canceler([&] { cancel(); });
  EXPECT_TRUE(base::Is(reader->Read(buf).error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(writer->Write(base::AsBytes("more")).error(), base::ErrCanceled));
  canceler.join();
  // Unblock the abandoned read and let its task end (it holds the last extra
  // reference to the source) before the process exits.
  EXPECT_TRUE(writer->Close().ok());
  while (source.use_count() > 2) std::this_thread::yield();
}

}  // namespace
}  // namespace gitengine::utils::ioutil
