/*
 * Checks object types against one fixed table and turns any text into a view that outlives its
 * argument. Texts outside the table are kept in a set shared by the whole process, under a mutex.
 */
#include "files/fileapi/types.h"

#include <array>
#include <mutex>
#include <set>
#include <string>

namespace files::fileapi {
namespace {

constexpr std::array<std::string_view, 5> kTypes = {kObjectTypeFile, kObjectTypePage, kObjectTypeLayer,
                                                    kObjectTypeSharedItem, kObjectTypeResource};

}  // namespace

bool Valid(std::string_view object_type) {
  for (std::string_view t : kTypes) {
    if (t == object_type) return true;
  }
  return false;
}

std::string_view LastingObjectType(std::string_view object_type) {
  // Known types return without taking the lock.
  for (std::string_view t : kTypes) {
    if (t == object_type) return t;
  }
  static std::mutex mutex;
  // Never deleted, and a set's nodes stay put on later inserts, so views handed out earlier stay
  // valid.
  static std::set<std::string, std::less<>>* const others = new std::set<std::string, std::less<>>;
  std::lock_guard lock(mutex);
  // For a text already held, emplace gives the existing element, hence the same address.
  return *others->emplace(object_type).first;
}

}  // namespace files::fileapi
