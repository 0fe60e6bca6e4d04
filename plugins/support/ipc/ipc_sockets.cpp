#include "ipc_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vorn::ipc {

std::string address_text(const sockaddr_storage& ss, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
    port = ntohs(in6.sin6_port);
  } else {
    port = 0;
  }
  return text;
}

void endpoint(int fd, bool local, std::string& address, std::uint16_t& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0 || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
    throw boost::system::system_error(
        boost::system::error_code(rc != 0 ? errno : EAFNOSUPPORT, boost::system::system_category()),
        local ? "local_endpoint" : "remote_endpoint");
  address = address_text(ss, port);
}

AddrList::AddrList(const std::string& host, std::uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) throw std::runtime_error("[ipc] cannot resolve \"" + host + "\": " + ::gai_strerror(rc));
}

AddrList::~AddrList() {
  if (head) ::freeaddrinfo(head);
}

namespace {

// Threads that serve one connection after another (CIpcSettings::reuse_threads):
// one that is done waits a while for the next task before it ends.
class ThreadPool {
 public:
  static ThreadPool& instance() {
    // Never destroyed: a thread may still be finishing as the process ends.
    static ThreadPool* pool = new ThreadPool;
    return *pool;
  }

  // Runs fn on a waiting thread, or a new one; false when none could be made.
  bool run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_ > tasks_.size()) {
        tasks_.push_back(std::move(fn));
        cv_.notify_one();
        return true;
      }
    }
    auto* task = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
      delete task;
      return false;
    }
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kStack);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, &ThreadPool::main, task);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) delete task;
    return rc == 0;
  }

 private:
  // Enough for a connection's callbacks and TLS, far less than the default:
  // a new thread costs less, and many wait in little memory.
  static constexpr std::size_t kStack = 512u << 10;
  static constexpr std::size_t kMostIdle = 256;
  static constexpr auto kLinger = std::chrono::seconds(30);

  static void* main(void* arg) {
    std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
    run_one(*first);
    first.reset();
    instance().wait_for_tasks();
    return nullptr;
  }

  static void run_one(std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it holds goes before the thread waits
  }

  void wait_for_tasks() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (idle_ < kMostIdle) {
      ++idle_;
      const bool got = cv_.wait_for(lock, kLinger, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_one(fn);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;  // threads waiting (some may have a task already)
};

}  // namespace

bool run_on_pool_thread(std::function<void()> fn) {
  return ThreadPool::instance().run(std::move(fn));
}

}  // namespace vorn::ipc
