#include "internal/platform/redis/client.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/redis/connection.h"

namespace qx::redis {

namespace {

namespace asio = boost::asio;

std::string sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

Script::Script(std::string source) : source_(std::move(source)), sha1_(sha1Hex(source_)) {}

Client::Client(ClientOptions options)
    : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

// NOLINTNEXTLINE(bugprone-exception-escape): only posting can throw (no memory): the process ends
Client::~Client() {
  // Calls still in flight end on their connections' executors; nothing here
  // waits.
  for (auto& [context, connection] : connections_) {
    asio::post(connection->executor(), [c = connection] { c->shutdown(); });
  }
}

std::shared_ptr<Connection> Client::connectionFor(asio::any_io_executor executor) {
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  std::lock_guard lock(mu_);
  for (const auto& [c, connection] : connections_) {
    if (c == context) return connection;
  }
  // On the context's own executor, not the caller's: a caller running on a
  // strand of its own must not serialise everyone else's calls.
  asio::any_io_executor base = executor;
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    base = s->get_inner_executor();
  }
  auto connection = std::make_shared<Connection>(std::move(base), options_);
  connections_.emplace_back(context, connection);
  return connection;
}

asio::awaitable<Error> Client::command(std::vector<std::string> args, Reply& out) {
  // An empty command would be sent and never answered.
  std::string formatted = args.empty() ? std::string() : formatCommand(args);
  if (formatted.empty()) co_return Error("redis command invalid");
  co_return co_await send(std::move(formatted), out);
}

asio::awaitable<Error> Client::send(std::string formatted, Reply& out) {
  std::shared_ptr<Connection> connection = connectionFor(co_await asio::this_coro::executor);
  Connection::Result result;
  if (connection->runsOnThisThread()) {
    result = co_await connection->call(std::move(formatted));
  } else {
    result = co_await asio::co_spawn(connection->executor(), connection->call(std::move(formatted)),
                                     asio::use_awaitable);
  }
  out = std::move(result.reply);
  if (options_->onOutcome) options_->onOutcome(!result.err);
  co_return std::move(result.err);
}

asio::awaitable<Error> Client::eval(const Script& script, std::vector<std::string> keys,
                                    std::vector<std::string> args, Reply& out) {
  const std::string keyCount = std::to_string(keys.size());
  std::vector<std::string_view> command;
  command.reserve(3 + keys.size() + args.size());
  command.push_back("EVALSHA");
  command.push_back(script.sha1());
  command.push_back(keyCount);
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  if (Error err = co_await send(formatCommand(command), out)) co_return err;
  // A server that has not seen the script yet (or has forgotten it) gets
  // its text once; it keeps it for the EVALSHAs that follow.
  if (out.isError() && out.str.starts_with("NOSCRIPT")) {
    command[0] = "EVAL";
    command[1] = script.source();
    co_return co_await send(formatCommand(command), out);
  }
  co_return Error();
}

}  // namespace qx::redis
