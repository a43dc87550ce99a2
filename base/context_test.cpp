#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/file.h"
#include "base/pipe.h"

namespace base {
namespace {

using namespace std::chrono_literals;

inline const ContextKey<std::string> kNameKey;

TEST(Context, CancelAndDeadline) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(ctx.WithValue(kNameKey, std::string("span")));
  EXPECT_TRUE(child.Err().ok());
  ASSERT_NE(child.Value(kNameKey), nullptr);
  EXPECT_EQ(*child.Value(kNameKey), "span");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));  // the parent's end reaches the child
  EXPECT_EQ(ctx.Err().Message(), "context canceled");

  auto [timed, timed_cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(Is(timed.Wait(), ErrDeadlineExceeded));
  EXPECT_EQ(timed.Err().Message(), "context deadline exceeded");
  timed_cancel();  // after the end: keeps the first reason
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));
  child_cancel();

  // A deadline already behind: ended at once, not when the timer comes round.
  for (int i = 0; i < 100; ++i) {
    auto [late, late_cancel] = WithDeadline(Context::Background(), Clock::now() - 1ms);
    ASSERT_TRUE(Is(late.Err(), ErrDeadlineExceeded));
  }
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  // The callback is running on the cancelling thread while the owner drops
  // its registration: the owner waits until it has returned.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered = false, left = false;
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    left = true;
  }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(left);
  canceller.join();

  // One dropped before its turn is not called; one may drop its own
  // registration from inside without waiting for itself.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  bool dropped_called = false;
  Context::Registration dropped = ctx2.OnDone([&] { dropped_called = true; });
  Context::Registration self;
  bool self_called = false;
  self = ctx2.OnDone([&] {
    self = {};
    self_called = true;
  });
  dropped = {};
  cancel2();
  EXPECT_FALSE(dropped_called);
  EXPECT_TRUE(self_called);
}

// Runs `blocked` on a thread, cancels after a moment and expects it to return
// the context's error promptly.
template <class Fn>
void ExpectCancelWakes(Fn blocked) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error got;
  std::thread t([&, ctx = ctx] { got = blocked(ctx); });
  std::this_thread::sleep_for(30ms);
  auto start = Clock::now();
  cancel();
  t.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(Is(got, ErrCanceled)) << got.Message();
}

TEST(Context, CancelWakesBlockedWaits) {
  {
    SCOPED_TRACE("channel receive");
    Channel<int> ch;
    ExpectCancelWakes([&](const Context& ctx) { return ch.Receive(ctx).error(); });
  }
  {
    SCOPED_TRACE("unbuffered channel send");
    Channel<int> ch;
    ExpectCancelWakes([&](const Context& ctx) { return ch.Send(ctx, 1); });
  }
  {
    SCOPED_TRACE("in-memory pipe read");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto [r, w] = Pipe(ctx);
    Error got;
    std::thread t([&, r = r.get()] {
      std::byte buf[8];
      got = r->Read(buf).error();
    });
    std::this_thread::sleep_for(30ms);
    cancel();
    t.join();
    EXPECT_TRUE(Is(got, ErrCanceled));
  }
  {
    SCOPED_TRACE("operating-system pipe read");
    auto pipe = OsPipe();
    ASSERT_TRUE(pipe);
    ExpectCancelWakes([&](const Context& ctx) {
      pipe->first.SetContext(ctx);
      std::byte buf[8];
      return pipe->first.Read(buf).error();
    });
  }
}

TEST(Channel, BufferedAndClosed) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send({}, 1).ok());
  ASSERT_TRUE(ch.Send({}, 2).ok());
  ch.Close();
  EXPECT_TRUE(Is(ch.Send({}, 3), ErrChannelClosed));
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(*ch.Receive(), 2);
  EXPECT_TRUE(Is(ch.Receive().error(), ErrChannelClosed));

  // A send after the context ended returns at once, even on a full channel.
  Channel<int> full(1);
  ASSERT_TRUE(full.Send({}, 1).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(full.Send(ctx, 2), ErrCanceled));
}

TEST(Channel, TrySendNeverWaits) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2)) << "full";
  EXPECT_EQ(*ch.Receive(), 1);
  Channel<int> unbuffered;
  EXPECT_FALSE(unbuffered.TrySend(1));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(3));
}

TEST(Channel, RendezvousAcrossThreads) {
  Channel<int> ch;
  WaitGroup wg;
  int sum = 0;
  wg.Add();
  std::thread consumer([&] {
    for (;;) {
      auto v = ch.Receive();
      if (!v) break;
      sum += *v;
    }
    wg.Done();
  });
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(ch.Send({}, i).ok());
  ch.Close();
  wg.Wait();
  consumer.join();
  EXPECT_EQ(sum, 5050);
}

TEST(Pipe, SynchronousTransfer) {
  auto [r, w] = Pipe();
  std::thread writer([w = w.get()] {
    EXPECT_TRUE(WriteString(*w, "hello ").ok());
    EXPECT_TRUE(WriteString(*w, "world").ok());
    w->Close().ok();
  });
  auto all = ReadAll(*r);
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello world");

  auto [r2, w2] = Pipe();
  r2->CloseWithError(Error::New("reader gone"));
  EXPECT_EQ(WriteString(*w2, "x").Message(), "reader gone");
}

}  // namespace
}  // namespace base
