// Sketch's classes as the plug-in sees them: looked up by name at run time,
// asked whether they answer a selector, and, for the document class, given
// replacement methods whose originals stay callable under another selector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace sketchplugin::hostapi {

class Document;

// A method of the document class; boolean answers are 0 or 1.
using DocumentMethod = std::function<int64_t(Document&)>;

class Class {
 public:
  virtual ~Class() = default;
  virtual std::string_view Name() const = 0;
  // True when instances answer `selector` ("saveToURL:ofType:forSaveOperation:").
  virtual bool RespondsTo(std::string_view selector) const = 0;

  // The document methods that can be replaced. An empty function when the
  // class has no such method.
  virtual DocumentMethod MethodFor(std::string_view selector) const = 0;
  // Adds a method under a selector the class does not answer yet; false
  // (and nothing changed) when it already does.
  virtual bool AddMethod(std::string_view selector, DocumentMethod method) = 0;
  // Sets the method of a selector, whether the class had one or not.
  virtual void ReplaceMethod(std::string_view selector, DocumentMethod method) = 0;

  // Class methods of the host's unarchiver classes ("MSKeyedUnarchiver",
  // "MSUnarchiver", "MSKeyedUnarchiveHelper"), for those that answer them:
  // `defineReplacementClasses` sets up the host's renaming of the class
  // names that older documents use, `classForClassName:` gives the class a
  // coded name decodes as (null when the host renames nothing for it).
  virtual void DefineReplacementClasses() = 0;
  virtual std::shared_ptr<Class> ClassForClassName(std::string_view name) const = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // The class of that name, or null when the running Sketch has none.
  virtual std::shared_ptr<Class> ClassNamed(std::string_view name) const = 0;
};

}  // namespace sketchplugin::hostapi
