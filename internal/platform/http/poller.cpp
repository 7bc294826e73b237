/*
 * Nests an epoll set inside Asio: the set's own descriptor turns readable when a registered socket
 * has events, so one Asio wait covers them all. Each wake-up drains the set through the dispatch
 * callback and waits again until stopped.
 */
#include "internal/platform/http/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

namespace qx::http {

std::shared_ptr<Poller> Poller::make(const boost::asio::any_io_executor& ex, Dispatch dispatch) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Poller>(new Poller(ex, std::move(dispatch), fd));
}

Poller::Poller(const boost::asio::any_io_executor& ex, Dispatch dispatch, int epollFd)
    : set_(ex, epollFd), dispatch_(std::move(dispatch)) {}

Poller::~Poller() = default;

Error Poller::add(int fd, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // The kernel hands this pointer back untouched, so it must stay valid while events can arrive.
  ev.data.ptr = tag;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return Error(std::strerror(errno));
  return {};
}

void Poller::start() {
  boost::asio::post(set_.get_executor(), [self = shared_from_this()] {
    self->stopped_ = false;
    // A repeated start must not put a second wait on the set.
    if (!self->armed_) self->arm();
  });
}

void Poller::stop() {
  boost::asio::post(set_.get_executor(), [self = shared_from_this()] {
    // Cancelling cannot recall a wait whose handler is already queued; the flag stops that one.
    self->stopped_ = true;
    boost::system::error_code ec;
    self->set_.cancel(ec);
  });
}

void Poller::arm() {
  armed_ = true;
  set_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this()](const boost::system::error_code& ec) {
                    self->armed_ = false;
                    if (ec || self->stopped_) return;
                    self->drain();
                    self->arm();
                  });
}

void Poller::drain() {
  epoll_event events[128];
  for (;;) {
    const int n = ::epoll_wait(set_.native_handle(), events, 128, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) dispatch_(events[i].data.ptr, events[i].events);
    // A full batch may hide more: 300 ready sockets take three calls, 128, 128 and 44.
    if (n < 128) return;
  }
}

}  // namespace qx::http
