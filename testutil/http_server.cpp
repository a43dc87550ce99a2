/*
 * Runs a Python HTTP server in the background and exchanges files with it in a temporary folder.
 * The constructor writes the script, its configuration and the optional handler, starts the
 * process and waits for the port file. After that the two sides share only rules.json, which the
 * script loads anew for each GET, POST or PUT, and requests.log, to which it appends.
 */
#include "testutil/http_server.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace testutil {
namespace {

// A request's body is read first, so that a kept-alive connection stands at the next request, and
// it is logged before any answer. Then the first matching rule answers, else the handler unless it
// returns None, else the token check, else git http-backend, or 404 without a git root. Rules and
// handler therefore answer without the token. With prefix "/a" and redirect "/b", "/a/x?q=1" is
// sent to "/b/x?q=1". Git's output is split at its first blank line, and its Status header, 200
// when absent, becomes the reply's status.
constexpr const char* kServer = R"PY(
import base64, http.server, json, os, ssl, subprocess, sys, threading
base = sys.argv[1]
config = json.load(open(os.path.join(base, "config.json")))
root, token = config.get("git_root", ""), config.get("token", "")
want = "Basic " + base64.b64encode((":" + token).encode()).decode()
handle = None
if config.get("handler"):
    scope = {}
    exec(compile(open(os.path.join(base, "handler.py")).read(), "handler.py", "exec"), scope)
    handle = scope.get("handle")
log_lock = threading.Lock()

class Req:
    pass

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.serve()
    def do_POST(self):
        self.serve()
    def do_PUT(self):
        self.serve()
    def do_CONNECT(self):
        self.record(b"", True)
        self.reply(403, [], b"no tunnels here")
    def reply(self, status, headers, body):
        self.send_response(status)
        named = {k.lower() for k, _ in headers}
        for k, v in headers:
            self.send_header(k, v)
        if isinstance(body, (bytes, bytearray)):
            if "content-length" not in named:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.end_headers()
            for chunk in body:
                self.wfile.write(chunk)
    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))
    def record(self, data, proxied):
        line = json.dumps({"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                           "proxied": proxied, "body": data.decode("latin-1")})
        with log_lock, open(os.path.join(base, "requests.log"), "a") as f:
            f.write(line + "\n")
    def serve(self):
        data = self.body()
        target, proxied = self.path, False
        if target.startswith("http://") or target.startswith("https://"):
            proxied = True
            rest = target.split("://", 1)[1]
            target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        self.record(data, proxied)
        try:
            rules = json.load(open(os.path.join(base, "rules.json")))
        except FileNotFoundError:
            rules = []
        for rule in rules:
            if target.startswith(rule["prefix"]):
                if "redirect" in rule:
                    self.reply(rule.get("status", 302), [("Location", rule["redirect"] + target[len(rule["prefix"]):])], b"")
                else:
                    self.reply(rule["status"], [], rule.get("body", "").encode())
                return
        path, _, query = target.partition("?")
        if handle:
            req = Req()
            req.method, req.path, req.query, req.headers, req.body = self.command, path, query, self.headers, data
            answer = handle(req)
            if answer is not None:
                self.reply(*answer)
                return
        if token and self.headers.get("Authorization") != want:
            self.reply(401, [("WWW-Authenticate", 'Basic realm="git"')], b"")
            return
        if not root:
            self.reply(404, [], b"not found")
            return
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
server.daemon_threads = True
if config.get("cert"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(config["cert"], config["key"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
portfile = os.path.join(base, "port")
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

// A JSON text literal.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b". The text must hold no line
    // breaks or other control characters, which JSON does not allow bare in a string.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TestCertificates::TestCertificates() {
  // Three steps joined by "&&": a self-signed root, a key and signing request for the server, and
  // the server certificate signed by the root. The address has to stand in subjectAltName, because
  // clients check it there. "-nodes" leaves the keys without a passphrase, so the server can load
  // them unattended. Both certificates last two days.
  MustRun(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=varnel-test-root -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' "
      "> ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext 2>/dev/null",
      dir_.path());
}

// The script loads the certificate files before it writes its port file, so once the port has
// appeared the server no longer needs the files behind options.tls.
HttpServer::HttpServer(Options options) : tls_(options.tls != nullptr) {
  WriteFileOrDie(dir_ / "server.py", kServer);
  // The object stays open here and gets its closing brace when it is written out. An empty
  // git_root or token counts as unset in the script, and missing "cert" and "handler" members mean
  // plain http and no handler.
  std::string config = "{\"git_root\": " + Quoted(options.git_root.string()) + ", \"token\": " + Quoted(options.token);
  if (options.tls) {
    config += ", \"cert\": " + Quoted(options.tls->ServerPEM().string()) +
              ", \"key\": " + Quoted(options.tls->ServerKey().string());
  }
  if (!options.handler.empty()) {
    // Has to be written before the server starts, since the script loads it once at startup.
    WriteFileOrDie(dir_ / "handler.py", options.handler);
    config += ", \"handler\": true";
  }
  WriteFileOrDie(dir_ / "config.json", config + "}");
  // The "." makes the server's base folder the one it is started in, which is dir_. Its output
  // goes to server.log, leaving the pid as the only text printed.
  std::string pid = MustRun("/usr/bin/python3 server.py . >server.log 2>&1 & echo $!", dir_.path());
  pid_ = std::stoi(pid);
  // Waits up to 2000 times 10 ms, 20 s. The script binds port 0, so the system picks a free port,
  // and it renames the port file into place once the number is written.
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / "port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = std::stoi(ReadFileOrDie(dir_ / "port"));
}

// The server was started by a shell and is not a child of this process, so it is signalled but
// cannot be waited for here.
HttpServer::~HttpServer() { kill(pid_, SIGTERM); }

std::string HttpServer::URL() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void HttpServer::SetRules(const std::string& json_list) {
  // The rename swaps the list in one step, so a request arriving meanwhile loads either the old
  // rules or the new ones, never half a file.
  WriteFileOrDie(dir_ / "rules.json.tmp", json_list);
  std::filesystem::rename(dir_ / "rules.json.tmp", dir_ / "rules.json");
}

std::vector<std::string> HttpServer::Requests() const {
  std::vector<std::string> out;
  // The log does not exist until the first request has been recorded.
  if (!std::filesystem::exists(dir_ / "requests.log")) return out;
  std::istringstream in(ReadFileOrDie(dir_ / "requests.log"));
  // Line breaks inside a body are escaped by the script's json.dumps, so one line is always one
  // request. A request is logged before it is answered, so a test that has its reply will find it
  // here.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testutil
