/*
 * Runs errors of the store, the web API, the desktop API and plain text through ConvertAPIErrors
 * and ToStatus, then compares the resulting gRPC statuses with expected lines. The details are
 * decoded by Python's protobuf, so the bytes are checked by a reader that shares no code with the
 * conversion. All statuses go through one Python run, and result lines are matched to table rows
 * by index, so the order of the rows has to survive every step.
 */
#include "varneld/server/core/errors.h"

#include <gtest/gtest.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "desktop-api/apiutil/errors.h"
#include "foundation/api/api.h"
#include "foundation/desktop/app_not_installed.h"
#include "testutil/testutil.h"
#include "varneld/clients/errors.h"
#include "store/storeapi/storeapi.h"
#include "zub/errors.h"
#include "zubapi/errors.h"

namespace varneld::server::core {
namespace {

namespace apiutil = desktopapi::apiutil;
using base::Wrap;

// python3-protobuf's reading of each status's details: one line per status,
// "code|message|detail;detail" with BadRequest as field=description and
// ErrorInfo as reason{key=value}.
std::vector<std::string> DecodeWithPython(const std::vector<grpc::Status>& statuses) {
  // The generated modules, the input files and the script share this directory. Both Python runs
  // work in it, which lets the script import google.rpc and open its inputs by bare name.
  testutil::TempDir dir;
  const auto protos = testutil::SourceDir() / "varneld/proto";
  testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I '" + protos.string() +
                        "' --python_out=. google/rpc/status.proto google/rpc/error_details.proto",
                    dir.path());
  // Status i becomes "i.bin" with the serialized details and "i.head" with "code|message". A
  // status without details gives an empty .bin, which the script reads as an empty detail list.
  for (size_t i = 0; i < statuses.size(); ++i) {
    testutil::WriteFileOrDie(dir / (std::to_string(i) + ".bin"), statuses[i].error_details());
    // gRPC carries code and message apart from the details, and the details hold a second copy of
    // both. The head lets the script assert that the two copies agree.
    testutil::WriteFileOrDie(dir / (std::to_string(i) + ".head"),
                             std::to_string(statuses[i].error_code()) + "|" + statuses[i].error_message());
  }
  // A head that disagrees with the details, or an ErrorInfo with a domain, stops the script with
  // an assertion. A detail of another type prints as "?" and its type URL, so it shows up as a
  // mismatch instead of vanishing. Metadata keys are sorted because protobuf maps have no fixed
  // order. The last "|" is printed even without details, hence expected lines such as "2|write:
  // disk full|".
  testutil::WriteFileOrDie(dir / "decode.py", R"(import sys
from google.rpc import status_pb2, error_details_pb2
for i in range(int(sys.argv[1])):
    head = open(f"{i}.head", encoding="utf-8").read()
    raw = open(f"{i}.bin", "rb").read()
    details = []
    if raw:
        st = status_pb2.Status.FromString(raw)
        assert f"{st.code}|{st.message}" == head, (head, st)
        for any_ in st.details:
            if any_.Is(error_details_pb2.BadRequest.DESCRIPTOR):
                br = error_details_pb2.BadRequest(); any_.Unpack(br)
                details += [f"{v.field}={v.description}" for v in br.field_violations]
            elif any_.Is(error_details_pb2.ErrorInfo.DESCRIPTOR):
                ei = error_details_pb2.ErrorInfo(); any_.Unpack(ei)
                assert ei.domain == ""
                details.append(ei.reason + "{" + ",".join(f"{k}={v}" for k, v in sorted(ei.metadata.items())) + "}")
            else:
                details.append("?" + any_.type_url)
    print(head + "|" + ";".join(details))
)");
  // The count becomes argv[1], so the script reads exactly the files written above and prints in
  // their order.
  return testutil::Lines(testutil::MustRun("/usr/bin/python3 decode.py " + std::to_string(statuses.size()),
                                           dir.path()));
}

TEST(ConvertAPIErrors, MappingTable) {
  // Two rows share this error: bare it keeps the message "gone", wrapped it keeps code 5 but takes
  // the text of the whole chain as its message.
  const base::Error status_not_found = clients::StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  struct Case {
    const char* name;
    base::Error err;
    std::string want;  // code|message|details
  };
  // The rows also fix which text the client sees. Not-found errors keep their wrapping ("open:
  // project not found"), while files open, validation, missing app, uncommitted changes and not
  // the current branch drop it. "rate limit text" carries no known error value, so its code 8 can
  // only come from the words "status code: 429".
  const std::vector<Case> cases = {
      {"project", Wrap(zub::ErrProjectNotFound, "open"), "5|open: project not found|project=open: project not found"},
      {"branch", Wrap(Wrap(zub::ErrBranchNotFound, "b"), "a"),
       "5|a: b: branch not found|branch=a: b: branch not found"},
      {"commit", zub::ErrCommitNotFound, "5|commit not found|commit=commit not found"},
      {"401 wrapped twice", Wrap(Wrap(foundation::api::ErrUnauthorized, "me"), "sync"),
       "16|sync: me: api responded with status code 401; authorization required|"},
      {"403", Wrap(foundation::api::ErrForbidden, "x"), "7|x: api responded with status code 403; forbidden|"},
      {"404", foundation::api::ErrNotFound, "5|api responded with status code 404; not found|"},
      {"429", Wrap(foundation::api::ErrTooManyRequests, "x"),
       "8|x: api responded with status code 429; too many requests|"},
      {"503", foundation::api::ErrServiceUnavailable, "14|api responded with status code 503; service unavailable|"},
      {"file", Wrap(apiutil::ErrNoMatchingFile, "f"), "5|f: no matching file for fileID|file=f: no matching file for fileID"},
      {"layer", apiutil::ErrNoMatchingLayer, "5|no matching layer for layer id|layer=no matching layer for layer id"},
      {"files open", Wrap(Wrap(Wrap(apiutil::ErrFilesOpen, "c"), "b"), "a"),
       "2|some of the files are open, please close them|"},
      {"validation", Wrap(apiutil::NewValidationError(base::Error::New("name is too long"), "name"), "create"),
       "3|name is too long|name=name is too long"},
      {"app not installed", Wrap(foundation::desktop::NewAppNotInstalledError("com.example.design"), "open"),
       "5|app com.example.design not installed|app_not_installed{bundleId=com.example.design}"},
      {"uncommitted", Wrap(apiutil::NewWrapping(apiutil::UncommittedChangesError{base::Error::New("commit first"), "B"}),
                           "pull"),
       "13|commit first|uncommitted_changes{branchId=B}"},
      {"user without a name", Wrap(zub::NewMissingUserError("name"), "commit"), "16|name|"},
      {"library", Wrap(base::Error::WithCause("library id: 'L' not found", apiutil::ErrLibraryNotFound), "swap"),
       "5|swap: library id: 'L' not found|library=swap: library id: 'L' not found"},
      {"repository the remote lacks", Wrap(store::storeapi::ErrRepositoryNotFound, "clone"),
       "5|clone: repository not found|project=clone: repository not found"},
      {"not the current branch", Wrap(zubapi::ErrNotCurrentBranch, "commit"),
       "3|branch is not the current branch|branch-id=branch is not the current branch"},
      {"rate limit text", Wrap(base::Error::New("upload: status code: 429"), "push"),
       "8|push: upload: status code: 429|"},
      {"status itself", status_not_found, "5|gone|"},
      {"wrapped status", Wrap(status_not_found, "get"), "5|get: rpc error: code = NotFound desc = gone|"},
      {"unexpected api status", Wrap(foundation::api::ErrUnexpectedStatus, "x"),
       "2|x: api responded with an unexpected status code|"},
      {"anything else", Wrap(base::Error::New("disk full"), "write"), "2|write: disk full|"},
  };
  std::vector<grpc::Status> statuses;
  for (const auto& c : cases) {
    base::Error mapped = ConvertAPIErrors(c.err);
    // Even an unrecognised error must leave the conversion with a status attached. Checking here,
    // before ToStatus, shows that the conversion itself put it there.
    ASSERT_TRUE(mapped.Payload<grpc::Status>()) << c.name;
    statuses.push_back(ToStatus(mapped));
  }
  auto lines = DecodeWithPython(statuses);
  // Has to be fatal: the loop below indexes lines by the number of cases.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << cases[i].name;
  // An empty error means success, so it must stay empty and turn into an OK status.
  EXPECT_FALSE(ConvertAPIErrors({}));
  EXPECT_TRUE(ToStatus({}).ok());
}

}  // namespace
}  // namespace varneld::server::core
