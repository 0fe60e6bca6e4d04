#include "deedbook_impl.h"

#include <stdexcept>

#include "arp_impl.h"

CARPPtr CDeedbookImpl::new_arp(bool own_defaults) {
  return std::make_shared<CARPImpl>(registry_, own_defaults);
}

CARPPtr CDeedbookImpl::new_create_from_rename(const CARPPtr& rename) {
  if (rename->get_fop() != ARP_FOP_RENAME) throw std::runtime_error("[arpmi,csafnofro]bad logic!");
  CARPPtr create = new_arp(false);
  create->set_context(rename->get_context());
  create->set_src_process(rename->get_src_process_w());
  // The source goes first: set_sfop refuses a record without one.
  create->set_source(rename->get_source());
  create->set_pos(rename->get_pos());
  create->set_obj_path_dir(rename->get_obj_path_new_w(), rename->get_is_dir());
  create->set_sfop(ARP_OP_CREATE);
  return create;
}
