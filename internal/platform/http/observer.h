// ServerObserver: what a server tells whoever counts its traffic. A server
// without one (the default) makes no call at all. Calls come from every I/O
// thread at once and must not block: they run on the request path.
#pragma once

namespace qx::http {

class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // A connection was accepted; connectionClosed follows exactly once.
  virtual void connectionOpened() noexcept = 0;
  virtual void connectionClosed() noexcept = 0;
  // An answer with this status is being written: the handler's, or one the
  // server makes itself (400, 431, 501 and the like).
  virtual void answered(int status) noexcept = 0;
};

}  // namespace qx::http
