#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

namespace testutil {

namespace {

constexpr std::string_view kTempPrefix = "varnel-test-";
constexpr std::string_view kLockSuffix = ".lock";

}  // namespace

int SweepAbandonedTempDirs(const std::filesystem::path& parent, std::chrono::seconds min_age) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path lock_path = it->path();
    const std::string name = lock_path.filename().string();
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kLockSuffix)) continue;
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // The lock taken, its file still the one under that name (its owner
    // removes it before letting the lock go), and old enough to have been
    // locked by its maker.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(opened.st_mtime) >= min_age) {
      std::error_code gone;
      std::filesystem::remove_all(parent / name.substr(0, name.size() - kLockSuffix.size()), gone);
      if (!gone && ::unlink(lock_path.c_str()) == 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

TempDir::TempDir() {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  static std::once_flag swept;
  std::call_once(swept, [&] { (void)SweepAbandonedTempDirs(parent); });
  std::string tmpl = (parent / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Not inherited by the programs a test runs: the lock is this program's.
  lock_ = ::open((tmpl + std::string(kLockSuffix)).c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_);
    lock_ = -1;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (lock_ >= 0) {
    ::unlink((path_.string() + std::string(kLockSuffix)).c_str());
    ::close(lock_);
  }
}

CommandResult Run(const std::string& command, const std::filesystem::path& dir) {
  std::string full = dir.empty() ? command : "cd '" + dir.string() + "' && " + command;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {code, out};
}

std::string MustRun(const std::string& command, const std::filesystem::path& dir) {
  CommandResult r = Run(command, dir);
  EXPECT_EQ(r.exit_code, 0) << "command failed: " << command;
  return r.out;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void CopySelf(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(std::filesystem::canonical("/proc/self/exe"), path,
                             std::filesystem::copy_options::overwrite_existing);
}

std::filesystem::path SharedDir() { return VARNEL_SHARED_DIR; }
std::filesystem::path SourceDir() { return VARNEL_SOURCE_DIR; }

std::string ReadFileOrDie(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileOrDie(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {
constexpr const char* kIdentity =
    "GIT_AUTHOR_NAME='A U Thor' GIT_AUTHOR_EMAIL=author@example.com "
    "GIT_AUTHOR_DATE='1700000000 +0000' GIT_COMMITTER_NAME='C O Mitter' "
    "GIT_COMMITTER_EMAIL=committer@example.com GIT_COMMITTER_DATE='1700000000 +0000' "
    "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";
}  // namespace

TempRepo::TempRepo(bool bare) {
  MustRun(std::string(kIdentity) + "git init -q -b main " + (bare ? "--bare " : "") + ".", dir_.path());
}

std::string TempRepo::Git(const std::string& command) const {
  return MustRun("export " + std::string(kIdentity) + "; " + command, dir_.path());
}

}  // namespace testutil
