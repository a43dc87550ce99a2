// The stand-in's class table: the host classes by name, each with the
// selectors it answers. Tests take a class or a selector away to play an
// older or newer Sketch.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VarnelSketchPlugin/hostapi/runtime.h"

namespace sketchplugin::host {

class ClassTable;

class StandInClass : public hostapi::Class {
 public:
  StandInClass(std::string name, std::set<std::string, std::less<>> selectors);

  std::string_view Name() const override { return name_; }
  bool RespondsTo(std::string_view selector) const override;
  hostapi::DocumentMethod MethodFor(std::string_view selector) const override;
  bool AddMethod(std::string_view selector, hostapi::DocumentMethod method) override;
  void ReplaceMethod(std::string_view selector, hostapi::DocumentMethod method) override;

  // Fills the renaming table of an unarchiver class from the stand-in's
  // own (older names of its model classes); nothing for other classes.
  void DefineReplacementClasses() override;
  std::shared_ptr<hostapi::Class> ClassForClassName(std::string_view name) const override;

  void RemoveSelector(std::string_view selector);
  // How often DefineReplacementClasses filled the table.
  int ReplacementDefinitions() const;

 private:
  friend class ClassTable;
  const std::string name_;
  const ClassTable* table_ = nullptr;  // the table that holds this class
  mutable std::mutex mu_;  // guards the fields below
  std::set<std::string, std::less<>> selectors_;
  std::map<std::string, hostapi::DocumentMethod, std::less<>> methods_;
  std::map<std::string, std::string, std::less<>> replacements_;  // coded name → class name
  int replacement_definitions_ = 0;
};

class ClassTable : public hostapi::Runtime {
 public:
  // The classes the stand-in knows, with their selectors.
  ClassTable();

  std::shared_ptr<hostapi::Class> ClassNamed(std::string_view name) const override;
  // The stand-in's own handle on a class (null for unknown names).
  std::shared_ptr<StandInClass> Find(std::string_view name) const;

  void RemoveClass(std::string_view name);
  void RemoveSelector(std::string_view class_name, std::string_view selector);

 private:
  mutable std::mutex mu_;  // guards classes_
  std::map<std::string, std::shared_ptr<StandInClass>, std::less<>> classes_;
};

// The host class of a model object with the "_class" value `file_class`
// ("rectangle" gives "MSRectangleShape", or "MSImmutableRectangleShape").
std::string ModelClassName(std::string_view file_class, bool immutable);

// The "_class" value of a known model class name (mutable or immutable);
// empty for other names.
std::string FileClassOf(std::string_view class_name);

// The "_class" values whose host classes the stand-in knows.
const std::vector<std::string_view>& KnownFileClasses();

}  // namespace sketchplugin::host
