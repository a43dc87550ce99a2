// Built with -ffp-contract=off: the weighted sum of the phases must not be
// fused into multiply-adds, so that five finished phases give exactly 100.
#include "store/tolven/internal/progress.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <string>

#include "base/channel.h"

namespace store::tolven::internal {

namespace progress = gitengine::plumbing::progress;

std::string_view SourceTypeString(int source) {
  switch (source) {
    case SourceNegotiatingWithServer:
      return "NEGOTIATING_WITH_SERVER";
    case SourceSidebandEnumerating:
      return "SIDEBAND_ENUMERATING";
    case SourceSidebandCounting:
      return "SIDEBAND_COUNTING";
    case SourceSidebandCompressing:
      return "SIDEBAND_COMPRESSING";
    case SourceReceivingObjects:
      return "RECEIVING_OBJECTS";
    case SourceResolvingDeltas:
      return "RESOLVING_DELTAS";
    default:
      return "UNKNOWN";
  }
}

// ---- Collector ----

void ProgressCollector::Start(const std::shared_ptr<progress::Clock>& clock, std::chrono::nanoseconds period) {
  progress::Clock& c = clock ? *clock : *progress::SystemClock();
  ticker_ = c.NewTicker(period, [this] { NotifyLastSource(); });
}

void ProgressCollector::Stop() {
  {
    std::lock_guard lock(notify_mu_);
    if (stopped_) return;
  }
  ticker_.reset();  // waits for a running tick
  NotifyLastSource();
  std::lock_guard lock(notify_mu_);
  stopped_ = true;
  callback_ = nullptr;
}

void ProgressCollector::Add(int source, uint32_t current, uint32_t total, uint64_t bytes_received, uint64_t rate) {
  // A phase without a total has nothing done yet.
  float ratio = total == 0 ? 0.0f : static_cast<float>(current) / static_cast<float>(total);
  std::unique_lock lock(rwm_);
  switch (source) {
    case SourceSidebandEnumerating:
      sideband_enumerating_ = ratio;
      break;
    case SourceSidebandCounting:
      sideband_counting_ = ratio;
      break;
    case SourceSidebandCompressing:
      sideband_compressing_ = ratio;
      break;
    case SourceReceivingObjects:
      receiving_objects_ = ratio;
      downloading_ = ratio < 1.0f && current > 0;
      break;
    case SourceResolvingDeltas:
      resolving_deltas_ = ratio;
      break;
    default:
      break;
  }
  float sum = 0.0f;
  sum += 0.005f * sideband_enumerating_;
  sum += 0.025f * sideband_counting_;
  sum += 0.07f * sideband_compressing_;
  sum += 0.85f * receiving_objects_;
  sum += 0.05f * resolving_deltas_;
  overall_ = 100.0f * sum;
  if (rate != 0) rate_ = rate;
  if (bytes_received != 0) bytes_received_ = bytes_received;
  last_source_ = source;
}

void ProgressCollector::NotifyLastSource() {
  int source;
  {
    std::shared_lock lock(rwm_);
    source = last_source_;
  }
  Notify(source);
}

void ProgressCollector::Notify(int source) {
  std::lock_guard notify_lock(notify_mu_);
  if (!callback_) return;
  float overall;
  uint64_t bytes, rate;
  bool downloading;
  {
    std::shared_lock lock(rwm_);
    overall = overall_;
    bytes = bytes_received_;
    rate = rate_;
    downloading = downloading_;
  }
  callback_(overall, SourceTypeString(source), bytes, rate, downloading);
  if (overall == 100.0f) callback_ = nullptr;
}

float ProgressCollector::Overall() const {
  std::shared_lock lock(rwm_);
  return overall_;
}

bool ProgressCollector::Downloading() const {
  std::shared_lock lock(rwm_);
  return downloading_;
}

// ---- Side-band text ----

namespace {

// One phase pattern of the server's progress text and the indexes of its
// named groups (0 for a group it lacks).
struct PhasePattern {
  explicit PhasePattern(const char* pattern) : re(pattern) {
    const auto& names = re.NamedCapturingGroups();
    auto index = [&](const char* name) {
      auto it = names.find(name);
      return it == names.end() ? 0 : it->second;
    };
    current = index("current");
    total = index("total");
    done = index("done");
  }

  // The groups of the last match in `text`, or nothing. A chunk of the
  // server's text can hold several updates of one phase ("\r" between
  // them); the last is the newest.
  std::optional<std::array<std::string_view, 3>> FindLast(std::string_view text) const {
    std::array<re2::StringPiece, 8> groups;
    int n = re.NumberOfCapturingGroups() + 1;
    re2::StringPiece input(text.data(), text.size());
    std::optional<std::array<std::string_view, 3>> last;
    size_t pos = 0;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
      auto group = [&](int i) {
        return i == 0 ? std::string_view() : std::string_view(groups[i].data(), groups[i].size());
      };
      last = std::array<std::string_view, 3>{group(current), group(total), group(done)};
      pos = static_cast<size_t>(groups[0].data() - text.data()) + std::max<size_t>(groups[0].size(), 1);
    }
    return last;
  }

  RE2 re;
  int current = 0, total = 0, done = 0;
};

const PhasePattern& EnumeratingPattern() {
  static const PhasePattern p(R"(Enumerating objects:\W+(?P<total>\d+)(?P<done>(, done\.){0,1}))");
  return p;
}
const PhasePattern& CountingPattern() {
  static const PhasePattern p(
      R"(Counting objects:\W+(?P<percent>\d+)\% \((?P<current>\d+)/(?P<total>\d+)\)(?P<done>(, done\.){0,1}))");
  return p;
}
const PhasePattern& CompressingPattern() {
  static const PhasePattern p(
      R"(Compressing objects:\W+(?P<percent>\d+)\% \((?P<current>\d+)/(?P<total>\d+)\)(?P<done>(, done\.){0,1}))");
  return p;
}
const PhasePattern& ResolvingPattern() {
  static const PhasePattern p(
      R"(Resolving deltas:\W+(?P<percent>\d+)\% \((?P<current>\d+)/(?P<total>\d+)\)(?P<done>(, done\.){0,1}))");
  return p;
}
// Compiled when the first side-band sink is made, before the reader hands it
// a chunk; commands that read no side band never pay for them.
void CompilePatterns() {
  static const bool compiled =
      (EnumeratingPattern(), CountingPattern(), CompressingPattern(), ResolvingPattern(), true);
  (void)compiled;
}

std::optional<uint64_t> ParseCount(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view AsText(std::span<const std::byte> src) {
  return {reinterpret_cast<const char*>(src.data()), src.size()};
}

}  // namespace

void ProgressItem::Update(std::string_view current_text, std::string_view total_text, std::string_view done_text) {
  auto c = ParseCount(current_text);
  auto t = ParseCount(total_text);
  if (!c || !t) return;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  current = static_cast<uint32_t>(std::min(*c, kMax));
  total = static_cast<uint32_t>(std::min(*t, kMax));
  done = !done_text.empty();
}

FetchSidebandProgress::FetchSidebandProgress(Callback progress, std::function<void()> on_text)
    : progress_(std::move(progress)), on_text_(std::move(on_text)) {
  CompilePatterns();
}

base::Result<size_t> FetchSidebandProgress::Write(std::span<const std::byte> src) {
  if (on_text_) on_text_();
  std::string_view text = AsText(src);
  bool matched[3] = {false, false, false};
  if (auto m = EnumeratingPattern().FindLast(text)) {
    enumerating_.Update((*m)[1], (*m)[1], (*m)[2]);
    matched[0] = true;
  }
  if (auto m = CountingPattern().FindLast(text)) {
    counting_.Update((*m)[0], (*m)[1], (*m)[2]);
    matched[1] = true;
  }
  if (auto m = CompressingPattern().FindLast(text)) {
    compressing_.Update((*m)[0], (*m)[1], (*m)[2]);
    matched[2] = true;
  }
  // The phase current before the chunk reports first; a later phase that the
  // same chunk moved reports too, or a chunk that finishes two phases would
  // leave the second short of done for ever.
  ProgressItem* items[3] = {&enumerating_, &counting_, &compressing_};
  bool after_current = false;
  for (int i = 0; i < 3; ++i) {
    bool is_current = items[i] == current_;
    if (progress_ && items[i]->total != 0 && (is_current || (after_current && matched[i]))) {
      progress_(items[i]->phase, items[i]->current, items[i]->total);
    }
    after_current = after_current || is_current;
  }
  current_ = nullptr;
  for (ProgressItem* item : {&enumerating_, &counting_, &compressing_}) {
    if (!item->done) {
      current_ = item;
      break;
    }
  }
  return src.size();
}

PushSidebandProgress::PushSidebandProgress(storeapi::PushProgressCallback progress)
    : progress_(std::move(progress)) {
  CompilePatterns();
}

base::Result<size_t> PushSidebandProgress::Write(std::span<const std::byte> src) {
  auto m = ResolvingPattern().FindLast(AsText(src));
  if (!m || !progress_) return src.size();
  auto current = ParseCount((*m)[0]);
  if (!current) return std::unexpected(base::Error::New("could not convert push deltas current to integer"));
  auto total = ParseCount((*m)[1]);
  if (!total) return std::unexpected(base::Error::New("could not convert push deltas total to integer"));
  progress_(*total == 0 ? 0.0 : static_cast<double>(*current) / static_cast<double>(*total));
  return src.size();
}

// ---- Hang watcher ----

HangWatcher::HangWatcher(std::chrono::nanoseconds timeout, std::function<void()> expire)
    : timeout_(timeout), deadline_(std::chrono::steady_clock::now() + timeout) {
  thread_ = std::thread([this, expire = std::move(expire)] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !stopped_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        fired_ = true;
        lock.unlock();
        expire();
        return;
      }
    }
  });
}

void HangWatcher::Rearm() {
  std::lock_guard lock(mu_);
  deadline_ = std::chrono::steady_clock::now() + timeout_;
}

void HangWatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// ---- The machinery of one transfer ----

// The engine's reporter clock, which tells whether a pack collector has
// started: its collector opens its tickers when it starts and closes the
// reporter's queue when it ends.
class FetchProgress::TrackingClock : public progress::Clock {
 public:
  int64_t Now() override { return progress::SystemClock()->Now(); }
  std::unique_ptr<progress::Ticker> NewTicker(std::chrono::nanoseconds period, std::function<void()> tick) override {
    started = true;
    return progress::SystemClock()->NewTicker(period, std::move(tick));
  }
  std::atomic<bool> started = false;
};

FetchProgress::FetchProgress(const base::Context& ctx, std::chrono::nanoseconds hang_timeout,
                             storeapi::FetchProgressCallback on_progress, const Settings& settings)
    : transfer_(base::WithCancel(ctx)),
      reporter_clock_(std::make_shared<TrackingClock>()),
      reporter_(progress::NewReporter(std::chrono::seconds(2), std::chrono::milliseconds(500), reporter_clock_)),
      collector_(std::move(on_progress)),
      watcher_(hang_timeout.count() > 0 ? hang_timeout : settings.DefaultHangTimeout,
               [this] { transfer_.second(); }),
      // Any text from the server is a sign of life, also text that moves no phase.
      sideband_([this](int phase, uint32_t current, uint32_t total) { collector_.Add(phase, current, total, 0, 0); },
                [this] { watcher_.Rearm(); }) {
  consumer_ = std::thread([this] { Consume(); });
  collector_.Start(settings.Clock, settings.ProgressPeriod);
}

// Takes every update until the engine closes the queue; an update that
// moved any count re-arms the hang watcher.
void FetchProgress::Consume() {
  std::optional<progress::Update> last_objects, last_deltas;
  for (;;) {
    auto update = reporter_.Receive->Receive();
    if (!update) return;
    bool objects = update->Type == progress::UpdateType::ReceivingObjects;
    bool deltas = update->Type == progress::UpdateType::ResolvingDeltas;
    auto& last = objects ? last_objects : last_deltas;
    if (!last || !(*last == *update)) watcher_.Rearm();
    last = *update;
    int source = objects ? SourceReceivingObjects : deltas ? SourceResolvingDeltas : SourceUnknown;
    collector_.Add(source, update->Count, update->Max, update->BytesReceived, update->Rate);
  }
}

void FetchProgress::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // A collector that started sends its last counts and closes the queue on
  // its own once the transfer is over; without one, nothing will.
  if (!reporter_clock_->started) reporter_.Receive->Close();
  consumer_.join();
  watcher_.Stop();
  collector_.Stop();
  transfer_.second();
}

base::Error FetchProgress::Classify(base::Error err) const {
  if (err && HungUp()) return ErrNetworkHangTimeout;
  return err;
}

}  // namespace store::tolven::internal
