// Downloads a large body from a local server through the HTTP client and
// through `curl -o`, into a file each, and prints the time ratio and the
// client's peak memory, which must not grow with the body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "bench/internal/timing.h"
#include "foundation/httpclient/httpclient.h"

namespace {

// Answers every connection with `size` bytes.
class Server {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back for URL. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  explicit Server(int64_t size) : size_(size) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the socket down wakes a Serve blocked in accept, which then returns. The join waits
  // for a response still being sent, and must come before thread_ is destroyed, since destroying a
  // joinable thread ends the program.
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

 private:
  // Connections are answered one after another on this single thread, and each is closed after its
  // one response.
  void Serve() {
    std::vector<char> block(1 << 20, 'x');
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The header may arrive in pieces, so it is gathered until its blank line. What was asked
      // for is not looked at.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                         "\r\nConnection: close\r\n\r\n";
      bool ok = write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size());
      // write may take fewer bytes than offered, so left drops by what was really sent: 200 MiB
      // starts at 209715200 and needs at least 200 rounds. Restarting at the block's beginning is
      // harmless, as its bytes are all alike.
      for (int64_t left = size_; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        ssize_t w = write(c, block.data(), n);
        if (w <= 0) break;
        left -= w;
      }
      close(c);
    }
  }

  int64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns the number of bytes copied, or -1 when the request, the file or the copy fails, which
// can never equal the expected size in main.
int64_t Download(const foundation::httpclient::Client& client, const std::string& url,
                 const std::filesystem::path& out) {
  auto resp = client.Do({.URL = url});
  if (!resp) return -1;
  auto file = base::File::Create(out);
  if (!file) return -1;
  auto copied = base::Copy(*file, *resp->Body);
  (void)resp->Body->Close();
  return copied ? *copied : -1;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("varnel-httpclient-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto client = foundation::httpclient::NewWithTimeout(std::chrono::milliseconds(0)).value();
  for (int64_t mib : {50, 200}) {
    const int64_t size = mib << 20;
    Server server(size);
    // The server's thread lives in this process too, so its memory is not kept apart from the
    // client's.
    const long before = bench::PeakKiB();
    int64_t got = 0;
    const double ours = bench::BestSeconds(3, [&] { got = Download(*client, server.URL(), dir / "ours"); });
    const long peak = bench::PeakKiB() - before;
    const std::string curl = "curl -s -o '" + (dir / "curl").string() + "' " + server.URL();
    // The exit status is dropped because the size of the file curl leaves is checked below.
    const double theirs = bench::BestSeconds(3, [&] { (void)std::system(curl.c_str()); });
    if (got != size || std::filesystem::file_size(dir / "curl") != static_cast<uintmax_t>(size)) {
      std::printf("download of %lld MiB incomplete\n", static_cast<long long>(mib));
      return 1;
    }
    std::printf("download %lld MiB: %.2fx curl's time (%.3f s against %.3f s), peak memory growth %ld KiB\n",
                static_cast<long long>(mib), ours / theirs, ours, theirs, peak);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
