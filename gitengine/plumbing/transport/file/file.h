// Local repositories: the service runs as a child process of its own
// ("git-upload-pack <path>"), its standard streams carrying the protocol.
#pragma once

#include <memory>
#include <string>

#include "gitengine/plumbing/transport/endpoint.h"
#include "gitengine/plumbing/transport/internal/common/common.h"

namespace gitengine::plumbing::transport::file {

inline const base::Error ErrExecPathLineTooLong = base::Error::New("Couldn't read exec-path line all at once");

// The transport of the scheme table's "file" entry: "git-upload-pack" and
// "git-receive-pack" as found on PATH or in git's own program folder.
std::shared_ptr<Transport> DefaultClient();

// A runner of the given programs (names or paths) for the two services;
// credentials are not used.
std::shared_ptr<internal::common::Commander> NewRunner(std::string upload_pack_bin, std::string receive_pack_bin);

// The path of a program: looked up on PATH, then in the folder that
// "git --exec-path" prints.
base::Result<std::string> FindProgram(const std::string& program);

// The process's own standard input, output and error, for serving a service
// over them (internal::common::ServeUploadPack); closing the output does
// nothing, the process keeps it.
const internal::common::ServerCommand& DefaultServerCommand();

}  // namespace gitengine::plumbing::transport::file
