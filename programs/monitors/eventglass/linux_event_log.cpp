/*
 * Reads Linux logs as numbered records from text files, btmp, the kernel log and, where a text log
 * has no file, the systemd journal. get_events_since returns the history from a start number and
 * stores in the kind's state where it stopped; monitor_new_events goes on from that position,
 * calls back for new records and blocks until stop_monitor. Without a history read before it,
 * monitoring counts what is already there as read. The state's mutex guards the position, while an
 * eventfd and a stop flag carry the stop over from another thread.
 */
#include "linux_event_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "vorn/text_lines.h"
#include "winsys/sessions.h"
#include "vorn/time_text.h"

namespace fs = std::filesystem;

namespace vorn::eventglass {

namespace {

// The kinds for which the journal can stand in when the file is missing. btmp and dmesg are left
// out, as they have record formats and readers of their own.
bool is_text_kind(OS_EVENT_LOG_TYPE k) {
  switch (k) {
    case OS_EVENT_LOG_TYPE::boot:
    case OS_EVENT_LOG_TYPE::secure:
    case OS_EVENT_LOG_TYPE::message:
    case OS_EVENT_LOG_TYPE::syslog:
    case OS_EVENT_LOG_TYPE::cron:
    case OS_EVENT_LOG_TYPE::mail:
      return true;
    default:
      return false;
  }
}

// Guards the index into states_: state() calls it first, so a Windows kind or index 3 throws
// before anything is touched.
void check_kind(OS_EVENT_LOG_TYPE k) {
  const auto i = kind_index(k);
  if (i < 4 || i > 11) throw std::out_of_range("os event log kind " + std::to_string(i));
}

std::string time_text(std::int64_t seconds) {
  return vorn::local_time_text(seconds);
}

// A failed log-in of btmp as one line.
std::string login_text(const winsys::LoginRecord& r) {
  return "Failed login: user=" + r.user + " host=" + r.host + " line=" + r.line + " time=" + time_text(r.time_s);
}

// One record of /dev/kmsg ("pri,seq,usec,flags;text"); false for a line that is none.
bool kmsg_record(std::string_view line, std::uint64_t& seq, std::string& text) {
  // "6,120,2500000,-;usb ready" gives seq 120 and the text "[    2.500000] usb ready". Lines that
  // begin with a space are the property lines that may follow a kernel record, and they are
  // dropped.
  const auto semi = line.find(';');
  if (line.empty() || line[0] == ' ' || semi == std::string_view::npos) return false;
  unsigned long long pri = 0, s = 0, usec = 0;
  if (std::sscanf(std::string(line.substr(0, semi)).c_str(), "%llu,%llu,%llu", &pri, &s, &usec) != 3) return false;
  // The largest 64-bit microsecond count has 14 digits of seconds, which makes 24 characters, so
  // the stamp is not cut.
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ", usec / 1000000, usec % 1000000);
  seq = s;
  text = stamp + std::string(line.substr(semi + 1));
  return true;
}

// Reads the kernel records available now (one a read on /dev/kmsg, lines of
// a plain file), keeping a torn last line in pending for the next call.
template <class OnRecord>
void read_kmsg_records(int fd, std::string& pending, OnRecord&& on_record) {
  // A read from /dev/kmsg fails when the buffer is too small for the record, so this must not
  // shrink below the longest one.
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EPIPE) continue;  // records overwritten while reading
    // Covers the end of a plain file as well as EAGAIN from the device, so the descriptor must be
    // opened non-blocking or the call would hang here.
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at;
    // What follows the last newline stays in pending, and the next read completes it.
    while ((at = pending.find('\n')) != std::string::npos) {
      std::uint64_t seq = 0;
      std::string text;
      if (kmsg_record(std::string_view(pending).substr(0, at), seq, text)) on_record(seq, std::move(text));
      pending.erase(0, at + 1);
    }
  }
}

struct Journal {
  sd_journal* j = nullptr;
  // Closes the handle on exceptions too; after a failed open j is still null.
  ~Journal() {
    if (j) sd_journal_close(j);
  }
};

// sd-journal joins matches on the same field with OR and matches on different fields with AND. The
// two facilities of secure therefore need nothing more, while cron needs the explicit disjunction.
// message and syslog add no match and get the whole journal.
void add_journal_matches(sd_journal* j, OS_EVENT_LOG_TYPE kind) {
  switch (kind) {
    case OS_EVENT_LOG_TYPE::secure:
      sd_journal_add_match(j, "SYSLOG_FACILITY=4", 0);
      sd_journal_add_match(j, "SYSLOG_FACILITY=10", 0);
      break;
    case OS_EVENT_LOG_TYPE::cron:
      sd_journal_add_match(j, "SYSLOG_FACILITY=9", 0);
      sd_journal_add_disjunction(j);
      sd_journal_add_match(j, "_SYSTEMD_UNIT=cron.service", 0);
      break;
    case OS_EVENT_LOG_TYPE::mail:
      sd_journal_add_match(j, "SYSLOG_FACILITY=2", 0);
      break;
    case OS_EVENT_LOG_TYPE::boot: {
      sd_id128_t boot;
      if (sd_id128_get_boot(&boot) == 0) {
        char id[SD_ID128_STRING_MAX];
        sd_journal_add_match(j, ("_BOOT_ID=" + std::string(sd_id128_to_string(boot, id))).c_str(), 0);
      }
      break;
    }
    default:
      break;
  }
}

std::string journal_field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  std::size_t len = 0;
  // The data comes as "NAME=value", without a closing null and valid only until the next journal
  // call, so the value is copied. Cutting at the first '=' keeps later ones: "MESSAGE=a=b" gives
  // "a=b". A field the entry lacks gives an empty string.
  if (sd_journal_get_data(j, name, &data, &len) < 0) return {};
  std::string_view v(static_cast<const char*>(data), len);
  const auto eq = v.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(v.substr(eq + 1));
}

// The entry as a syslog line: time, host, identifier[pid]: message.
std::string journal_text(sd_journal* j) {
  std::uint64_t usec = 0;
  sd_journal_get_realtime_usec(j, &usec);
  std::string text = time_text(static_cast<std::int64_t>(usec / 1000000)) + " " + journal_field(j, "_HOSTNAME") + " " +
                     journal_field(j, "SYSLOG_IDENTIFIER");
  // Entries without a process id get no brackets, so the line reads "identifier: message".
  const std::string pid = journal_field(j, "_PID");
  if (!pid.empty()) text += "[" + pid + "]";
  return text + ": " + journal_field(j, "MESSAGE");
}

}  // namespace

CLinuxOSEventLog::CLinuxOSEventLog(Sources sources) : sources_(std::move(sources)) {}

void CLinuxOSEventLog::set_note(std::function<void(OS_EVENT_LOG_TYPE, const std::string&)> note) {
  // A worker may be copying the note in note_missing at the same moment.
  std::lock_guard<std::mutex> lock(note_mutex_);
  note_ = std::move(note);
}

// The order is the preference: find_file takes the first name that exists. The first one also goes
// into the "NOT found" text through front(), so a kind that gets that far must not have an empty
// list; dmesg is routed away before.
std::vector<std::string> CLinuxOSEventLog::file_names(OS_EVENT_LOG_TYPE kind) {
  switch (kind) {
    case OS_EVENT_LOG_TYPE::boot:
      return {"boot.log"};
    case OS_EVENT_LOG_TYPE::secure:
      return {"auth.log", "secure"};
    case OS_EVENT_LOG_TYPE::btmp:
      return {"btmp"};
    case OS_EVENT_LOG_TYPE::message:
      return {"messages"};
    case OS_EVENT_LOG_TYPE::syslog:
      return {"syslog"};
    case OS_EVENT_LOG_TYPE::cron:
      return {"cron.log", "cron"};
    case OS_EVENT_LOG_TYPE::mail:
      return {"mail.log", "maillog"};
    default:
      return {};
  }
}

// Takes the kind's mutex itself, so it must not be called while that mutex is held. The eventfd is
// made on first use and then kept, which lets stop_monitor and wait() use it without the lock,
// whichever of them comes first.
CLinuxOSEventLog::KindState& CLinuxOSEventLog::state(OS_EVENT_LOG_TYPE kind) {
  check_kind(kind);
  auto& st = states_[kind_index(kind)];
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.wake.get() < 0) st.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return st;
}

std::optional<fs::path> CLinuxOSEventLog::find_file(OS_EVENT_LOG_TYPE kind) {
  for (const auto& name : file_names(kind)) {
    std::error_code ec;
    const fs::path p = sources_.log_dir / name;
    // With the error code, a directory that cannot be searched counts as a missing file and does
    // not throw.
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

void CLinuxOSEventLog::note_missing(OS_EVENT_LOG_TYPE kind, const std::string& what) {
  auto& st = state(kind);
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // One note per absence: the flag is cleared when the file is found. monitor_file also reads it
    // to tell a log that has just appeared from one that was there before.
    if (st.noted_missing) return;
    st.noted_missing = true;
  }
  std::function<void(OS_EVENT_LOG_TYPE, const std::string&)> note;
  {
    std::lock_guard<std::mutex> lock(note_mutex_);
    // Copied so that the callback runs without the lock, and a slow one does not hold up set_note.
    note = note_;
  }
  if (note) note(kind, what);
}

bool CLinuxOSEventLog::journal_kept() {
  if (!sources_.journal) return false;
  Journal jr;
  if (sd_journal_open(&jr.j, SD_JOURNAL_LOCAL_ONLY) < 0) return false;
  std::uint64_t bytes = 0;
  // An empty journal opens without error too, so the space it uses decides whether there is one.
  return sd_journal_get_usage(jr.j, &bytes) >= 0 && bytes > 0;
}

EventList CLinuxOSEventLog::get_events_since(OS_EVENT_LOG_TYPE kind, std::uint64_t start) {
  check_kind(kind);
  if (kind == OS_EVENT_LOG_TYPE::dmesg) return kmsg_history(start);
  auto file = find_file(kind);
  // The file goes before the journal. With neither, the result is an empty list and not an error,
  // and the monitoring waits for the file.
  if (!file) {
    if (is_text_kind(kind) && journal_kept()) return journal_history(kind, start);
    note_missing(kind, "Log NOT found, waiting for it: " + (sources_.log_dir / file_names(kind).front()).string());
    return std::make_shared<std::list<EventItem>>();
  }
  {
    auto& st = state(kind);
    std::lock_guard<std::mutex> lock(st.mutex);
    // Without this monitor_file would take the log for a new one and report from its first line
    // what this history returns.
    st.noted_missing = false;
  }
  return kind == OS_EVENT_LOG_TYPE::btmp ? btmp_history(*file, start) : text_history(kind, *file, start);
}

EventList CLinuxOSEventLog::text_history(OS_EVENT_LOG_TYPE kind, const fs::path& file, std::uint64_t start) {
  auto list = std::make_shared<std::list<EventItem>>();
  vorn::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // fstat on the open descriptor gives the identity of the file that is really read, even when the
  // name is moved to another one meanwhile.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  // Only whole lines: a line still being written is read by the monitoring.
  const auto end = bytes.rfind('\n');
  const std::size_t whole = end == std::string::npos ? 0 : end + 1;
  std::uint64_t number = 0;
  vorn::for_each_line(std::string_view(bytes).substr(0, whole), [&](std::string_view line) {
    ++number;
    // Numbers begin at 1, so a start of 0 and a start of 1 both return all lines.
    if (number >= start) list->push_back({number, std::string(line)});
  });
  auto& ks = state(kind);
  std::lock_guard<std::mutex> lock(ks.mutex);
  ks.position = Position{true, st.st_dev, st.st_ino, whole, number, {}};
  return list;
}

EventList CLinuxOSEventLog::btmp_history(const fs::path& file, std::uint64_t start) {
  auto list = std::make_shared<std::list<EventItem>>();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  const auto records = winsys::read_login_records(file);
  std::uint64_t number = 0;
  for (const auto& r : records) {
    ++number;
    if (number >= start) list->push_back({number, login_text(r)});
  }
  auto& ks = state(OS_EVENT_LOG_TYPE::btmp);
  std::lock_guard<std::mutex> lock(ks.mutex);
  // The offset comes from the records counted and not from the file size, so it stays on a record
  // boundary.
  ks.position = Position{true, st.st_dev, st.st_ino, number * winsys::kLoginRecordSize, number, {}};
  return list;
}

EventList CLinuxOSEventLog::kmsg_history(std::uint64_t start) {
  auto list = std::make_shared<std::list<EventItem>>();
  // Non-blocking, so that reading ends after the newest record. A freshly opened /dev/kmsg begins
  // at the oldest record still kept.
  vorn::UniqueFd fd(::open(sources_.kmsg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    note_missing(OS_EVENT_LOG_TYPE::dmesg, "Kernel log NOT readable: " + sources_.kmsg.string() + " (" +
                                                std::strerror(errno) + ")");
    return list;
  }
  std::string pending;
  std::uint64_t last = 0;
  read_kmsg_records(fd.get(), pending, [&](std::uint64_t seq, std::string text) {
    // Kernel sequence numbers begin at 0; adding one makes the positions begin at 1 as in the
    // other logs, and leaves 0 to mean that nothing was read.
    last = seq + 1;
    if (last >= start) list->push_back({last, std::move(text)});
  });
  auto& ks = state(OS_EVENT_LOG_TYPE::dmesg);
  std::lock_guard<std::mutex> lock(ks.mutex);
  ks.position = Position{true, 0, 0, 0, last, {}};
  return list;
}

EventList CLinuxOSEventLog::journal_history(OS_EVENT_LOG_TYPE kind, std::uint64_t start) {
  auto list = std::make_shared<std::list<EventItem>>();
  Journal jr;
  if (sd_journal_open(&jr.j, SD_JOURNAL_LOCAL_ONLY) < 0) throw std::runtime_error("cannot open the journal");
  add_journal_matches(jr.j, kind);
  sd_journal_seek_head(jr.j);
  std::uint64_t number = 0;
  std::string cursor;
  while (sd_journal_next(jr.j) > 0) {
    // Numbers count the entries that match, from the head of the journal, so the earlier ones are
    // walked through even when they are not returned.
    ++number;
    if (number >= start) list->push_back({number, journal_text(jr.j)});
    char* c = nullptr;
    // The cursor names the last entry read, which lets monitor_journal resume there without
    // counting again. The library allocates the string and the caller has to free it.
    if (sd_journal_get_cursor(jr.j, &c) >= 0) {
      cursor = c;
      std::free(c);
    }
  }
  auto& ks = state(kind);
  std::lock_guard<std::mutex> lock(ks.mutex);
  ks.position = Position{true, 0, 0, 0, number, cursor};
  return list;
}

void CLinuxOSEventLog::stop_monitor(OS_EVENT_LOG_TYPE kind) {
  auto& st = state(kind);
  // Set before the wake-up, because wait() looks at the flag once poll returns. It stays set until
  // a wait takes it, so a stop that arrives between two waits is not lost.
  st.stop.store(true);
  const std::uint64_t one = 1;
  if (::write(st.wake.get(), &one, sizeof one) < 0) {
  }
}

// Returns true when there may be something to read and false for a stop. A negative fd leaves the
// wake descriptor alone to wait on.
bool CLinuxOSEventLog::wait(OS_EVENT_LOG_TYPE kind, int fd) {
  auto& st = state(kind);
  pollfd fds[2] = {{st.wake.get(), POLLIN, 0}, {fd, POLLIN, 0}};
  while (::poll(fds, fd >= 0 ? 2 : 1, -1) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
  if (fds[0].revents) {
    std::uint64_t count = 0;
    // Reading sets the eventfd back to zero; otherwise the next poll would return at once.
    if (::read(st.wake.get(), &count, sizeof count) < 0) {
    }
  }
  // Taking the flag and clearing it in one step lets the same kind be monitored again later.
  return !st.stop.exchange(false);
}

void CLinuxOSEventLog::monitor_new_events(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) {
  check_kind(kind);
  // Tested here once, since the monitoring loops call it without looking.
  if (!callback || !*callback) throw std::invalid_argument("empty callback");
  if (kind == OS_EVENT_LOG_TYPE::dmesg) return monitor_kmsg(callback);
  // The same choice as in get_events_since, so that the stored position, an offset or a cursor,
  // fits the source that is monitored.
  if (!find_file(kind) && is_text_kind(kind) && journal_kept()) return monitor_journal(kind, callback);
  monitor_file(kind, callback);
}

void CLinuxOSEventLog::monitor_file(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) {
  const bool btmp = kind == OS_EVENT_LOG_TYPE::btmp;
  auto& ks = state(kind);
  // One round for each file found under the name: a rotation, a replacement or a truncation leaves
  // the inner loop and comes back here.
  while (true) {
    // The watches are set before the directory is searched and before the file is read, so
    // whatever changes in between leaves an event and the next wait returns at once. A new
    // instance per round also drops the watch on the previous file.
    vorn::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0) throw std::runtime_error(std::string("inotify failed: ") + std::strerror(errno));
    // Creations, replacements and removals in the directory; writes to the file.
    ::inotify_add_watch(watch.get(), sources_.log_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
    auto file = find_file(kind);
    if (!file) {
      note_missing(kind, "Log NOT found, waiting for it: " + (sources_.log_dir / file_names(kind).front()).string());
      // Any change in the directory ends this wait, so the search may well fail again; the note is
      // still written once.
      if (!wait(kind, watch.get())) return;
      continue;
    }
    bool appeared = false;
    {
      std::lock_guard<std::mutex> lock(ks.mutex);
      // A log that was missing and now is there: all of it is new.
      appeared = ks.noted_missing;
      ks.noted_missing = false;
    }
    vorn::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
      throw std::runtime_error("cannot read " + file->string() + ": " + std::strerror(errno));
    ::inotify_add_watch(watch.get(), file->c_str(), IN_MODIFY);
    Position pos;
    {
      std::lock_guard<std::mutex> lock(ks.mutex);
      pos = ks.position;
    }
    if (appeared) {
      pos = Position{true, st.st_dev, st.st_ino, 0, 0, {}};
    } else if (!pos.set || pos.dev != st.st_dev || pos.ino != st.st_ino ||
               pos.offset > static_cast<std::uint64_t>(st.st_size)) {
      // From now on: what the file holds already counts as read.
      pos = Position{true, st.st_dev, st.st_ino, 0, 0, {}};
      std::string bytes;
      char buf[65536];
      for (ssize_t n; (n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(bytes.size()))) > 0;)
        bytes.append(buf, static_cast<std::size_t>(n));
      if (btmp) {
        // The division drops a record that is only partly written: two and a half records count as
        // 2, and the offset stands at the start of the third.
        pos.number = bytes.size() / winsys::kLoginRecordSize;
        pos.offset = pos.number * winsys::kLoginRecordSize;
      } else {
        const auto end = bytes.rfind('\n');
        pos.offset = end == std::string::npos ? 0 : end + 1;
        // Lines are counted to keep the numbering: after 40 whole lines the first new one is 41.
        vorn::for_each_line(std::string_view(bytes).substr(0, pos.offset), [&](std::string_view) { ++pos.number; });
      }
    }
    // The first pass reads before it waits, which picks up what was written between the history
    // and the watch.
    while (true) {
      // Whatever has been written since: whole lines (records) only.
      std::string fresh;
      char buf[65536];
      for (ssize_t n; (n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(pos.offset + fresh.size()))) > 0;)
        fresh.append(buf, static_cast<std::size_t>(n));
      std::vector<EventItem> items;
      if (btmp) {
        const std::size_t whole = fresh.size() / winsys::kLoginRecordSize;
        for (const auto& r : winsys::read_login_records(*file, pos.offset / winsys::kLoginRecordSize)) {
          // The file is read a second time here and may have grown since; records beyond those
          // counted in fresh are left for the next pass, so that offset and number stay in step.
          if (items.size() == whole) break;
          items.push_back({pos.number + items.size() + 1, login_text(r)});
        }
        pos.offset += items.size() * winsys::kLoginRecordSize;
      } else {
        const auto end = fresh.rfind('\n');
        const std::size_t whole = end == std::string::npos ? 0 : end + 1;
        vorn::for_each_line(std::string_view(fresh).substr(0, whole), [&](std::string_view line) {
          // pos.number is raised after the loop, so with 10 lines read before, the items get 11,
          // 12 and so on.
          items.push_back({pos.number + items.size() + 1, std::string(line)});
        });
        pos.offset += whole;
      }
      pos.number += items.size();
      {
        std::lock_guard<std::mutex> lock(ks.mutex);
        // The callbacks run after the lock is released. stop_monitor takes the same mutex through
        // state(), so holding it during slow sends would delay the stop.
        ks.position = pos;
      }
      for (auto& item : items) (*callback)(std::make_shared<EventItem>(std::move(item)));

      if (!wait(kind, watch.get())) return;
      char events[4096];
      // The events serve as a wake-up and their content is not used. They are drained before the
      // file is looked at again, so a later write raises a new event.
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
      // A file rotated away, replaced or cut short: start on the new one.
      struct stat now {};
      if (::stat(file->c_str(), &now) != 0 || now.st_ino != pos.ino || now.st_dev != pos.dev ||
          static_cast<std::uint64_t>(now.st_size) < pos.offset) {
        std::lock_guard<std::mutex> lock(ks.mutex);
        // The next round finds a position that matches the new file at offset 0, so its lines are
        // reported from the first and numbered from 1 again. A file cut from 5000 bytes to 1200
        // goes the same way.
        ks.position = Position{true, now.st_dev, now.st_ino, 0, 0, {}};
        break;
      }
    }
  }
}

void CLinuxOSEventLog::monitor_kmsg(const NewEventCallback& callback) {
  const auto kind = OS_EVENT_LOG_TYPE::dmesg;
  auto& ks = state(kind);
  vorn::UniqueFd fd(::open(sources_.kmsg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    note_missing(kind, "Kernel log NOT readable: " + sources_.kmsg.string() + " (" + std::strerror(errno) + ")");
    // Stays here until the stop. Returning at once would send log_worker straight into another
    // round, as its start is still set.
    while (wait(kind, -1)) {
    }
    return;
  }
  struct stat st {};
  ::fstat(fd.get(), &st);
  // The device can be polled for new records. poll reports a plain file as always readable, so
  // that one is watched through inotify.
  const bool device = S_ISCHR(st.st_mode);
  vorn::UniqueFd watch;
  if (!device) {
    watch.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ::inotify_add_watch(watch.get(), sources_.kmsg.c_str(), IN_MODIFY);
  }
  Position pos;
  {
    std::lock_guard<std::mutex> lock(ks.mutex);
    pos = ks.position;
  }
  // Without a history read, the records there are now count as read.
  bool skip_all = !pos.set;
  std::string pending;
  while (true) {
    std::vector<EventItem> items;
    read_kmsg_records(fd.get(), pending, [&](std::uint64_t seq, std::string text) {
      // The descriptor begins at the oldest record, so those already read pass by again. With
      // number 121, sequences up to 120 are skipped and 121 is reported as 122.
      if (seq + 1 <= pos.number) return;
      pos.number = seq + 1;
      if (!skip_all) items.push_back({seq + 1, std::move(text)});
    });
    // Skipping covers the first pass alone; records that arrive later are reported.
    skip_all = false;
    pos.set = true;
    {
      std::lock_guard<std::mutex> lock(ks.mutex);
      ks.position = pos;
    }
    for (auto& item : items) (*callback)(std::make_shared<EventItem>(std::move(item)));
    if (!wait(kind, device ? fd.get() : watch.get())) return;
    if (!device) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}

void CLinuxOSEventLog::monitor_journal(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) {
  auto& ks = state(kind);
  Journal jr;
  if (sd_journal_open(&jr.j, SD_JOURNAL_LOCAL_ONLY) < 0) throw std::runtime_error("cannot open the journal");
  add_journal_matches(jr.j, kind);
  Position pos;
  {
    std::lock_guard<std::mutex> lock(ks.mutex);
    pos = ks.position;
  }
  // The cursor gives the exact entry and pos.number goes on from the history's count. An empty
  // cursor, or one the journal refuses, leads to the count below.
  if (!pos.cursor.empty() && sd_journal_seek_cursor(jr.j, pos.cursor.c_str()) >= 0) {
    sd_journal_next(jr.j);  // the entry of the cursor was read
  } else {
    // From now on: count the entries there are, then stand after them.
    sd_journal_seek_head(jr.j);
    pos.number = 0;
    while (sd_journal_next(jr.j) > 0) ++pos.number;
  }
  // Obtained before the first pass over the entries, so one that is added during the pass makes
  // the descriptor readable.
  const int fd = sd_journal_get_fd(jr.j);
  while (true) {
    std::vector<EventItem> items;
    while (sd_journal_next(jr.j) > 0) {
      ++pos.number;
      items.push_back({pos.number, journal_text(jr.j)});
      char* c = nullptr;
      if (sd_journal_get_cursor(jr.j, &c) >= 0) {
        pos.cursor = c;
        std::free(c);
      }
    }
    pos.set = true;
    {
      std::lock_guard<std::mutex> lock(ks.mutex);
      ks.position = pos;
    }
    for (auto& item : items) (*callback)(std::make_shared<EventItem>(std::move(item)));
    if (!wait(kind, fd)) return;
    // Takes in the pending change; without it the descriptor would stay readable and wait() would
    // return at once over and over.
    sd_journal_process(jr.j);
  }
}

}  // namespace vorn::eventglass
