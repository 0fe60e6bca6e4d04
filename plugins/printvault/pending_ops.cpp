// PLACEHOLDER: the file format, load, save, walk and the remaining tree
// changes are not built yet; these answer with a refusal.
#include <stdexcept>

#include "hash_db_impl.h"

namespace {
// Being noreturn lets the callers with a result end without a return statement. The message
// carries the name passed in, as in "[hdbi] save_hdb is not available in this build".
[[noreturn]] void not_built(const char* op) {
  throw std::logic_error(std::string("[hdbi] ") + op + " is not available in this build");
}
}  // namespace

// A refusal is thrown, not returned as false, so a caller cannot mistake it for a file that failed
// verification.
bool CHashDBImpl::verify_hdb_file(const std::string&, const CBufPtr&, const CBufPtr&) {
  not_built("verify_hdb_file");
}
// The three lists are left as the caller passed them.
void CHashDBImpl::diff_with_old_hdb(const std::shared_ptr<CHashDB>&, CHashObjListPtr&, CHashObjListPtr&,
                                    CHashObjListPtr&) {
  not_built("diff_with_old_hdb");
}
void CHashDBImpl::enum_all_leaves(const std::string&, bool, const CHashNodeCallback&) {
  not_built("enum_all_leaves");
}
void CHashDBImpl::rename_obj(std::shared_ptr<void>&, const std::wstring&, const std::wstring&) {
  not_built("rename_obj");
}
bool CHashDBImpl::read_hdb_file(std::uint8_t*, bool, const std::string&, const CBufPtr&, const CBufPtr&) {
  not_built("read_hdb_file");
}
void CHashDBImpl::save_hdb() {
  not_built("save_hdb");
}
void CHashDBImpl::shrink_old_node(steady_point, const std::wstring&) {
  not_built("shrink_old_node");
}
// No reference is returned: the exception leaves first, with the caller's list unchanged.
CHashObjListPtr& CHashDBImpl::collect_untouched_nodes(CHashObjListPtr&, steady_point, const std::wstring&) {
  not_built("collect_untouched_nodes");
}
CHashObjListPtr& CHashDBImpl::get_sub_nodes(CHashObjListPtr&, const std::wstring&) {
  not_built("get_sub_nodes");
}
