// Helpers shared by the registry client's tests: a small output record, a
// call run to completion, scripted stalls, and the table of answers that
// every client must read the same way.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/codes.h"

namespace qx::devices {

// A small record standing in for the protocol's: enough to see a decoded
// output and an untouched one.
struct Thing {
  std::string ID;
  bool Revoked = false;
};

}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::Thing> {
  static constexpr auto list = std::tuple{field("id", &qx::devices::Thing::ID),
                                          field("revoked", &qx::devices::Thing::Revoked)};
};

namespace qx::devices::registry_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeRegistry;
using testing::Reply;
using Clock = std::chrono::steady_clock;

inline const std::string kUnavailable(codes::kRegistryUnavailable);
inline const std::string kInvalid(codes::kRegistryResponseInvalid);
inline const std::string kRejected(codes::kRegistryRejected);

using Input = std::map<std::string, std::string>;

// Runs one typed call to completion on a fresh io_context.
inline Error run(RegistryHTTP& reg, Thing& out, Context ctx = {},
                 std::string_view action = "device", const Input& in = {{"device_id", "d1"}}) {
  asio::io_context io;
  std::optional<Error> result;
  asio::co_spawn(io, call(reg, std::move(ctx), action, in, out),
                 [&](const std::exception_ptr& ep, Error err) {
                   if (ep) std::rethrow_exception(ep);
                   result = std::move(err);
                 });
  io.run_for(60s);  // only a guard against a hang
  EXPECT_TRUE(result.has_value()) << "call did not finish";
  return result.value_or(Error("unfinished"));
}

inline Error run(RegistryHTTP& reg, Context ctx = {}) {
  Thing out;
  return run(reg, out, std::move(ctx));
}

// Short enough for a quick test, long enough that a loopback answer's headers
// always arrive first, even under a sanitizer on a busy machine.
inline ClientSettings shortDeadline() {
  ClientSettings s;
  s.Timeout = 1s;
  return s;
}

inline std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Waits (bounded) until pred holds; for state another thread reaches.
template <class Pred>
inline bool eventually(Pred pred) {
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(5ms))
    if (pred()) return true;
  return pred();
}

// Headers promising a longer body than the pieces, then silence.
inline Reply stalled(std::vector<std::string> body, std::chrono::milliseconds delay = 0ms,
                     std::string declared = "100000") {
  Reply r;
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::move(declared)}};
  r.body = std::move(body);
  r.delay = delay;
  r.then = Reply::Then::Stall;
  return r;
}

// What a burst of concurrent calls came to.
struct Burst {
  std::vector<Error> errs;  // each call's result
  std::vector<Thing> outs;  // each call's output
  int finishedBeforeCancel = 0;
  Clock::duration afterCancel{};  // from the cancellation to the last answer
};

// Calls "device" once per input, all at once, on one io_context driven by two
// threads as the hub's I/O pool would. With cancelWhen: waits (bounded) until
// it holds, then cancels every call's context.
inline Burst concurrently(RegistryHTTP& reg, std::vector<Input> ins,
                          const std::function<bool()>& cancelWhen = nullptr) {
  const std::size_t n = ins.size();
  Burst burst;
  burst.errs.resize(n);
  burst.outs.resize(n);
  asio::io_context io;
  std::vector<Context> contexts(n);
  std::atomic<int> finished = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // call() holds its input by reference: ins outlives the calls.
    asio::co_spawn(io, call(reg, contexts[i], "device", ins[i], burst.outs[i]),
                   [&, i](const std::exception_ptr&, Error e) {
                     burst.errs[i] = std::move(e);
                     ++finished;
                   });
  }
  auto guard = asio::make_work_guard(io);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  auto cancelled = Clock::now();
  if (cancelWhen) {
    EXPECT_TRUE(eventually(cancelWhen));
    burst.finishedBeforeCancel = finished;
    cancelled = Clock::now();
    for (auto& ctx : contexts) ctx.cancel();
  }
  EXPECT_TRUE(eventually([&] { return finished == static_cast<int>(n); }));
  burst.afterCancel = Clock::now() - cancelled;
  guard.reset();
  a.join();
  b.join();
  return burst;
}

// A file holding text, removed at the end of the test.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text)
      : path_(::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".pem") {
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One answer of the registry and what the call must make of it. reader: the
// answer's data text, whose own decoding error the call must return unchanged.
struct AnswerCase {
  std::string name;
  Reply reply;
  std::string err = "";  // expected error ("" = success)
  std::optional<std::string> reader =
      std::nullopt;              // expected: the reader's error for this data text
  std::string id = "untouched";  // output's id afterwards
};

// Checks what a call made of c's answer: err, and the output's id when it
// succeeded. A reader error must be the reader's own, not a registry code.
inline void expectAnswerRead(const AnswerCase& c, const Error& err, const Thing& out) {
  if (c.reader) {
    Thing probe;
    const Error want = json::decode(*c.reader, probe, json::Mode::Lenient);
    ASSERT_TRUE(want);
    EXPECT_FALSE(want.text().starts_with("CONNECT_"));
    EXPECT_EQ(err, want) << err.text();
  } else {
    EXPECT_EQ(err, Error(c.err)) << err.text();
  }
  if (!err) {
    EXPECT_EQ(out.ID, c.id);
  }
}

inline std::vector<AnswerCase> answerCases() {
  auto chunked = [](std::vector<std::string> pieces) {
    Reply r = Reply::JSON(200, "");
    r.body = std::move(pieces);
    r.chunked = true;
    return r;
  };
  auto with = [](Reply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  auto bodiless = [](int status) {
    Reply r;
    r.status = status;
    return r;
  };
  Reply cutOff = stalled({R"({"data":{"id")"});
  cutOff.then = Reply::Then::Close;

  return {
      {"data and extra members",
       Reply::JSON(200, R"({"data":{"id":"a","x":[1,{}]},"more":true})"),
       "",
       {},
       "a"},
      {"text after the envelope",
       Reply::JSON(200, R"( {"data":{"id":"b"}} trailing <html>)"),
       "",
       {},
       "b"},
      {"keys in other letter case",
       Reply::JSON(200, R"({"DATA":{"ID":"c"},"Error":""})"),
       "",
       {},
       "c"},
      {"null error", Reply::JSON(200, R"({"error":null,"data":{"id":"d"}})"), "", {}, "d"},
      {"chunked body", chunked({R"({"da)", R"(ta":{"i)", R"(d":"e"}})"}), "", {}, "e"},
      {"null data leaves output", Reply::JSON(200, R"({"data":null})"), ""},
      {"empty object", Reply::JSON(200, "{}"), "", std::string("")},
      {"top-level null", Reply::JSON(200, "null"), "", std::string("")},
      {"data of the wrong type", Reply::JSON(200, R"({"data":[1]})"), "", std::string("[1]")},
      {"204 empty", bodiless(204), kInvalid},
      {"502 HTML",
       with(Reply::JSON(502, "<html><body>Bad Gateway</body></html>"), "Content-Type", "text/html"),
       kInvalid},
      {"empty 200", Reply::JSON(200, ""), kInvalid},
      {"array", Reply::JSON(200, "[1]"), kInvalid},
      {"string", Reply::JSON(200, R"("CONNECT_X")"), kInvalid},
      {"number", Reply::JSON(200, "42"), kInvalid},
      {"error of the wrong type", Reply::JSON(200, R"({"error":5,"data":{"id":"x"}})"), kInvalid},
      {"incomplete envelope", Reply::JSON(200, R"({"data":{"id":"x"})"), kInvalid},
      {"body cut off", cutOff, kInvalid},
      {"302 not followed",
       with(Reply::JSON(302, R"({"error":""})"), "Location", "/quorix/internal/bpi/other"),
       kRejected},
      {"500 empty error", Reply::JSON(500, R"({"error":""})"), kRejected},
      {"500 without error", Reply::JSON(500, R"({"data":{"id":"x"}})"), kRejected},
      {"500 coded error", Reply::JSON(500, R"({"error":"CONNECT_DEVICE_UNKNOWN"})"),
       "CONNECT_DEVICE_UNKNOWN"},
      {"200 coded error", Reply::JSON(200, R"({"data":{"id":"x"},"error":"CONNECT_CODE_USED"})"),
       "CONNECT_CODE_USED"},
      {"bare prefix", Reply::JSON(200, R"({"error":"CONNECT_"})"), "CONNECT_"},
      {"lower-case prefix", Reply::JSON(200, R"({"error":"connect_code_used"})"), kRejected},
      {"plain error text", Reply::JSON(200, R"({"error":"database is down"})"), kRejected},
      {"envelope then stall", stalled({R"({"data":{"id":"s"}})"}), "", {}, "s"},
      {"huge declared length",
       stalled({R"({"data":{"id":"h"}} )"}, 0ms, "1000000000000"),
       "",
       {},
       "h"},
  };
}

}  // namespace qx::devices::registry_test
