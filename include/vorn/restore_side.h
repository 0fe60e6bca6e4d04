#pragma once
// The engine's half of a restore, as the restore tasks meet it. The engine
// judges an object and posts its restore (CDeedhandTasks::post_task); the
// tasks carry the restore out and come back to the engine only through this,
// which the request's policy gives them (CMonitorPLC::restore_side). It names
// no table of either side: the engine keeps its restoring table, its waits
// and its evidence behind it; the tasks keep their retries and host B's links.
#include <cstdint>
#include <functional>
#include <string>

#include "vorn/api.h"
#include "vorn/arp.h"

struct CObjWriter;

class VORN_API CRestoreEngineSide {
 public:
  virtual ~CRestoreEngineSide() = default;

  // What became of the object that stood in the way of a put-back.
  struct MadeWay {
    // False only when it could be neither kept nor taken out: the attempt fails.
    bool ok = true;
    // Its content went into evidence (a copy, a move, or the quarantine).
    bool moved = false;
    // A tampered file left in place, its content copied into evidence, until
    // its good copy is renamed over it: its page is never missing meanwhile.
    bool kept_in_place = false;
    // The evidence row and line of that copy, for the tasks to write once
    // the put-back is under way: the put-back does not wait for them.
    std::function<void()> evidence_record;
  };
  // The illegal object at path taken out of the site, into evidence where
  // the policy keeps it. With keep_tampered, a tampered regular file is
  // rather left in place with its content copied into evidence, where that
  // can be done. writer: the process that made it illegal.
  virtual MadeWay make_way(const std::wstring& path, bool is_dir, bool keep_tampered,
                           const CObjWriter& writer) = 0;

  // The good copy of path is about to be asked of host B, with that hash and
  // recorded size: false when another restore of it waits already (this one
  // gives way); else its transfer is expected from now on.
  virtual bool expect_from_b(const std::wstring& path, std::uint64_t size, const std::string& hash) = 0;
  // Host B's answer for path: then(ok, abort) once, on the thread that ends
  // the wait (the answer, a time-out, host B back, the policy's stop); false,
  // and then never called, when the wait is gone already.
  virtual bool when_b_answers(const std::wstring& path, std::function<void(bool ok, std::uint8_t abort)> then) = 0;
  // The same wait, held on this thread; true only for a good answer.
  virtual bool wait_b_answer(const std::wstring& path, std::uint8_t* abort) = 0;
  // Nothing more is expected for path from host B (answered, failed, given up).
  virtual void end_expecting(const std::wstring& path) = 0;

  // A change let through while the restore ran: the object judged again
  // (found intact, or its restore posted anew).
  virtual void judge_again(const CARPPtr& record) = 0;
};
