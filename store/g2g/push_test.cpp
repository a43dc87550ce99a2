#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "store/g2g/g2g.h"
#include "store/g2g/internal/records.h"
#include "store/g2g/internal/test_repo.h"
#include "testutil/testutil.h"

namespace store::g2g {
namespace {

constexpr const char* kToken = "s3cret-token";

// A smart HTTP git server: git http-backend behind a small HTTP server that
// wants basic authentication with an empty user name and the token.
constexpr const char* kServer = R"PY(
import base64, http.server, os, subprocess, sys
root, token, portfile = sys.argv[1:4]
want = "Basic " + base64.b64encode((":" + token).encode()).decode()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.serve()
    def do_POST(self):
        self.serve()
    def reply(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))
    def serve(self):
        data = self.body()
        if self.headers.get("Authorization") != want:
            self.reply(401, [("WWW-Authenticate", 'Basic realm="git"')], b"")
            return
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path,
                   QUERY_STRING=query, REQUEST_METHOD=self.command, REMOTE_USER="varnel",
                   REMOTE_ADDR="127.0.0.1", CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   CONTENT_LENGTH=str(len(data)), GIT_CONFIG_NOSYSTEM="1")
        out = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True).stdout
        sep = b"\r\n\r\n" if b"\r\n\r\n" in out else b"\n\n"
        head, _, body = out.partition(sep)
        status, headers = 200, []
        for line in head.decode().splitlines():
            key, _, value = line.partition(":")
            if key.lower() == "status":
                status = int(value.split()[0])
            elif key:
                headers.append((key, value.strip()))
        self.reply(status, headers, body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

class HttpGitServer {
 public:
  HttpGitServer() {
    testutil::WriteFileOrDie(dir_ / "server.py", kServer);
    testutil::MustRun("git init -q --bare project.git && git -C project.git config http.receivepack true", dir_.path());
    // Refuses one reference, with a reason of its own.
    testutil::WriteFileOrDie(dir_ / "project.git/hooks/update",
                             "#!/bin/sh\n[ \"$1\" = refs/heads/blocked ] && { echo no >&2; exit 1; }\nexit 0\n");
    std::filesystem::permissions(dir_ / "project.git/hooks/update", std::filesystem::perms::owner_all);
    std::string pid = testutil::MustRun("/usr/bin/python3 server.py '" + dir_.path().string() + "' " + kToken +
                                            " port >server.log 2>&1 & echo $!",
                                        dir_.path());
    pid_ = std::stoi(pid);
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    url_ = "http://127.0.0.1:" + testutil::ReadFileOrDie(dir_ / "port") + "/project.git";
  }
  ~HttpGitServer() { kill(pid_, SIGTERM); }

  const std::string& URL() const { return url_; }
  // The remote's references as git lists them, with the right credentials.
  std::string LsRemote() const {
    return testutil::MustRun("git -c http.extraHeader='Authorization: Basic " +
                             testutil::MustRun("printf ':%s' " + std::string(kToken) + " | base64 -w0") +
                             "' ls-remote " + url_);
  }

 private:
  testutil::TempDir dir_;
  int pid_ = 0;
  std::string url_;
};

TEST(Push, ReachesTheServerWithTheTokenAndReportsRefusals) {
  HttpGitServer server;
  testutil::TempRepo git;
  auto repo = testing::Open(git.path());
  auto c1 = testing::CommitFiles(*repo, "refs/heads/b1", {{"a", "1"}, {"dir/b", "2"}});
  auto c2 = testing::CommitFiles(*repo, "refs/heads/b1", {{"a", "3"}}, {c1->SHA()});
  ASSERT_TRUE(repo->CreateRef("refs/meta/b1", c1->SHA(), false).ok());
  ASSERT_TRUE(repo->CreateRef("refs/heads/blocked", c1->SHA(), false).ok());

  std::vector<double> progress;
  storeapi::PushOpts opts{{"refs/heads/b1:refs/heads/b1", "refs/meta/b1:refs/meta/b1"}, server.URL(), kToken,
                          [&](double f) { progress.push_back(f); }};
  base::Error err = repo->Push(base::Context::Background(), opts);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(server.LsRemote(), c2->SHA() + "\trefs/heads/b1\n" + c1->SHA() + "\trefs/meta/b1\n");
  ASSERT_FALSE(progress.empty());
  for (double f : progress) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }

  // A wrong token fails and changes nothing on the server.
  storeapi::PushOpts wrong{{"refs/heads/b1:refs/heads/other"}, server.URL(), "wrong", nullptr};
  base::Error refused_auth = repo->Push(base::Context::Background(), wrong);
  ASSERT_FALSE(refused_auth.ok());
  EXPECT_NE(refused_auth.Message().find("authentication"), std::string::npos) << refused_auth.Message();

  // A reference the server refuses fails the push with the server's reason.
  storeapi::PushOpts blocked{{"refs/heads/blocked:refs/heads/blocked", "refs/heads/b1:refs/heads/also"},
                             server.URL(), kToken, nullptr};
  base::Error refused = repo->Push(base::Context::Background(), blocked);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused, ErrPushRefused));
  EXPECT_NE(refused.Message().find("refs/heads/blocked: hook declined"), std::string::npos) << refused.Message();
  EXPECT_EQ(server.LsRemote(), c2->SHA() + "\trefs/heads/also\n" + c2->SHA() + "\trefs/heads/b1\n" + c1->SHA() +
                                   "\trefs/meta/b1\n");

  EXPECT_EQ(repo->Push(base::Context::Background(), {{}, "", kToken, nullptr})
                .Message()
                .rfind("could not create anonymous remote", 0),
            0u);
}

TEST(Push, TheTokenGoesOnlyToTheRemotesOwnHostAndScheme) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"https://git.example.com/p/1", "https://git.example.com/p/1/info/refs?service=git-receive-pack", true},
      {"https://git.example.com/p", "https://GIT.example.com:443/q", true},
      {"http://127.0.0.1:8080/p", "http://user@127.0.0.1:8080/other", true},
      {"https://git.example.com/p", "http://git.example.com/p", false},
      {"https://git.example.com/p", "https://evil.example.net/p", false},
      {"https://git.example.com/p", "https://git.example.com.evil.net/p", false},
      {"https://git.example.com/p", "https://git.example.com:8443/p", false},
      {"https://git.example.com/p", "git.example.com:p", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(internal::SameOrigin(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace store::g2g
