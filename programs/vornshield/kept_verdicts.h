#pragma once
// Host A's verdicts of read-only opens that it lets be kept, and the writers
// it let through that are still open. A kept verdict answers a later
// read-only open of the same file at once while the file is as it was
// judged (size and times); a write-intent open of the file drops it first.
// Where host A lets every open of the file pass (its writes are checked once
// done), the kernel is told to stop holding the file's opens at all: an
// ignore mask on its mark, which the kernel clears itself at the file's first
// change, and which every drop takes off.
// A file host A has just put back is kept on its word; the first open of it
// since is still asked once, to learn whether every open of it passes.
// Writers are known by the file's handle, so the notice of their close ends
// them whatever name the file has then (or none: put back as a new file).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "file_handles.h"
#include "recent_map.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

// A file as it was when its event came.
struct Identity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st);

std::int64_t realtime_ns();

// What a kept verdict does for a read-only open.
enum class KeptAnswer {
  none,   // nothing kept for the file as it is: asked
  allow,  // answered at once
  ask,    // put back lately: asked once more, whether every open of it passes
};

class CKeptVerdicts {
 public:
  // At most about this many verdicts: past that, those asked for least
  // lately go; 0: none kept.
  explicit CKeptVerdicts(std::size_t most) : most_(most), kept_(most) {}
  bool enabled() const { return most_ > 0; }
  // What a kept verdict does for a read-only open of the file as it is;
  // generation receives the drops so far, for keep().
  KeptAnswer allows(const Inode& inode, const Identity& id, std::uint64_t& generation);
  // Whether allows() would answer the file as it is at once (it changes nothing).
  bool allows_at_once(const Inode& inode, const Identity& id);
  // allows_at_once(), and whether no process holds the file open for
  // writing now, asked of the file's standing lease (taken again where it
  // stands, which the kernel grants only while none does): no (no kept
  // answer, or a writer), unknown_writers (no lease stands: the caller asks
  // the kernel another way), no_writers. unwritten: the caller found none
  // since the open's event came, and the kernel is not asked again.
  enum class AtOnce { no, unknown_writers, no_writers };
  AtOnce allows_at_once_unwritten(const Inode& inode, const Identity& id, bool unwritten = false);
  // The permission group whose opens of files every open passes of are let be.
  void quiet_through(int group_fd) { group_fd_ = group_fd; }
  // Keeps host A's allow asked at generation for an event read at read_ns,
  // unless a drop or a writer came since or the file changed too lately
  // (a file put back is kept as host A put it back).
  // every_open: host A lets every open of it pass; fd is the event's
  // descriptor of the file and path its protected path, to stop holding its
  // opens and to hold them again.
  void keep(const Inode& inode, const Identity& id, std::uint64_t generation, std::int64_t read_ns,
            bool every_open = false, int fd = -1, const std::string& path = {});
  // Host A's answer to an open asked once more of a file put back, when
  // keep() did not keep it: refused, the verdict goes; let be kept (another
  // file's drop came meanwhile), the next open asks again; else the verdict
  // stands as host A put the file back.
  void asked_again(const Inode& inode, const Identity& id, bool allowed, bool keepable);
  // Files whose opens the kernel does not hold now.
  std::size_t quiet();
  // A write-intent open or a write of the file seen.
  void drop_inode(const Inode& inode);
  // Host A's drop: one file (nullopt inode: none found, the generation alone moves) or all.
  void drop_one(const std::optional<Inode>& inode);
  void drop_all();
  // The drops so far (a file put back is looked at after reading it).
  std::uint64_t generation();
  // A file host A has just put back: its reads are kept as it stands, unless
  // a drop came since generation.
  void keep_restored(const Inode& inode, const Identity& id, std::uint64_t generation);
  std::size_t count();

  // A write-intent open let through; key: the file's handle key, path its
  // protected path, pid the opener's process, id the file as it was opened.
  void writer_opened(const Inode& inode, const std::string& key, const std::string& path = {}, int pid = 0,
                     const Identity& id = {});
  // The close of a written file, by its handle key.
  void writer_closed(const std::string& key);
  bool writer_open(const Inode& inode);
  std::size_t writers();
  // A file an open writer holds (a descriptor or a mapping: its close comes
  // when both are gone), as it was last looked at.
  struct Writer {
    Inode inode;
    std::string path;
    int pid = 0;
    Identity seen;
  };
  std::vector<Writer> open_writers();
  // The file an open writer holds looked at again: true when it changed
  // since it was last looked at.
  bool writer_seen(const Inode& inode, const Identity& id);
  // Called, outside the lock, when a writer is let through or a file's
  // opens are let be: there is something to look at.
  void on_writer(std::function<void()> hook);
  // Files whose times are looked at (swept), as no event shows a write
  // through a shared mapping of them: those whose opens the kernel lets be
  // (it then sees no open of them either), and those whose reads host A let
  // be kept while their writes are refused (a writer may hold a descriptor
  // from before the protection, or from a race, and map it).
  // A swept file with a read lease is not looked at: the kernel grants one
  // only while no process holds the file open to write (a shared writable
  // mapping holds it so too), and breaks it when one opens it to write or
  // truncates it. From its break, told by lease_broken(), the file is looked
  // at until its lease can be had again.
  //
  // Leases are taken with this signal, sent to thread tid when one breaks
  // (0: none taken), at most most of them (each holds a descriptor); while
  // they are taken, no more files are let be than leases can be had.
  void lease_breaks_to(int signal, int tid, std::size_t most);
  // The lease of descriptor fd breaks: it is let go at once (the opener
  // waits for that) and its file looked at.
  void lease_broken(int fd);
  // Breaks may have gone untold: every lease is looked at.
  void leases_lost();
  // Every lease let go, its descriptor closed (before the file systems go).
  void end_leases();
  // Leases that stand now.
  std::size_t leased();
  struct SweptFile {
    Inode inode;
    std::string path;
    Identity id;
    bool let_be = false;
  };
  // Up to most of those with no lease, those after `after` (in their order;
  // none: from the first); each is leased again first where it can be now.
  std::vector<SweptFile> swept_after(const std::optional<Inode>& after, std::size_t most);
  std::size_t swept();
  // Swept files with no lease standing: those to look at.
  std::size_t unleased();
  // What a look at a swept file as it is now found.
  struct Looked {
    // Changed since the last look: its kept verdict goes (a file let be has
    // its opens held again and is swept no longer).
    bool changed = false;
    bool let_be = false;
    // An event told the change already (the file is as that event left it).
    bool told = false;
    // A file whose writes are refused that changed at an earlier look,
    // untold then, and that no event has told since: to be told now.
    bool untold = false;
  };
  Looked swept_seen(const Inode& inode, const Identity& now);
  // A change found with nobody to name: looked at again, and told then
  // unless an event has told it meanwhile.
  void change_untold(const Inode& inode);
  // An event told a change of the file, which is now as id.
  void change_told(const Inode& inode, const Identity& id);
  // A swept file that its protected path no longer names: forgotten.
  void swept_moved(const Inode& inode);

 private:
  // The kernel holds the file's opens again (mutex_ held).
  void hold_again(const Inode& inode) VORN_REQUIRES(mutex_);
  void hold_all_again() VORN_REQUIRES(mutex_);
  // Stops holding the file's opens, fd its descriptor, while it is as id.
  void let_be(const Inode& inode, const Identity& id, int fd, const std::string& path) VORN_REQUIRES(mutex_);
  // Sweeps a file whose reads are kept and writes refused.
  void sweep_locked(const Inode& inode, const Identity& id, const std::string& path, int fd)
      VORN_REQUIRES(mutex_);
  struct Swept;
  // A lease on the swept file through a descriptor of its own (fd: one of
  // the file, read-only), if leases are taken.
  void lease(Swept& s, const Inode& inode, int fd) VORN_REQUIRES(mutex_);
  // Takes the lease again; true when it stands.
  bool relet(const Inode& inode, Swept& s) VORN_REQUIRES(mutex_);
  void unlease(const Inode& inode, Swept& s) VORN_REQUIRES(mutex_);
  // Lets the lease go and closes its descriptor; the file is forgotten
  // (it is no longer swept).
  void drop_lease(const Inode& inode, Swept& s) VORN_REQUIRES(mutex_);

  struct Kept {
    Identity id;
    // Kept on host A's word that it put the file back; not asked since.
    bool restored = false;
    // An open of it is being asked (the others are answered meanwhile).
    bool asking = false;
  };
  // An open of a file kept as id is answered without asking host A: not put
  // back since it was asked, already being asked, or with nobody to ask.
  bool answers_at_once(const Kept* kept, const Identity& id) const {
    return kept && kept->id == id && (!kept->restored || kept->asking || group_fd_ < 0);
  }

  const std::size_t most_;
  int group_fd_ = -1;
  vorn::Mutex mutex_;
  RecentMap<Inode, Kept> kept_ VORN_GUARDED_BY(mutex_);
  // What is asked before a drop is not kept when its answer comes.
  std::uint64_t generation_ VORN_GUARDED_BY(mutex_) = 0;
  // When each file last had a write-intent open or write seen (realtime ns),
  // for files put back; bounded: cleared when full, and nothing older than
  // written_floor_ns_ is then known.
  std::map<Inode, std::int64_t> written_ VORN_GUARDED_BY(mutex_);
  std::int64_t written_floor_ns_ VORN_GUARDED_BY(mutex_) = 0;
  // Open writers: how many per file, and each file by its handle key.
  std::map<Inode, int> writers_ VORN_GUARDED_BY(mutex_);
  std::map<std::string, Inode> writer_keys_ VORN_GUARDED_BY(mutex_);
  std::map<Inode, Writer> watched_ VORN_GUARDED_BY(mutex_);
  std::function<void()> writer_hook_ VORN_GUARDED_BY(mutex_);
  // The swept files, by their protected path: let be, or locked (reads
  // kept, writes refused).
  struct Swept {
    std::string path;
    Identity id;
    bool let_be = false;
    // As the last event that told a change left it.
    std::optional<Identity> told;
    bool untold = false;
    // The descriptor its lease is taken through (-1: none), and whether the lease stands.
    int lease_fd = -1;
    bool leased = false;
  };
  std::map<Inode, Swept> swept_ VORN_GUARDED_BY(mutex_);
  std::size_t let_be_count_ VORN_GUARDED_BY(mutex_) = 0;
  int lease_signal_ VORN_GUARDED_BY(mutex_) = 0;
  int lease_tid_ VORN_GUARDED_BY(mutex_) = 0;
  std::size_t most_leases_ VORN_GUARDED_BY(mutex_) = 0;
  std::size_t leased_ VORN_GUARDED_BY(mutex_) = 0;
  // The swept files with no lease standing: those looked at.
  std::set<Inode> looked_ VORN_GUARDED_BY(mutex_);
  // The swept files by their lease's descriptor.
  std::map<int, Inode> lease_fds_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
