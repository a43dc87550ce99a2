#include "VarnelSketchPlugin/logging/file_logging.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "VarnelSketchPlugin/logging/log_file_manager.h"
#include "VarnelSketchPlugin/logging/log_formatter.h"
#include "platform/syslog/syslog.h"

namespace sketchplugin::logging {

namespace {

int FlagOf(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return static_cast<int>(LogFlag::kError);
    case spdlog::level::warn: return static_cast<int>(LogFlag::kWarning);
    case spdlog::level::info: return static_cast<int>(LogFlag::kInfo);
    case spdlog::level::debug: return static_cast<int>(LogFlag::kDebug);
    default: return static_cast<int>(LogFlag::kVerbose);
  }
}

// Appends lines to the current file and rolls over before a line would take
// the file past its size limit, so that no file grows past it (a single line
// longer than the limit still gets a file of its own).
class RollingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ~RollingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = FormatLogMessage(
        {FlagOf(msg.level), msg.time, std::string_view(msg.payload.data(), msg.payload.size())});
    line.push_back('\n');
    if (fd_ < 0) Open();
    if (fd_ >= 0 && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > kMaximumFileSize) Roll();
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < line.size()) {
      auto n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        platform::syslog::LogError("[Varnel] failed to write log file");
        return;
      }
      done += static_cast<size_t>(n);
    }
    size_ += static_cast<int64_t>(line.size());
  }
  void flush_() override {}

 private:
  // Resumes the current file while it is below the limit, else rolls over.
  void Open() {
    auto path = manager_.LogsDirectory() / manager_.NewLogFileName();
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= kMaximumFileSize) {
      if (auto created = manager_.CreateNewLogFile()) path = *created;
    }
    OpenFile(path);
  }

  // The old descriptor is kept until the new file exists: when the roll-over
  // fails, the current file has not been moved and writing goes on there.
  void Roll() {
    auto created = manager_.CreateNewLogFile();
    if (!created) return;
    ::close(fd_);
    fd_ = -1;
    OpenFile(*created);
  }

  void OpenFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      platform::syslog::LogError("[Varnel] failed to open log file: " + path.string());
      return;
    }
    struct stat st{};
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  }

  LogFileManager manager_;
  int fd_ = -1;
  int64_t size_ = 0;
};

std::shared_ptr<spdlog::logger> MakeLogger() {
  auto logger = std::make_shared<spdlog::logger>("VarnelSketchPlugin", Destinations());
  logger->set_level(spdlog::level::trace);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> Destinations() {
  static const auto destinations = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return destinations;
}

std::shared_ptr<spdlog::logger> Logger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeLogger();
  return logger;
}

void StartFileLogging() { Destinations()->set_sinks({std::make_shared<RollingFileSink>()}); }

}  // namespace sketchplugin::logging
