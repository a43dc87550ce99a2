// The serving side of the engine: a transport whose sessions answer from the
// repositories a Loader opens instead of asking a remote. Upload-pack
// sessions advertise the repository's references and send the objects a
// request asks for; nothing in the system serves through it, but a client
// of the engine (or git, over the process's own streams) can fetch from it.
#pragma once

#include <memory>

#include "gitengine/plumbing/transport/server/loader.h"
#include "gitengine/plumbing/transport/transport.h"

namespace gitengine::plumbing::transport::server {

inline const base::Error ErrShallowNotSupported = base::Error::New("shallow not supported");
inline const base::Error ErrReceivePackNotServed = base::Error::New("receive-pack is not served");

// Serves the repositories that `loader` opens (it must outlive the
// transport). Receive-pack sessions are refused with ErrReceivePackNotServed.
std::shared_ptr<Transport> NewServer(Loader& loader);

// The server over DefaultLoader().
Transport& DefaultServer();

}  // namespace gitengine::plumbing::transport::server
