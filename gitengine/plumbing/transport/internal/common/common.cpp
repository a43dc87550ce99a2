#include "gitengine/plumbing/transport/internal/common/common.h"

#include <cerrno>
#include <thread>

#include "base/channel.h"
#include "base/file.h"
#include "base/text.h"
#include "gitengine/plumbing/format/pktline/pktline.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/common.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"
#include "gitengine/plumbing/protocol/packp/updreq.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/utils/ioutil/ioutil.h"

namespace gitengine::plumbing::transport::internal::common {

namespace packp = protocol::packp;
namespace cap = protocol::packp::capability;

namespace {

constexpr size_t kMaxErrorLine = 64 * 1024;

// Reads the first line of an error stream into `line` (closing it after),
// or closes it when the stream ends first; then drains the stream so the
// command never blocks on a full pipe.
void ReadErrorStream(std::shared_ptr<base::Reader> r, std::shared_ptr<base::Channel<std::string>> line) {
  std::string buf;
  std::byte chunk[4096];
  bool sent = false;
  for (;;) {
    auto n = r->Read(chunk);
    if (!n) break;
    if (sent) continue;
    buf += base::AsText(std::span(chunk).first(*n));
    size_t nl = buf.find('\n');
    if (nl != std::string::npos && nl <= kMaxErrorLine) {
      buf.resize(nl);
      if (buf.ends_with('\r')) buf.pop_back();
      (void)line->Send({}, std::move(buf));
      sent = true;
    } else if (buf.size() > kMaxErrorLine) {
      sent = true;  // too long to be a message: no line
    }
    if (sent) line->Close();
  }
  // A last line without its line end still counts.
  if (!sent && !buf.empty() && buf.size() <= kMaxErrorLine) (void)line->Send({}, std::move(buf));
  line->Close();
}

class Session : public UploadPackSession, public ReceivePackSession, public base::Closer,
                public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<common::Command> cmd, bool is_receive_pack, ClientOptions options)
      : command_(std::move(cmd)), is_receive_pack_(is_receive_pack), options_(options) {}
  ~Session() override {
    if (error_reader_.joinable()) (void)command_->Close();
    JoinErrorReader();
  }

  base::Error Open() {
    ASSIGN_OR_RETURN(stdin_, command_->StdinPipe());
    ASSIGN_OR_RETURN(stdout_, command_->StdoutPipe());
    ASSIGN_OR_RETURN(std::shared_ptr<base::Reader> stderr_pipe, command_->StderrPipe());
    RETURN_IF_ERROR(command_->Start());
    if (stderr_pipe) {
      first_err_line_ = std::make_shared<base::Channel<std::string>>(1);
      error_reader_ = std::thread(ReadErrorStream, std::move(stderr_pipe), first_err_line_);
    }
    return {};
  }

  // The advertisement is what the command writes first; the requests after
  // it are the ones bound to a context.
  base::Result<std::shared_ptr<packp::AdvRefs>> AdvertisedReferencesContext(const base::Context&) override {
    if (adv_refs_) return adv_refs_;
    auto ar = std::make_shared<packp::AdvRefs>();
    if (base::Error err = ar->Decode(stdout_.get()); err) {
      if (base::Is(err, packp::ErrEmptyInput)) {
        finished_ = true;  // the server is gone: no flush at close
        RETURN_IF_ERROR(WaitFirstErrorLine());
        return std::unexpected(base::ErrUnexpectedEOF);
      }
      if (base::Is(err, packp::ErrEmptyAdvRefs)) {
        if (!is_receive_pack_) {
          RETURN_IF_ERROR(Finish());
          return std::unexpected(ErrEmptyRemoteRepository);
        }
        // An empty repository accepts a push: go on with the empty advertisement.
      } else if (auto* data = base::As<packp::ErrUnexpectedData>(err); data && IsRepoNotFoundError(data->Data)) {
        finished_ = true;  // the server refused and ends the conversation itself
        return std::unexpected(ErrRepositoryNotFound);
      } else {
        return std::unexpected(err);
      }
    }
    FilterUnsupportedCapabilities(ar->Capabilities);
    adv_refs_ = ar;
    return ar;
  }

  base::Result<std::shared_ptr<packp::UploadPackResponse>> UploadPack(const base::Context& ctx,
                                                                       packp::UploadPackRequest& req) override {
    if (req.IsEmpty()) return std::unexpected(ErrEmptyUploadPackRequest);
    RETURN_IF_ERROR(req.Validate());
    if (auto ar = AdvertisedReferencesContext(ctx); !ar) return std::unexpected(ar.error());
    pack_run_ = true;
    auto in = StdinContext(ctx);
    auto out = StdoutContext(ctx);

    if (base::Error e = req.UploadRequest::Encode(in.get()); e) {
      return std::unexpected(base::Errorf("sending upload-req message: {}", e.Message()));
    }
    if (base::Error e = req.UploadHaves::Encode(in.get(), true); e) {
      return std::unexpected(base::Errorf("sending haves message: {}", e.Message()));
    }
    if (base::Error e = format::pktline::Encoder(in.get()).EncodeString("done\n"); e) {
      return std::unexpected(base::Errorf("sending done message: {}", e.Message()));
    }
    if (base::Error e = in->Close(); e) return std::unexpected(base::Errorf("closing input: {}", e.Message()));

    auto nonempty = utils::ioutil::NonEmptyReader(*out);
    if (!nonempty) {
      if (base::Is(nonempty.error(), utils::ioutil::ErrEmptyReader)) {
        if (auto* c = dynamic_cast<base::Closer*>(stdout_.get())) (void)c->Close();
        return std::unexpected(ErrEmptyUploadPackRequest);
      }
      return std::unexpected(nonempty.error());
    }
    // The buffered reader views `out`; keep it alive with the response.
    std::shared_ptr<base::Reader> pack(nonempty->release());
    auto reader = std::shared_ptr<base::Reader>(pack.get(), [pack, out](base::Reader*) {});
    return DecodeUploadPackResponse(utils::ioutil::NewReadCloser(reader, shared_from_this()), req);
  }

  ReceivePackResult ReceivePack(const base::Context& ctx, packp::ReferenceUpdateRequest& req) override {
    if (auto ar = AdvertisedReferencesContext(ctx); !ar) return {nullptr, ar.error()};
    pack_run_ = true;
    auto in = StdinContext(ctx);
    if (base::Error e = req.Encode(in.get()); e) return {nullptr, e};
    if (base::Error e = in->Close(); e) return {nullptr, e};
    if (!req.Capabilities.Supports(cap::kReportStatus)) return {nullptr, command_->Close()};

    std::shared_ptr<base::Reader> out = StdoutContext(ctx);
    std::unique_ptr<packp::sideband::Demuxer> demux;
    if (req.Capabilities.Supports(cap::kSideband64k)) {
      demux = std::make_unique<packp::sideband::Demuxer>(packp::sideband::Type::kSideband64k, out.get());
    } else if (req.Capabilities.Supports(cap::kSideband)) {
      demux = std::make_unique<packp::sideband::Demuxer>(packp::sideband::Type::kSideband, out.get());
    }
    if (demux) demux->progress = req.Progress;
    auto report = std::make_shared<packp::ReportStatus>();
    if (base::Error e = report->Decode(demux ? static_cast<base::Reader*>(demux.get()) : out.get()); e) {
      return {nullptr, e};
    }
    if (base::Error refused = report->Error(); refused) {
      (void)Close();
      return {report, refused};
    }
    return {report, command_->Close()};
  }

  base::Error Close() override {
    base::Error err = Finish();
    err = base::First(err, command_->Close());
    JoinErrorReader();
    return err;
  }

 private:
  // Ends the conversation once: a session that sent no request tells the
  // server with a flush-pkt that it wants nothing.
  base::Error Finish() {
    if (finished_) return {};
    finished_ = true;
    if (pack_run_) return {};
    base::Error err = format::pktline::Encoder(stdin_.get()).Flush();
    // A server that has already gone needs no goodbye.
    if (base::ErrnoOf(err) == EPIPE) return {};
    return err;
  }

  // The command has ended, so its error stream has too: the task reading it
  // is waited for, because a task left running can still be at work while
  // the program exits and tears down what it uses (the error sentinels).
  void JoinErrorReader() {
    if (error_reader_.joinable()) error_reader_.join();
  }

  base::Error WaitFirstErrorLine() {
    auto [ctx, cancel] = base::WithTimeout({}, options_.first_error_line_timeout);
    if (!first_err_line_) {
      (void)ctx.Wait();
      cancel();
      return ErrTimeoutExceeded;
    }
    auto line = first_err_line_->Receive(ctx);
    cancel();
    if (!line) return base::Is(line.error(), base::ErrChannelClosed) ? base::Error() : ErrTimeoutExceeded;
    if (IsRepoNotFoundError(*line)) return ErrRepositoryNotFound;
    return base::Errorf("unknown error: {}", *line);
  }

  // A failure of the command's streams other than their end stops the
  // command and ends the session; the failure itself still reaches the caller.
  utils::ioutil::ErrorCallback OnError() {
    return [weak = weak_from_this()](const base::Error&) {
      auto self = weak.lock();
      if (!self) return;
      if (auto* killer = dynamic_cast<CommandKiller*>(self->command_.get())) (void)killer->Kill();
      (void)self->Close();
    };
  }

  std::shared_ptr<base::WriteCloser> StdinContext(const base::Context& ctx) {
    return utils::ioutil::NewWriteCloserOnError(utils::ioutil::NewContextWriteCloser(ctx, stdin_), OnError());
  }

  std::shared_ptr<base::Reader> StdoutContext(const base::Context& ctx) {
    return utils::ioutil::NewReaderOnError(utils::ioutil::NewContextReader(ctx, stdout_), OnError());
  }

  std::unique_ptr<common::Command> command_;
  bool is_receive_pack_;
  ClientOptions options_;
  std::shared_ptr<base::WriteCloser> stdin_;
  std::shared_ptr<base::Reader> stdout_;
  std::shared_ptr<packp::AdvRefs> adv_refs_;
  bool pack_run_ = false;  // a request was sent
  bool finished_ = false;  // the end of the conversation was handled
  // The first line of the error stream; null without an error stream.
  std::shared_ptr<base::Channel<std::string>> first_err_line_;
  std::thread error_reader_;  // reads the error stream into first_err_line_
};

class Client : public Transport {
 public:
  Client(std::shared_ptr<Commander> cmdr, ClientOptions options) : cmdr_(std::move(cmdr)), options_(options) {}

  base::Result<std::shared_ptr<ReceivePackSession>> NewReceivePackSession(
      const Endpoint& ep, std::shared_ptr<AuthMethod> auth) override {
    ASSIGN_OR_RETURN(auto s, NewSession(kReceivePackServiceName, ep, std::move(auth)));
    return s;
  }

  base::Result<std::shared_ptr<UploadPackSession>> NewUploadPackSession(const Endpoint& ep,
                                                                        std::shared_ptr<AuthMethod> auth) override {
    ASSIGN_OR_RETURN(auto s, NewSession(kUploadPackServiceName, ep, std::move(auth)));
    return s;
  }

 private:
  base::Result<std::shared_ptr<Session>> NewSession(std::string_view service, const Endpoint& ep,
                                                    std::shared_ptr<AuthMethod> auth) {
    ASSIGN_OR_RETURN(auto cmd, cmdr_->Command(service, ep, std::move(auth)));
    auto s = std::make_shared<Session>(std::move(cmd), service == kReceivePackServiceName, options_);
    RETURN_IF_ERROR(s->Open());
    return s;
  }

  std::shared_ptr<Commander> cmdr_;
  ClientOptions options_;
};

}  // namespace

std::shared_ptr<Transport> NewClient(std::shared_ptr<Commander> cmdr, ClientOptions options) {
  return std::make_shared<Client>(std::move(cmdr), options);
}

base::Result<std::shared_ptr<packp::UploadPackResponse>> DecodeUploadPackResponse(
    std::shared_ptr<base::ReadCloser> r, const packp::UploadPackRequest& req) {
  std::shared_ptr<packp::UploadPackResponse> res = packp::NewUploadPackResponse(req);
  if (base::Error e = res->Decode(std::move(r)); e) {
    return std::unexpected(base::Errorf("error decoding upload-pack response: {}", e.Message()));
  }
  return res;
}

base::Error CheckRepositoryPath(std::string_view path) {
  if (path.starts_with('-')) return base::Wrapf(ErrOptionLikePath, "{}", base::Quote(path));
  return {};
}

bool IsRepoNotFoundError(std::string_view message) {
  constexpr std::string_view kPrefixes[] = {
      "ERROR: Repository not found.",
      "conq: repository does not exist.",
      "ERR \n  Repository not found.",
      "ERR no such repository",
      "ERR access denied",
      "Gogs: Repository does not exist or you do not have access",
  };
  for (auto p : kPrefixes) {
    if (message.starts_with(p)) return true;
  }
  return message.ends_with("does not appear to be a git repository");
}

namespace {

// The haves of a request, up to its "done"; flush-pkts between batches are
// passed over, as a server that acknowledges nothing before "done" may.
base::Error DecodeHaves(base::Reader* r, std::vector<Hash>* haves) {
  format::pktline::Scanner scanner(r);
  while (scanner.Scan()) {
    const std::string_view line = scanner.Text();
    if (line.empty()) continue;
    if (line == "done\n" || line == "done") return {};
    std::string_view hex = line;
    if (hex.starts_with("have ")) hex.remove_prefix(5);
    if (hex.ends_with('\n')) hex.remove_suffix(1);
    if (!line.starts_with("have ") || hex.size() != 40 ||
        hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return base::Wrapf(ErrUnexpectedHaveLine, "{}", base::Quote(line));
    }
    haves->push_back(NewHash(hex));
  }
  return scanner.Err() ? scanner.Err() : base::Wrap(base::ErrEOF, "upload request without done");
}

}  // namespace

base::Error ServeUploadPack(const ServerCommand& cmd, UploadPackSession& session) {
  base::Error err = [&]() -> base::Error {
    ASSIGN_OR_RETURN(std::shared_ptr<protocol::packp::AdvRefs> ar, session.AdvertisedReferences());
    RETURN_IF_ERROR(ar->Encode(cmd.Stdout));
    protocol::packp::UploadPackRequest req;
    RETURN_IF_ERROR(req.UploadRequest::Decode(cmd.Stdin));
    RETURN_IF_ERROR(DecodeHaves(cmd.Stdin, &req.Haves));
    ASSIGN_OR_RETURN(std::shared_ptr<protocol::packp::UploadPackResponse> resp,
                     session.UploadPack(base::Context::Background(), req));
    return resp->Encode(cmd.Stdout);
  }();
  return base::First(std::move(err), cmd.Stdout->Close());
}

}  // namespace gitengine::plumbing::transport::internal::common
