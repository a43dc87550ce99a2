#include "desktop-api/apiutil/errors.h"

namespace desktopapi::apiutil {

base::Error FromGuardError(const base::Error& err, GuardRefusal kind, std::string_view phrase) {
  if (!err) return {};
  const zubapi::ErrBranchGuard* guard = base::As<zubapi::ErrBranchGuard>(err);
  if (guard == nullptr) return base::Wrap(err, phrase);
  switch (kind) {
    case GuardRefusal::UncommittedChanges:
      return NewWrapping(UncommittedChangesError{err, guard->BranchID});
    case GuardRefusal::RestoreCommitBeforeUpdate:
      return NewWrapping(RestoreCommitBeforeUpdateError{err, guard->BranchID});
    case GuardRefusal::Permission:
      break;
  }
  return NewWrapping(PermissionError{err});
}

}  // namespace desktopapi::apiutil
