// The cost of protection per open and per 4 KB read of the daemon alone, in
// this process, with a stand-in client 1 that allows everything (where its
// own time goes), against a bare fanotify group with the daemon's marks and
// against no daemon. Needs root.
//   fanotify_stand_in_bench [directory on the file system to measure] [calls per figure]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "mirror_groups.h"

using namespace vorn::bench;
using namespace vorn::drv;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "fanotify_stand_in_bench";

// Client 1 allowing everything; read-only opens of its tree are not asked.
struct Client : ClientProcess {
  explicit Client(const std::string& rule) {
    if (!fork_child()) return;
    EventReply allow;
    allow.verdict = PORT_VERDICT_ALLOW;
    serve(rule, true, encode_reply(allow), nullptr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!is_root(kProgram)) return 2;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vorn-fanotify-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  for (const char* d : {"protected", "open", "bare", "state"}) fs::create_directories(base / d);
  const std::string prot = (base / "protected" / "f").string(), open = (base / "open" / "f").string(),
                    bare = (base / "bare" / "f").string();
  for (const auto& f : {prot, open, bare}) std::ofstream(f) << std::string(4096, 'x');
  const int ro = O_RDONLY, wr = O_WRONLY | O_APPEND;

  Series none_ro, none_wr, bare_ro, prot_ro, prot_ro_asked, prot_wr, open_ro, open_wr, none_read, prot_read;
  Series r_prot, r_open_ro, r_open_wr, r_read;
  bool pre_content = false;
  for (int round = 0; round < kRounds; ++round) {
    none_ro.add(opens(open, ro, count));
    none_wr.add(opens(open, wr, count));
    none_read.add(reads(prot, count));

    Client client((base / "protected").string());
    const vorn::shield::ShieldOptions o = daemon_options(base / "state");
    vorn::shield::CShieldHost host(o);
    host.start();
    if (!enforcing(host, kProgram)) return 2;
    pre_content = false;
    client.start(o.socket_path);
    for (int i = 0; i < 5000 && host.fanotify()->marked() < 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The daemon's own marks of the protected file, once in place.
    std::vector<GroupMarks> marks;
    for (int i = 0; i < 5000 && !any_answering(marks = marks_of(::getpid(), base / "protected", prot)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!any_answering(marks)) marks = logged_marks(pre_content);
    {
      // The bare groups run beside the daemon on a directory of their own:
      // the two are measured in alternating blocks, so both see the same load.
      MirrorGroups group(marks, base / "bare");
      if (!group.error().empty()) {
        std::fprintf(stderr, "%s: no bare group with the daemon's marks: %s\n", kProgram,
                     group.error().c_str());
        return 2;
      }
      double b = 0, p = 0;
      for (int block = 0; block < 10; ++block) {
        b += opens(bare, ro, count / 10);
        p += opens(prot, ro, count / 10);
      }
      bare_ro.add(b / 10);
      prot_ro.add(p / 10);
    }
    prot_wr.add(opens(prot, wr, count / 10));
    prot_read.add(reads(prot, count));
    open_ro.add(opens(open, ro, count));
    open_wr.add(opens(open, wr, count));
    // Read-only opens asked of client 1 too (post-create switch 0, the
    // driver's default, which the product keeps).
    Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
    Bytes reply(post.size());
    std::uint32_t reply_length = 0;
    host.driver().port_message(post.data(), post.size(), reply.data(), reply.size(), reply_length);
    prot_ro_asked.add(opens(prot, ro, count / 10));
    host.stop();

    r_prot.add(prot_ro.v.back() / bare_ro.v.back());
    r_open_ro.add(open_ro.v.back() / none_ro.v.back());
    r_open_wr.add(open_wr.v.back() / none_wr.v.back());
    r_read.add(prot_read.v.back() / none_read.v.back());
  }

  std::printf("%d calls per figure, %d rounds; per call (min / median / max); pre-content events %s\n", count,
              kRounds, pre_content ? "on" : "off");
  print("no daemon, read-only open", none_ro);
  print("no daemon, write-intent open", none_wr);
  print("no daemon, 4 KB pread", none_read);
  print("bare fanotify permission round trip (open)", bare_ro);
  print("daemon, protected, read-only open (not asked)", prot_ro);
  print("daemon, protected, read-only open (asked)", prot_ro_asked);
  print("daemon, protected, write-intent open (asked)", prot_wr);
  print("daemon, protected, 4 KB pread", prot_read);
  print("daemon, unprotected, read-only open", open_ro);
  print("daemon, unprotected, write-intent open", open_wr);
  std::printf("paired within each round:\n");
  print_ratio("protected read-only open (not asked) / bare", r_prot);
  print_ratio("unprotected read-only open / no daemon", r_open_ro);
  print_ratio("unprotected write-intent open / no daemon", r_open_wr);
  print_ratio("protected pread / no daemon", r_read);
  fs::remove_all(base);
  return 0;
}
