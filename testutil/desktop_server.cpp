/*
 * Runs a Python gRPC server as a background process and learns about it through files in a
 * temporary folder. The constructor generates the protocol modules, writes and starts server.py,
 * then waits for its port file; the request getters wait for numbered record files in the same
 * way. The script writes each file under a ".tmp" name and renames it, so a file that exists under
 * its final name is complete.
 */
#include "testutil/desktop_server.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace testutil {

namespace fs = std::filesystem;

DesktopServer::DesktopServer(bool silent) {
  MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + (SourceDir() / "foundation/desktop/electron").string() +
              "' --python_out=. --grpc_python_out=. desktop.proto",
          dir_.path());
  // Calls are counted before the silent check, so a silent server raises Calls() but leaves no
  // record, and Commit(1) then waits its full time. Numbers run per kind: one commit and one save
  // give commit1, save1 and a total of 2.
  WriteFileOrDie(dir_ / "server.py", R"(
import grpc, json, os, sys, threading, time
from concurrent import futures
import desktop_pb2, desktop_pb2_grpc
silent = sys.argv[1] == '1'
lock = threading.Lock()
calls = {'all': 0}
def count(kind):
    with lock:
        calls['all'] += 1
        calls[kind] = calls.get(kind, 0) + 1
        open('calls.tmp', 'w').write(str(calls['all'])); os.rename('calls.tmp', 'calls')
        return calls[kind]
def keep(kind, n, request, context):
    meta = dict(context.invocation_metadata())
    record = {f.name: getattr(request, f.name) for f in request.DESCRIPTOR.fields}
    record['size'] = request.ByteSize()
    record['traced'] = 'uber-trace-id' in meta
    tmp = '%s%d.tmp' % (kind, n)
    with open(tmp, 'w') as f:
        json.dump(record, f, sort_keys=True)
    os.rename(tmp, '%s%d' % (kind, n))
def method(kind, reply):
    def call(self, request, context):
        n = count(kind)
        if silent:
            time.sleep(3600)
        keep(kind, n, request, context)
        return reply()
    return call
class Desktop(desktop_pb2_grpc.DesktopServicer):
    Commit = method('commit', desktop_pb2.CommitReply)
    NotifyFileSave = method('save', desktop_pb2.NotifyFileSaveResponse)
server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
desktop_pb2_grpc.add_DesktopServicer_to_server(Desktop(), server)
port = server.add_insecure_port('127.0.0.1:0')
server.start()
with open('port.tmp', 'w') as f: f.write(str(port))
os.rename('port.tmp', 'port')
server.wait_for_termination(3600)
)");
  // The server's output goes to server.log, so the pid from "echo $!" is all the shell prints.
  pid_ = MustRun(std::string("/usr/bin/python3 server.py ") + (silent ? "1" : "0") + " > server.log 2>&1 & echo $!",
                 dir_.path());
  while (!pid_.empty() && pid_.back() == '\n') pid_.pop_back();
  port_ = Await("port");
}

DesktopServer::~DesktopServer() { Run("kill " + pid_); }

std::string DesktopServer::Commit(int n) { return Await("commit" + std::to_string(n)); }

std::string DesktopServer::Save(int n) { return Await("save" + std::to_string(n)); }

int DesktopServer::Calls() const {
  return fs::exists(dir_ / "calls") ? std::stoi(ReadFileOrDie(dir_ / "calls")) : 0;
}

// Matches the port in the remote address (f[2]), which only the connecting side has; the server's
// own sockets carry it in the local address. Port 50051 is listed as C383.
int DesktopServer::OpenConnections() const {
  // /proc/net/tcp: "sl local rem st ...", addresses as hex "IP:PORT", state 01
  // established.
  const std::string out = Run("/usr/bin/python3 -c \"import sys\n"
                              "port = int(sys.argv[1])\n"
                              "n = 0\n"
                              "for line in list(open('/proc/net/tcp'))[1:]:\n"
                              "    f = line.split()\n"
                              "    if int(f[2].split(':')[1], 16) == port and f[3] == '01': n += 1\n"
                              "print(n)\" " + port_).out;
  return out.empty() ? -1 : std::stoi(out);
}

std::string DesktopServer::Await(const std::string& name) {
  // 400 waits of 25 ms make the 10 s limit.
  for (int i = 0; i < 400 && !fs::exists(dir_ / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(dir_ / name) ? ReadFileOrDie(dir_ / name) : "";
}

}  // namespace testutil
