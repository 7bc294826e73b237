/*
 * Holds the engine-independent part of a connection: running statements without rows, caching
 * prepared ones and recording failures.
 */
#include "internal/registry/conn.h"

#include <utility>

namespace qx::registry {

Error Stmt::run() {
  switch (step()) {
    case Step::Done:
      return Error();
    case Step::Row:  // a statement that was expected to return nothing
      return conn_->fail("statement returned rows");
    case Step::Failed:
      break;
  }
  return Error(codes::kUnavailable);
}

Stmt Conn::query(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(this, it->second.get());
  std::unique_ptr<StmtImpl> st = prepare(sql);
  // A failed prepare isn't cached, so the next use tries again.
  if (st == nullptr) return Stmt(this, nullptr);
  // Taken before the move empties st; the cache owns the statement from then on.
  StmtImpl* raw = st.get();
  cache_.emplace(sql, std::move(st));
  return Stmt(this, raw);
}

Error Conn::fail(std::string message, bool constraint, bool retryable) {
  message_ = std::move(message);
  constraint_ = constraint;
  retryable_ = retryable;
  return Error(codes::kUnavailable);
}

}  // namespace qx::registry
