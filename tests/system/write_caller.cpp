// Writes to a file through one way of asking the kernel, as a tamperer's
// program would: the write-intent open calls taken by their own call numbers
// (not through the C library, which turns open and creat into openat),
// io_uring, the 32-bit call gate of a 64-bit program, a descriptor opened
// before it was told to write, a shared mapping written in memory (its
// descriptor and mapping kept), and a truncate by path.
//   write_caller <how> <file> <text>
// Prints one line and ends with its code:
//   written pid=<pid> at=<CLOCK_MONOTONIC ns when the change was done> took_us=<n>   0
//   refused pid=<pid> errno=<n> step=<call> took_us=<n>                             1
//   failed <what>                                                                    2
//   unsupported <why>                                                                77
// After a change it keeps running, its descriptor open, until SIGTERM (a
// tamperer that holds the file open; its process can be looked at). "held"
// opens the file for writing at once, prints "held pid=<pid>" and writes
// only on SIGUSR1. Each wait ends by itself after 10 minutes.
// "openat2-race" takes a count for the text: that many races of openat2 for
// reading and writing against a second thread that changes the call's flags
// in memory to read-only 0.5 to 20 us later (before or after the kernel has
// copied them), and prints what the opens gave, then ends:
//   races=<n> writable=<n> read_only=<n> refused=<n>                                0
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long started_ns = 0;
sigset_t told;

// The next of the signals the program waits for; false after 10 minutes.
bool await_signal(int sig) {
  const timespec limit{600, 0};
  return sigtimedwait(&told, nullptr, &limit) == sig;
}

[[noreturn]] void written() {
  const long long at = now_ns();
  std::printf("written pid=%d at=%lld took_us=%lld\n", ::getpid(), at, (at - started_ns) / 1000);
  std::fflush(stdout);
  await_signal(SIGTERM);
  std::exit(0);
}

[[noreturn]] void refused(int err, const char* step) {
  std::printf("refused pid=%d errno=%d step=%s took_us=%lld\n", ::getpid(), err, step,
              (now_ns() - started_ns) / 1000);
  std::exit(1);
}

[[noreturn]] void unsupported(const std::string& why) {
  std::printf("unsupported %s\n", why.c_str());
  std::exit(77);
}

// The rest of the text through fd; a short write is a failure.
[[noreturn]] void write_through(int fd, const std::string& text) {
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0) refused(errno, "write");
  if (static_cast<std::size_t>(n) != text.size()) {
    std::printf("failed short write (%zd of %zu bytes)\n", n, text.size());
    std::exit(2);
  }
  written();
}

// ---- io_uring without liburing: one ring, one operation at a time.

class Ring {
 public:
  Ring() {
    io_uring_params p{};
    fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &p));
    if (fd_ < 0) unsupported(std::string("io_uring_setup: ") + std::strerror(errno));
    const std::size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    auto map = [&](std::size_t size, off_t what) {
      void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, what);
      if (at == MAP_FAILED) unsupported(std::string("io_uring mmap: ") + std::strerror(errno));
      return static_cast<char*>(at);
    };
    char* sq = map(sq_size, IORING_OFF_SQ_RING);
    char* cq = map(cq_size, IORING_OFF_CQ_RING);
    sqes_ = reinterpret_cast<io_uring_sqe*>(map(p.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES));
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  }

  // Submits the operation and waits for its result (the call's return value or -errno).
  int run(const io_uring_sqe& op) {
    const unsigned tail = *sq_tail_;
    const unsigned slot = tail & sq_mask_;
    sqes_[slot] = op;
    sq_array_[slot] = slot;
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    for (;;) {
      const int rc =
          static_cast<int>(::syscall(SYS_io_uring_enter, fd_, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0));
      if (rc >= 0 || errno != EINTR) break;
    }
    const unsigned head = *cq_head_;
    if (head == __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE)) {
      std::printf("failed io_uring gave no completion\n");
      std::exit(2);
    }
    const int res = cqes_[head & cq_mask_].res;
    __atomic_store_n(cq_head_, head + 1, __ATOMIC_RELEASE);
    return res;
  }

 private:
  int fd_ = -1;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

[[noreturn]] void through_io_uring(const char* file, const std::string& text) {
  Ring ring;
  io_uring_sqe open{};
  open.opcode = IORING_OP_OPENAT;
  open.fd = AT_FDCWD;
  open.addr = reinterpret_cast<std::uint64_t>(file);
  open.open_flags = O_WRONLY | O_CLOEXEC;
  const int fd = ring.run(open);
  if (fd < 0) refused(-fd, "io_uring openat");
  io_uring_sqe write{};
  write.opcode = IORING_OP_WRITE;
  write.fd = fd;
  write.addr = reinterpret_cast<std::uint64_t>(text.data());
  write.len = static_cast<unsigned>(text.size());
  write.off = 0;
  const int n = ring.run(write);
  if (n < 0) refused(-n, "io_uring write");
  if (static_cast<std::size_t>(n) != text.size()) {
    std::printf("failed short io_uring write (%d of %zu bytes)\n", n, text.size());
    std::exit(2);
  }
  written();
}

// ---- the 32-bit call gate: i386 call numbers, arguments that fit 32 bits.

#if defined(__x86_64__)
constexpr long kI386Write = 4, kI386Open = 5, kI386GetPid = 20;

long int80(long nr, long a, long b, long c) {
  long ret;
  // The gate clears r8-r11 of a 64-bit caller.
  asm volatile("int $0x80"
               : "=a"(ret)
               : "a"(nr), "b"(a), "c"(b), "d"(c)
               : "memory", "r8", "r9", "r10", "r11");
  return static_cast<int>(ret);
}

[[noreturn]] void through_int80(const char* file, const std::string& text) {
  // The gate takes 32-bit pointers: the path and the text go below 2 GB.
  const std::size_t need = std::strlen(file) + 1 + text.size();
  char* low = static_cast<char*>(
      ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (low == MAP_FAILED) unsupported(std::string("no memory below 2 GB: ") + std::strerror(errno));
  std::strcpy(low, file);
  char* body = low + std::strlen(file) + 1;
  std::memcpy(body, text.data(), text.size());
  const long fd = int80(kI386Open, reinterpret_cast<long>(low), O_WRONLY, 0);
  if (fd < 0) refused(static_cast<int>(-fd), "int 0x80 open");
  const long n = int80(kI386Write, fd, reinterpret_cast<long>(body), static_cast<long>(text.size()));
  if (n < 0) refused(static_cast<int>(-n), "int 0x80 write");
  if (static_cast<std::size_t>(n) != text.size()) {
    std::printf("failed short int 0x80 write (%ld of %zu bytes)\n", n, text.size());
    std::exit(2);
  }
  written();
}

// The gate answers here (a kernel without IA32 emulation, or with it turned
// off, kills the caller or gives ENOSYS).
[[noreturn]] void probe_int80() {
  const long pid = int80(kI386GetPid, 0, 0, 0);
  if (pid != ::getpid()) unsupported("int 0x80 getpid gave " + std::to_string(pid));
  std::printf("int 0x80 answers\n");
  std::exit(0);
}
#else
[[noreturn]] void through_int80(const char*, const std::string&) {
  unsupported("the 32-bit call gate is x86-64's");
}
[[noreturn]] void probe_int80() {
  unsupported("the 32-bit call gate is x86-64's");
}
#endif

[[noreturn]] void held(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("failed open before the write: %s\n", std::strerror(errno));
    std::exit(2);
  }
  std::printf("held pid=%d\n", ::getpid());
  std::fflush(stdout);
  if (!await_signal(SIGUSR1)) {
    std::printf("failed no SIGUSR1 (ended, or 10 minutes passed)\n");
    std::exit(2);
  }
  started_ns = now_ns();
  write_through(fd, text);
}

// Opened for reading and writing, mapped shared, the text written over the
// file's first bytes in memory: no write call at all.
[[noreturn]] void through_mapping(const char* file, const std::string& text) {
  const int fd = ::open(file, O_RDWR | O_CLOEXEC);
  if (fd < 0) refused(errno, "open");
  void* map = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) refused(errno, "mmap");
  std::memcpy(map, text.data(), text.size());
  written();
}

[[noreturn]] void openat2_races(const char* file, int races) {
  int writable = 0, read_only = 0, refused_opens = 0;
  for (int i = 0; i < races; ++i) {
    open_how how{};
    how.flags = O_RDWR | O_CLOEXEC;
    std::atomic<bool> go{false};
    const long long delay_ns = 500 + (static_cast<long long>(i) * 7919) % 19500;
    std::thread flip([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      const long long until = now_ns() + delay_ns;
      while (now_ns() < until) {
      }
      reinterpret_cast<volatile std::uint64_t&>(how.flags) = O_RDONLY | O_CLOEXEC;
    });
    go.store(true, std::memory_order_release);
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file, &how, sizeof how));
    flip.join();
    if (fd < 0) {
      ++refused_opens;
      continue;
    }
    ++((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? read_only : writable);
    ::close(fd);
  }
  std::printf("races=%d writable=%d read_only=%d refused=%d\n", races, writable, read_only, refused_opens);
  std::exit(0);
}

int open_result(long rc, const char* step) {
  if (rc < 0) refused(errno, step);
  return static_cast<int>(rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: write_caller <how> <file> <text>\n");
    return 2;
  }
  const std::string how = argv[1];
  const char* file = argv[2];
  const std::string text = argv[3];
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  sigaddset(&told, SIGTERM);
  sigprocmask(SIG_BLOCK, &told, nullptr);
  started_ns = now_ns();
  if (how == "open") {
#ifdef SYS_open
    write_through(open_result(::syscall(SYS_open, file, O_WRONLY | O_CLOEXEC), "open"), text);
#else
    unsupported("no open call on this architecture");
#endif
  }
  if (how == "openat")
    write_through(open_result(::syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CLOEXEC), "openat"), text);
  if (how == "openat2") {
    open_how o{};
    o.flags = O_WRONLY | O_CLOEXEC;
    write_through(open_result(::syscall(SYS_openat2, AT_FDCWD, file, &o, sizeof o), "openat2"), text);
  }
  if (how == "creat") {
#ifdef SYS_creat
    write_through(open_result(::syscall(SYS_creat, file, 0644), "creat"), text);
#else
    unsupported("no creat call on this architecture");
#endif
  }
  if (how == "io_uring") through_io_uring(file, text);
  if (how == "int80") through_int80(file, text);
  if (how == "int80-probe") probe_int80();
  if (how == "held") held(file, text);
  if (how == "mmap") through_mapping(file, text);
  if (how == "openat2-race") openat2_races(file, std::atoi(text.c_str()));
  if (how == "truncate") {
    if (::truncate(file, 0) != 0) refused(errno, "truncate");
    written();
  }
  std::fprintf(stderr, "write_caller: unknown way %s\n", how.c_str());
  return 2;
}
