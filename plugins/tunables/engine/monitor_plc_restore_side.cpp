// The engine's half of the restores it posts: all the restore tasks ask of
// the engine, in the order a restore asks it. What is judged wrong and what
// is to be put back the engine has decided when it posted the task; here it
// keeps the evidence of what stood in the way, expects host B's copy in its
// restoring table and ends the wait with host B's answer.
#include "monitor_plc_impl.h"

CRestoreEngineSide::MadeWay CMonitorPLCImpl::make_way(const std::wstring& path, bool is_dir,
                                                      bool keep_tampered, const CObjWriter& writer) {
  MadeWay way;
  std::uint8_t moved = 0;
  if (keep_tampered && keep_tampered_obj(path, &moved, writer, &way.evidence_record))
    way.kept_in_place = true;
  else
    way.ok = restore_illegal_obj(path, is_dir, &moved, writer);
  way.moved = moved != 0;
  return way;
}

bool CMonitorPLCImpl::expect_from_b(const std::wstring& path, std::uint64_t size, const std::string& hash) {
  std::uint8_t busy = 0;
  is_obj_restoring(path, &busy);
  if (busy) return false;
  try {
    add_restoring_obj(path, size);
    // Host A takes the file only for this wait and only with this hash.
    note_restore_wanted_hash(path, hash);
  } catch (...) {
    end_expecting(path);
    throw;
  }
  return true;
}

bool CMonitorPLCImpl::when_b_answers(const std::wstring& path,
                                     std::function<void(bool ok, std::uint8_t abort)> then) {
  return when_file_restored(path, std::move(then));
}

bool CMonitorPLCImpl::wait_b_answer(const std::wstring& path, std::uint8_t* abort) {
  return wait_file_restore(path, abort);
}

void CMonitorPLCImpl::end_expecting(const std::wstring& path) {
  remove_restoring_obj(path);
  cancel_restore_wait(path);
}

void CMonitorPLCImpl::judge_again(const CARPPtr& record) {
  get_action_on_illegal_obj(record);
}
