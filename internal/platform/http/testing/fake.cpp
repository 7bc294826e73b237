/*
 * Lets a handler run to its end in memory, with its input taken from plain fields and its answer
 * left in others. The request target is split once, at construction, and serveFake then drives the
 * handler's coroutine. Call counters do more than record: they make a second body read fail,
 * ignore a second send and freeze the headers after the first.
 */
#include "internal/platform/http/testing/fake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/core/ascii.h"
#include "internal/platform/http/target.h"

namespace qx::http {

FakeRequest::FakeRequest(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {
  TargetParts parts;
  if (splitTarget(method_, target_, parts)) {
    rawPath_ = std::string(parts.rawPath);
    rawQuery_ = std::string(parts.rawQuery);
    hasQuery_ = parts.hasQuery;
    // A malformed escape may leave path_ half decoded, so the raw path replaces it.
    if (!unescapePath(rawPath_, path_)) path_ = rawPath_;
  }
}

std::string_view FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool FakeRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

boost::asio::awaitable<Body> FakeRequest::readBody(std::size_t limit) {
  // Counted before the wait, so a test can see that a read has begun while the gate holds it.
  ++bodyReads;
  bodyLimit = limit;
  if (bodyGate != nullptr) {
    // as_tuple returns the timer's error as a value, so cancelling the gate resumes the read
    // instead of throwing.
    co_await bodyGate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  Body b;
  if (bodyReads > 1 || bodyFails) {
    b.status = BodyStatus::Failed;
  } else if (body.size() > limit) {
    b.status = BodyStatus::TooLarge;
  } else {
    b.status = BodyStatus::Ok;
    b.data = body;
  }
  co_return b;
}

void FakeResponse::setHeader(std::string_view name, std::string_view value) {
  if (sends > 0) return;
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(name, value);
}

std::string_view FakeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

boost::asio::awaitable<void> FakeResponse::send(int s, std::string b) {
  // Counted before the gate, so sent() is already true while status is still 0.
  if (++sends > 1) co_return;
  if (sendGate != nullptr) {
    co_await sendGate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  status = s;
  body = std::move(b);
}

void serveFake(const Handler& handler, FakeRequest& req, FakeResponse& res) {
  boost::asio::io_context io;
  // The handler's references stay valid because run() below returns only when the coroutine has
  // finished.
  boost::asio::co_spawn(io, handler(req, res), boost::asio::detached);
  io.run();
}

}  // namespace qx::http
