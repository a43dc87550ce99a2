/*
 * Runs a small Python HTTP server as a separate process and learns its state through files in a
 * temporary directory. The constructor writes the script, starts it and waits for the file with
 * the port, which Dsn needs. Event waits for a numbered file, while Has and Count only look at
 * what is there. The server writes under a temporary name and then renames, so a file seen under
 * its final name is complete.
 */
#include "testutil/capture_server.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/decode.h"

namespace testutil {

namespace fs = std::filesystem;

CaptureServer::CaptureServer(bool silent) {
  WriteFileOrDie(dir_ / "server.py", R"(
import http.server, os, sys, threading, time
silent = sys.argv[1] == '1'
n = [0]
lock = threading.Lock()  # events that come at once are numbered and written one by one
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        if silent:
            time.sleep(3600)
        body = self.rfile.read(int(self.headers['Content-Length']))
        with lock:
            n[0] += 1
            with open('tmp', 'wb') as f:
                f.write((self.path + ' ' + self.headers.get('X-Sentry-Auth', '') + '\n').encode() + body)
            os.rename('tmp', 'event%d' % n[0])
        self.send_response(200); self.end_headers(); self.wfile.write(b'{}')
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
open('port.tmp', 'w').write(str(s.server_port)); os.rename('port.tmp', 'port')
s.serve_forever()
)");
  // The shell leaves the server in the background and echoes its process id, which the destructor
  // passes to kill.
  pid_ = MustRun(std::string("/usr/bin/python3 server.py ") + (silent ? "1" : "0") + " > log 2>&1 & echo $!",
                 dir_.path());
  while (!pid_.empty() && pid_.back() == '\n') pid_.pop_back();
  port_ = Await("port");
}

CaptureServer::~CaptureServer() { Run("kill " + pid_); }

std::string CaptureServer::Dsn() const { return std::string("http://") + kCaptureKey + "@127.0.0.1:" + port_ + "/42"; }

std::pair<std::string, base::json::Map> CaptureServer::Event(int n) {
  std::string text = Await("event" + std::to_string(n));
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return {};
  auto v = base::json::Decode(text.substr(nl + 1));
  // A body that is not a JSON object gives an empty map, but the request line is still returned.
  return {text.substr(0, nl), v && v->IsMap() ? v->AsMap() : base::json::Map()};
}

bool CaptureServer::Has(int n) const { return fs::exists(dir_ / ("event" + std::to_string(n))); }

int CaptureServer::Count() const {
  // Numbers have no gaps, so the first missing one ends the count: event1 and event2 without
  // event3 give 2.
  int n = 0;
  while (Has(n + 1)) ++n;
  return n;
}

std::string CaptureServer::Await(const std::string& name) {
  // 200 waits of 25 ms make the 5 s limit; after that the result is an empty string.
  for (int i = 0; i < 200 && !fs::exists(dir_ / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(dir_ / name) ? ReadFileOrDie(dir_ / name) : "";
}

}  // namespace testutil
