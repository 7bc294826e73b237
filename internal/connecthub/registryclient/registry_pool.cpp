#include "internal/connecthub/registryclient/registry_pool.h"

namespace qx::devices {

RegistryPool::RegistryPool(std::size_t idle)
    : work_(io_.get_executor()), capacity_(idle == 0 ? 1 : idle) {
  idle_.reserve(capacity_);
  thread_ = std::thread([this] { io_.run(); });
}

RegistryPool::~RegistryPool() {
  work_.reset();
  io_.stop();
  thread_.join();
  // Sockets go before the context they were made on (a member declared
  // earlier, so destroyed later).
  idle_.clear();
  for (auto& s : sessions_) SSL_SESSION_free(s.session);
}

std::unique_ptr<RegistryConnection> RegistryPool::take(std::string_view origin) {
  std::vector<std::unique_ptr<RegistryConnection>> dead;  // closed outside the lock
  std::unique_ptr<RegistryConnection> found;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->origin != origin) continue;
      std::unique_ptr<RegistryConnection> c = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      if (c->conn.Quiet()) {
        found = std::move(c);
        break;
      }
      dead.push_back(std::move(c));
    }
  }
  return found;
}

void RegistryPool::give(std::unique_ptr<RegistryConnection> conn) {
  std::unique_lock lock(mu_);
  if (idle_.size() < capacity_) {
    idle_.push_back(std::move(conn));
    return;
  }
  lock.unlock();
  conn.reset();  // an extra connection: the idle set is full
}

// Sessions are kept and offered as copies of their own: OpenSSL marks the
// session of a connection freed without a TLS shutdown as not resumable, and
// the hub closes connections without one.
void RegistryPool::keepSession(std::string_view origin, SSL* ssl) {
  SSL_SESSION* current = SSL_get1_session(ssl);
  if (!current) return;
  SSL_SESSION* s = SSL_SESSION_is_resumable(current) == 1 ? SSL_SESSION_dup(current) : nullptr;
  SSL_SESSION_free(current);
  if (!s) return;
  SSL_SESSION* old = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& kept : sessions_) {
      if (kept.origin == origin) {
        old = kept.session;
        kept.session = s;
        s = nullptr;
        break;
      }
    }
    if (s) sessions_.push_back(Session{std::string(origin), s});
  }
  if (old) SSL_SESSION_free(old);
}

void RegistryPool::offerSession(std::string_view origin, SSL* ssl) {
  SSL_SESSION* copy = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& kept : sessions_) {
      if (kept.origin == origin) {
        copy = SSL_SESSION_dup(kept.session);
        break;
      }
    }
  }
  if (!copy) return;
  // SSL_set_session takes its own reference; a session the server no longer
  // accepts only costs a full handshake.
  SSL_set_session(ssl, copy);
  SSL_SESSION_free(copy);
}

}  // namespace qx::devices
