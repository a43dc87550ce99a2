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
// The dump holds the documents, alerts, opened links and, under "panels",
// the model of each window the plug-in published.
// The plug-in comes from --plugin <path> or VARNEL_SKETCH_PLUGIN.
#include <dlfcn.h>
#include <unistd.h>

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

std::mutex out_mu;

void Emit(base::json::Map event) {
  auto line = base::json::Encode(event);
  std::lock_guard lock(out_mu);
  std::fputs(line ? line->c_str() : R"({"event":"error","message":"unencodable event"})", stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Reply(std::string_view event, const base::Error& err, base::json::Map extra = {}) {
  extra.Set("event", std::string(event));
  extra.Set("ok", err.ok());
  if (err) extra.Set("message", err.Message());
  Emit(extra);
}

std::string Text(const base::json::Map& cmd, std::string_view key) {
  const auto* v = cmd.Find(key);
  return v && v->IsText() ? v->AsText() : std::string();
}

std::shared_ptr<Document> FindDocument(StandInSketch& sketch, const std::string& path) {
  std::error_code ec;
  for (const auto& doc : sketch.Documents()) {
    if (fs::equivalent(doc->FileURL(), path, ec)) return doc;
  }
  return nullptr;
}

SaveOperation OperationNamed(const std::string& name) {
  if (name == "saveAs") return SaveOperation::kSaveAs;
  if (name == "saveTo") return SaveOperation::kSaveTo;
  if (name == "autosave") return SaveOperation::kAutosaveInPlace;
  return SaveOperation::kSave;
}

const base::Error ErrNoDocument = base::Error::New("no open document at that path");
const base::Error ErrUnknownCommand = base::Error::New("unknown command");

base::json::Map Dump(StandInSketch& sketch);

// Runs on the main queue; returns true for terminate.
bool Handle(StandInSketch& sketch, const base::json::Map& cmd) {
  auto name = Text(cmd, "cmd");
  auto path = Text(cmd, "path");
  if (name == "open") {
    auto doc = sketch.OpenDocumentWithContentsOfURL(path, true);
    Reply(name, doc ? base::Error() : doc.error(), {{"path", path}});
    return false;
  }
  if (name == "answer-alert") {
    std::vector<int> responses;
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
    auto& center = distributed && distributed->IsBool() && distributed->AsBool() ? sketch.DistributedCenter()
                                                                                  : sketch.DefaultCenter();
    center.Post({Text(cmd, "name"), nullptr, info});
    Reply(name, {});
    return false;
  }
  if (name == "terminate") {
    sketch.Terminate();
    Reply(name, {});
    return true;
  }
  if (name == "dump") {
    Emit(Dump(sketch));
    return false;
  }
  auto doc = FindDocument(sketch, path);
  if (name != "close" && name != "edit" && name != "save" && name != "become-current" && name != "export") {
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
  } else if (name == "edit") {
    auto data = doc->DocumentDataObject();
    auto layer_id = Text(cmd, "layer");
    auto pages = data->Pages();
    auto target = !layer_id.empty() ? data->LayerWithID(layer_id) : pages.empty() ? nullptr : pages.front();
    if (!target) {
      Reply(name, sketchplugin::host::ErrNoSuchLayer, {{"path", path}});
      return false;
    }
    if (const auto* set = cmd.Find("set"); set && set->IsMap()) {
      auto properties = target->Properties();
      for (const auto& [key, value] : set->AsMap()) properties.Set(key, value.Clone());
    }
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
    base::Error err = png ? base::WriteFile(Text(cmd, "to"), *png) : png.error();
    Reply(name, err, {{"path", path}, {"to", Text(cmd, "to")}});
  }
  return false;
}

base::json::Map Dump(StandInSketch& sketch) {
  base::json::List documents;
  auto current = sketch.CurrentDocument();
  for (const auto& doc : sketch.Documents()) {
    documents.Append(base::json::Map{{"path", doc->FileURL().string()},
                                     {"displayName", doc->DisplayName()},
                                     {"changeCount", doc->ChangeCount()},
                                     {"edited", doc->IsDocumentEdited()},
                                     {"current", doc == current},
                                     {"hasWindow", doc->HasWindow()}});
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--plugin") == 0) plugin = argv[i + 1];
  }

  StandInSketch sketch;
  auto& center = sketch.DefaultCenter();
  for (auto name : {sketchplugin::hostapi::kDocumentDidBecomeCurrentNotification,
                    sketchplugin::hostapi::kDocumentWillCloseNotification,
                    sketchplugin::hostapi::kApplicationWillTerminateNotification}) {
    center.AddObserver(name, nullptr, [](const auto& n) {
      Emit({{"event", std::string("notification")}, {"name", n.name}});
    });
  }

  if (!plugin.empty()) {
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Startup = void (*)(sketchplugin::hostapi::Host*);
    auto startup = handle ? reinterpret_cast<Startup>(dlsym(handle, "startup")) : nullptr;
    if (!startup) {
      Reply("startup", base::Error::New(std::string("cannot load the plug-in: ") + dlerror()));
      return 1;
    }
    sketch.Dispatcher().MainQueue().Sync([&] { startup(&sketch); });
  }
  Emit({{"event", std::string("ready")}, {"pid", static_cast<int64_t>(getpid())}});

  std::string line;
  bool done = false;
  while (!done && std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto value = base::json::Decode(line);
    if (!value || !value->IsMap()) {
      Reply("error", base::Error::New("a command is one JSON object a line"));
      continue;
    }
    sketch.Dispatcher().MainQueue().Sync([&] { done = Handle(sketch, value->AsMap()); });
  }
  sketch.Dispatcher().DrainMainQueue();  // replies of saves still on their way
  return 0;
}
