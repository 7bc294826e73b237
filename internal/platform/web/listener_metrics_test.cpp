// A real server with a listener's metrics as its observer: answers counted
// by status (the server's own refusals included) and open connections.
#include "internal/platform/web/listener_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/metrics/testing/exposition.h"
#include "internal/platform/web/router.h"

namespace qx::web {
namespace {

using http::test::Client;

// Two GET routes that answer 200, and the router's own 404 and 405.
http::Handler healthRoutes() {
  // The returned handler captures the shared pointer, which keeps the router alive after this
  // function returns.
  auto router = std::make_shared<Router>();
  for (const char* path : {"/healthz", "/readyz"}) {
    router->handle("GET", path,
                   [](http::Request&, http::Response& w) { return w.send(200, "ok\n"); });
  }
  return [router](http::Request& r, http::Response& w) { return router->serve(r, w); };
}

// Sends requests over real sockets, then reads the counts back from the written exposition. The
// metric set is declared before the server, so it is destroyed after the server and its observer.
TEST(ListenerMetrics, CountsAnswersByStatusAndOpenConnections) {
  metrics::MetricSet registry;
  http::IoPool pool(2, http::IoPool::Layout::PerThread);
  http::ServerOptions o;
  // Port 0 lets the system choose a free port, so the address to connect to is read only after
  // listen() succeeds.
  o.address = "127.0.0.1:0";
  // Small enough that the 8192-byte header sent below goes over it and draws the 431.
  o.maxHeaderBytes = 4096;
  o.observer = NewListenerMetrics(registry, "test_", "service");
  http::Server server(pool, o, healthRoutes());
  ASSERT_TRUE(server.listen().ok());
  // serve() gets a thread of its own, leaving this one free to act as the client.
  std::thread serving([&] { (void)server.serve(); });
  const std::string address = server.address();
  auto scrape = [&] {
    std::string text;
    registry.write(text);
    return metrics::parseExposition(text);
  };
  // The key must match the written series exactly, label order included.
  auto count = [&](const char* status) {
    return scrape()["test_http_requests_total{listener=\"service\",status=\"" +
                    std::string(status) + "\"}"];
  };
  const std::string open = "test_open_connections{listener=\"service\"}";

  {
    Client keep(address);  // one connection, three answers
    keep.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(keep.read().status, 200);
    keep.send("GET /nope HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(keep.read().status, 404);
    // The path exists but only for GET, hence 405 and not 404.
    keep.send("POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(keep.read().status, 405);
    Client second(address);
    second.send("GET /readyz HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(second.read().status, 200);
    // Both clients are still in scope with their connections open: three answers on the first one
    // still make it one connection.
    EXPECT_EQ(scrape()[open], 2);
    // Refusals the server makes itself.
    Client noHost(address);
    // HTTP/1.1 requires a Host header, so leaving it out gets a 400.
    noHost.send("GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(noHost.read().status, 400);
    Client big(address);
    big.send("GET /healthz HTTP/1.1\r\nHost: h\r\nX: " + std::string(8192, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.read().status, 431);
    Client weird(address);
    // A transfer coding the server does not implement gets a 501.
    weird.send("GET /healthz HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(weird.read().status, 501);
  }
  // One from /healthz on the first connection and one from /readyz on the second.
  EXPECT_EQ(count("200"), 2);
  EXPECT_EQ(count("404"), 1);
  EXPECT_EQ(count("405"), 1);
  EXPECT_EQ(count("400"), 1);
  EXPECT_EQ(count("431"), 1);
  EXPECT_EQ(count("501"), 1);
  // Each status drawn above has a series of its own, so nothing falls through to this one.
  EXPECT_EQ(count("other"), 0);
  // Every connection closed: the gauge comes back to zero.
  EXPECT_TRUE(http::test::waitFor([&] { return scrape()[open] == 0; })) << scrape()[open];

  // Close comes before join: the thread ends only once serve() returns.
  server.close();
  serving.join();
}

}  // namespace
}  // namespace qx::web
