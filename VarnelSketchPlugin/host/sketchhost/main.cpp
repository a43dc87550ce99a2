// sketchhost: the stand-in Sketch as a headless process. It loads a plug-in
// (a shared library with an extern "C" `startup(sketchplugin::hostapi::Host*)`),
// calls `startup` on the main queue, then takes one JSON command a line on
// standard input and prints one JSON event a line on standard output:
//   {"cmd":"open","path":P}                      {"cmd":"close","path":P}
//   {"cmd":"edit","path":P,"layer":ID,"set":{...}} (the first page without a layer)
//   {"cmd":"save","path":P,"to":Q,"op":"save|saveAs|saveTo|autosave"}
//   {"cmd":"become-current","path":P}            {"cmd":"post","name":N,"distributed":true}
//   {"cmd":"answer-alert","responses":[1001]}    {"cmd":"export","path":P,"layer":ID,"scale":2,"to":F}
//   {"cmd":"terminate"}                          {"cmd":"dump"}
//   {"cmd":"window","path":P,"event":"resize|will-begin-sheet|did-end-sheet|become-main","width":W,"height":H}
//   {"cmd":"press","panel":NAME,"control":C}      (a click on a control of a published window)
// The dump holds the documents (with their current page, selection, whether
// their window is key and the selection the canvas was last zoomed to),
// alerts, opened links and, under "panels", the model of each window the
// plug-in published.
// The plug-in comes from --plugin <path> or VARNEL_SKETCH_PLUGIN.
//
// It ends at the end of its input, when it is asked to terminate, when the
// plug-in terminates it, or on SIGTERM (the way an application is asked to
// quit). Launched as an application, with its input on the null device, it
// runs until one of the latter.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "VarnelSketchPlugin/host/sketch.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "base/json/encode.h"

namespace {

namespace fs = std::filesystem;
using sketchplugin::hostapi::Document;
using sketchplugin::hostapi::SaveOperation;
using sketchplugin::host::StandInSketch;

// Keeps each event line whole, since Emit is called from command handling, notification observers
// and save callbacks, which need not share a thread.
std::mutex out_mu;

void Emit(base::json::Map event) {
  // Encoding happens before the lock is taken. If it fails, a fixed error line goes out in its
  // place, so the reader still gets one valid JSON line.
  auto line = base::json::Encode(event);
  std::lock_guard lock(out_mu);
  std::fputs(line ? line->c_str() : R"({"event":"error","message":"unencodable event"})", stdout);
  std::fputc('\n', stdout);
  // Standard output to a pipe is buffered in blocks; without the flush a driver waiting for this
  // line could wait forever.
  std::fflush(stdout);
}

// The three standard fields are set last and so win over fields of the same name in extra. Closing
// an unopened path P gives event "close", ok false, the message of ErrNoDocument and path P.
void Reply(std::string_view event, const base::Error& err, base::json::Map extra = {}) {
  extra.Set("event", std::string(event));
  extra.Set("ok", err.ok());
  if (err) extra.Set("message", err.Message());
  Emit(extra);
}

std::string Text(const base::json::Map& cmd, std::string_view key) {
  const auto* v = cmd.Find(key);
  // A missing key and a value that is not text both come out empty, so "layer":7 in an edit is
  // treated like no layer at all and changes the first page.
  return v && v->IsText() ? v->AsText() : std::string();
}

std::shared_ptr<Document> FindDocument(StandInSketch& sketch, const std::string& path) {
  std::error_code ec;
  for (const auto& doc : sketch.Documents()) {
    // Compares the files themselves, not the spelling of the paths, so a relative path or a
    // symbolic link finds the document too. With the error code given, a file that no longer
    // exists counts as no match instead of throwing.
    if (fs::equivalent(doc->FileURL(), path, ec)) return doc;
  }
  return nullptr;
}

SaveOperation OperationNamed(const std::string& name) {
  if (name == "saveAs") return SaveOperation::kSaveAs;
  if (name == "saveTo") return SaveOperation::kSaveTo;
  if (name == "autosave") return SaveOperation::kAutosaveInPlace;
  // An absent or unknown operation name falls back to a plain save.
  return SaveOperation::kSave;
}

const base::Error ErrNoDocument = base::Error::New("no open document at that path");
const base::Error ErrUnknownCommand = base::Error::New("unknown command");
const base::Error ErrNoSuchControl = base::Error::New("no such window or control");
const base::Error ErrUnknownWindowEvent = base::Error::New("unknown window event");

// The notification of a window event's name in commands; empty for none.
std::string_view WindowNotificationNamed(const std::string& event) {
  if (event == "resize") return sketchplugin::hostapi::kWindowDidResizeNotification;
  if (event == "will-begin-sheet") return sketchplugin::hostapi::kWindowWillBeginSheetNotification;
  if (event == "did-end-sheet") return sketchplugin::hostapi::kWindowDidEndSheetNotification;
  if (event == "become-main") return sketchplugin::hostapi::kWindowDidBecomeMainNotification;
  return {};
}

base::json::Map Dump(StandInSketch& sketch);

// True when standard input is the null device, as for a launched application.
bool InputIsNullDevice() {
  struct stat in{}, null{};
  // The device number has meaning for device files, hence the character-device test before
  // comparing it. A failed stat of either file counts as not being the null device.
  return fstat(STDIN_FILENO, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

// Runs on the main queue; returns true for terminate.
bool Handle(StandInSketch& sketch, const base::json::Map& cmd) {
  // Commands that need no document are dealt with first and return; the rest share one lookup by
  // path further down.
  auto name = Text(cmd, "cmd");
  auto path = Text(cmd, "path");
  if (name == "open") {
    auto doc = sketch.OpenDocumentWithContentsOfURL(path, true);
    Reply(name, doc ? base::Error() : doc.error(), {{"path", path}});
    return false;
  }
  if (name == "answer-alert") {
    std::vector<int> responses;
    // Without a list under "responses" the script is set to an empty one, and the command still
    // reports success.
    if (const auto* list = cmd.Find("responses"); list && list->IsList()) {
      for (const auto& r : list->AsList()) responses.push_back(static_cast<int>(r.AsNumber()));
    }
    sketch.ScriptAlertResponses(std::move(responses));
    Reply(name, {});
    return false;
  }
  if (name == "post") {
    base::json::Map info;
    if (const auto* v = cmd.Find("user_info"); v && v->IsMap()) info = v->AsMap();
    const auto* distributed = cmd.Find("distributed");
    // Takes a real JSON true to reach the distributed center; a missing field, false or the text
    // "true" all post to the default one.
    auto& center = distributed && distributed->IsBool() && distributed->AsBool() ? sketch.DistributedCenter()
                                                                                  : sketch.DefaultCenter();
    center.Post({Text(cmd, "name"), nullptr, info});
    Reply(name, {});
    return false;
  }
  if (name == "terminate") {
    sketch.Terminate();
    Reply(name, {});
    // Returning true ends the loop in main, so commands already buffered behind this one are not
    // run.
    return true;
  }
  if (name == "dump") {
    // Goes out through Emit directly, so a dump carries no "ok" field.
    Emit(Dump(sketch));
    return false;
  }
  if (name == "press") {
    const auto panel = Text(cmd, "panel"), control = Text(cmd, "control");
    Reply(name, sketch.PressPanelControl(panel, control) ? base::Error() : ErrNoSuchControl,
          {{"panel", panel}, {"control", control}});
    return false;
  }
  auto doc = FindDocument(sketch, path);
  // Checked before the document, so a misspelt command is reported as unknown and not as a missing
  // document. A new command that works on a document must be added here as well as to the chain
  // below.
  if (name != "close" && name != "edit" && name != "save" && name != "become-current" && name != "export" &&
      name != "window") {
    Reply(name, ErrUnknownCommand);
    return false;
  }
  if (!doc) {
    Reply(name, ErrNoDocument, {{"path", path}});
    return false;
  }
  if (name == "close") {
    doc->Close();
    Reply(name, {}, {{"path", path}});
  } else if (name == "become-current") {
    sketch.BecomeCurrent(doc);
    Reply(name, {}, {{"path", path}});
  } else if (name == "window") {
    const std::string event = Text(cmd, "event");
    const std::string_view notification = WindowNotificationNamed(event);
    if (notification.empty() || !doc->Window()) {
      Reply(name, ErrUnknownWindowEvent, {{"path", path}, {"event", event}});
      return false;
    }
    const auto* width = cmd.Find("width");
    const auto* height = cmd.Find("height");
    if (auto* standin = dynamic_cast<sketchplugin::host::StandInDocument*>(doc.get());
        standin && width && height && width->IsNumber() && height->IsNumber()) {
      standin->SetWindowSize(width->AsNumber(), height->AsNumber());
    }
    sketch.DefaultCenter().Post({std::string(notification), doc->Window(), {}});
    Reply(name, {}, {{"path", path}, {"event", event}});
  } else if (name == "edit") {
    auto data = doc->DocumentDataObject();
    auto layer_id = Text(cmd, "layer");
    auto pages = data->Pages();
    // A given layer ID must exist; without one the first page is the target, and a document with
    // no pages gives null, which is reported below.
    auto target = !layer_id.empty() ? data->LayerWithID(layer_id) : pages.empty() ? nullptr : pages.front();
    if (!target) {
      Reply(name, sketchplugin::host::ErrNoSuchLayer, {{"path", path}});
      return false;
    }
    if (const auto* set = cmd.Find("set"); set && set->IsMap()) {
      auto properties = target->Properties();
      // Merges into the existing properties: keys not named in "set" keep their values.
      for (const auto& [key, value] : set->AsMap()) properties.Set(key, value.Clone());
    }
    // Runs even when the command had no "set", so a bare edit still marks the document as changed.
    doc->UpdateChangeCount();
    Reply(name, {}, {{"path", path}});
  } else if (name == "save") {
    auto to = Text(cmd, "to");
    doc->SaveToURL(to.empty() ? doc->FileURL() : fs::path(to), sketchplugin::hostapi::kSketchFileType,
                   OperationNamed(Text(cmd, "op")),
                   [path](const base::Error& err) { Reply("save", err, {{"path", path}}); });
  } else if (name == "export") {
    double scale = 1;
    if (const auto* s = cmd.Find("scale"); s && s->IsNumber()) scale = s->AsNumber();
    auto png = sketch.LayerExporter().ExportLayer(*doc, {Text(cmd, "layer"), scale});
    // One error covers both stages: the export's own, or that of writing the image when the export
    // worked.
    base::Error err = png ? base::WriteFile(Text(cmd, "to"), *png) : png.error();
    Reply(name, err, {{"path", path}, {"to", Text(cmd, "to")}});
  }
  return false;
}

base::json::Map Dump(StandInSketch& sketch) {
  base::json::List documents;
  auto current = sketch.CurrentDocument();
  auto key = sketch.KeyWindowDocument();
  for (const auto& doc : sketch.Documents()) {
    auto page = doc->CurrentPage();
    base::json::List selection;
    for (const auto& id : doc->SelectedLayerIDs()) selection.Append(id);
    base::json::Map entry{{"path", doc->FileURL().string()},
                          {"displayName", doc->DisplayName()},
                          {"changeCount", doc->ChangeCount()},
                          {"edited", doc->IsDocumentEdited()},
                          {"current", doc == current},
                          {"hasWindow", doc->HasWindow()},
                          {"keyWindow", doc == key},
                          {"currentPage", page ? page->ObjectID() : std::string()},
                          {"selection", selection}};
    if (auto* standin = dynamic_cast<sketchplugin::host::StandInDocument*>(doc.get())) {
      if (auto zoomed = standin->ZoomedSelection()) {
        base::json::List ids;
        for (const auto& id : *zoomed) ids.Append(id);
        // Set just when a zoom has been recorded, so a missing key means no zoom and an empty list
        // means a zoom to nothing.
        entry.Set("zoomedTo", ids);
      }
    }
    documents.Append(entry);
  }
  base::json::List alerts;
  for (const auto& alert : sketch.Alerts()) {
    alerts.Append(base::json::Map{{"message", alert.message_text}, {"informative", alert.informative_text}});
  }
  base::json::List urls;
  for (const auto& url : sketch.OpenedURLs()) urls.Append(url);
  const auto bundle = sketch.MainBundleInfo();
  return {{"event", std::string("dump")},
          {"documents", documents},
          {"alerts", alerts},
          {"openedURLs", urls},
          {"panels", sketch.PanelModels()},
          {"bundle", base::json::Map{{"identifier", bundle.bundle_identifier}, {"path", bundle.bundle_path.string()}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin;
  if (const char* env = std::getenv("VARNEL_SKETCH_PLUGIN")) plugin = env;
  // Stopping one short of the end guarantees that argv[i + 1] is a real argument; a trailing
  // --plugin without a path is ignored. The option overrides the environment variable, and the
  // last one given wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--plugin") == 0) plugin = argv[i + 1];
  }

  // SIGTERM is taken as a request to quit: blocked before any thread is
  // made (they inherit the mask), and read from a descriptor.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  // The signal descriptor depends on this block: an unblocked SIGTERM would end the process by its
  // default action instead of becoming readable.
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  const int quit_signal = signalfd(-1, &quit_signals, SFD_CLOEXEC);
  // Readable once the application has terminated.
  const int terminated = eventfd(0, EFD_CLOEXEC);
  if (quit_signal < 0 || terminated < 0) {
    Reply("startup", base::Error::New("cannot watch for termination"));
    return 1;
  }

  StandInSketch sketch;
  sketch.SetTerminator([terminated] {
    const uint64_t one = 1;
    // An eventfd takes exactly eight bytes, and a nonzero count makes it readable, which wakes the
    // poll below from whichever thread asked to terminate.
    [[maybe_unused]] ssize_t n = write(terminated, &one, sizeof one);
  });
  auto& center = sketch.DefaultCenter();
  for (auto name : {sketchplugin::hostapi::kDocumentDidBecomeCurrentNotification,
                    sketchplugin::hostapi::kDocumentWillCloseNotification,
                    sketchplugin::hostapi::kApplicationWillTerminateNotification}) {
    // Registered before the plug-in is loaded, so notifications posted during its startup are
    // printed as well.
    center.AddObserver(name, nullptr, [](const auto& n) {
      Emit({{"event", std::string("notification")}, {"name", n.name}});
    });
  }

  if (!plugin.empty()) {
    // RTLD_NOW makes unresolved symbols fail here and not at some later call. The handle is never
    // closed, since the plug-in's observers and callbacks need its code for the life of the
    // process.
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Startup = void (*)(sketchplugin::hostapi::Host*);
    auto startup = handle ? reinterpret_cast<Startup>(dlsym(handle, "startup")) : nullptr;
    if (!startup) {
      Reply("startup", base::Error::New(std::string("cannot load the plug-in: ") + dlerror()));
      return 1;
    }
    // Waits for startup to return, so "ready" is printed and the first command is read after the
    // plug-in has set itself up.
    sketch.Dispatcher().MainQueue().Sync([&] { startup(&sketch); });
  }
  Emit({{"event", std::string("ready")}, {"pid", static_cast<int64_t>(getpid())}});

  const bool serves_as_application = InputIsNullDevice();
  std::string pending;
  bool done = false, input_open = true;
  while (!done) {
    // poll skips a negative descriptor and reports no events for it, so once the input has ended
    // the loop sleeps until termination or a signal.
    pollfd fds[3] = {{terminated, POLLIN, 0}, {quit_signal, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the signal, so an application that has already terminated is not told to
    // terminate again.
    if (fds[0].revents != 0) break;  // the application terminated itself
    if (fds[1].revents != 0) {
      sketch.Dispatcher().MainQueue().Sync([&] { sketch.Terminate(); });
      break;
    }
    if (fds[2].revents == 0) continue;
    char chunk[4096];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At its end the input stays readable forever. Dropping it from the poll set keeps a
      // launched application from spinning here; with other inputs the loop ends instead.
      input_open = false;
      if (!serves_as_application) break;
      continue;
    }
    pending.append(chunk, static_cast<size_t>(n));
    // A read can end in the middle of a command or hold several. After {"cmd":"du the bytes wait
    // in pending until mp"} and a newline arrive; a last line without its newline is not run.
    for (size_t end; !done && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.empty()) continue;
      auto value = base::json::Decode(line);
      if (!value || !value->IsMap()) {
        Reply("error", base::Error::New("a command is one JSON object a line"));
        continue;
      }
      // Sync finishes each command before the next line is taken, which also keeps value alive for
      // the handler and has done set before the loop tests it.
      sketch.Dispatcher().MainQueue().Sync([&] { done = Handle(sketch, value->AsMap()); });
    }
  }
  sketch.Dispatcher().DrainMainQueue();  // replies of saves still on their way
  return 0;
}
