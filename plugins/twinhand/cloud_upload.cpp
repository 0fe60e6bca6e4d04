// The configuration upload to the cloud management service: a file goes up
// only when the service's SHA-256 digest of its copy differs from the local one.
#include <stdexcept>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/log_ids.h"
#include "vorn/net.h"
#include "vorn/tunables.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;

// Sends cfg first and tunables second. Either step can throw, and a throw from the first leaves
// tunables untried.
void CNetProactorActionOnAskDataImpl::upload_all_to_cloud() {
  upload_cfg_to_cloud();
  upload_tunables_to_cloud();
}

// The file is read while the argument is built, before upload_config_to_cloud checks the host
// role, so a read that throws ends the upload before a link is opened.
void CNetProactorActionOnAskDataImpl::upload_cfg_to_cloud() {
  upload_config_to_cloud(false, UADC_UPLOAD_CFG, read_protected_file(cfg_->cfg_get_cfg_file_path()));
}

void CNetProactorActionOnAskDataImpl::upload_tunables_to_cloud() {
  upload_config_to_cloud(true, UADC_UPLOAD_TUNABLES, read_protected_file(tunables_->get_tunables_file_path()));
}

// Asks for the digests and sends the file on one link opened for this call. A wrong role, a bad
// address or a lost link is thrown, but a refusal by the service is only logged, so callers cannot
// tell it from success.
void CNetProactorActionOnAskDataImpl::upload_config_to_cloud(bool is_tunables, std::uint32_t cmd,
                                                             const CBufPtr& content) {
  const std::string name = is_tunables ? "tunables" : "cfg";
  if (!(host_is_role_a() || host_is_role_b()) || !cfg_->cfg_is_cs_enabled())
    throw std::runtime_error(translate("[npaoadi,uctc] Current host is NOT A/B, or CS is not enabled!"));
  std::string host;
  std::uint16_t port = 0;
  cfg_->cfg_get_cloud_cc_addr(host, port);
  CNetLinkPtr link = net_->net_open_cloud_link(host, port);
  if (!link) throw std::runtime_error(translate("[npaoadi,uctc] Bad cloud host!"));
  if (!link->net_link_is_ready()) throw std::runtime_error(translate("[npaoadi,uctc] Cloud connection lost!"));

  CBufPtr answer;
  link->net_link_request(answer, UADC_QUERY_CLOUD_CFG_DIGESTS, utility_->util_make_buf(0), 20000);
  auto reader = cfg_->cfg_new_cloud_digest_reader();
  if (!reader) throw std::runtime_error("bad cloud digest reader!");
  // Entry 2 is the cfg digest and entry 3 the tunables digest, the same numbers on_deploy_policy
  // reads.
  const std::string cloud = reader->digest_read(is_tunables ? 3 : 2, answer);
  const std::size_t size = content ? content->cbuf_size() : 0;
  const std::string local = crypto_->crypto_hash_data(size ? content->cbuf_data() : nullptr, size, 4);
  // An empty cloud digest counts as different, so the file is sent. Letter case is ignored: "AB12"
  // equals "ab12".
  if (!cloud.empty() && utility_->util_iequals(cloud, local)) {
    log_peer_line(link, translate("[C/S] Cloud ") + name + translate(" is already the same with local ones."),
                  lvl::NOTICE, TWINHAND);
    return;
  }
  auto codec = cfg_->cfg_new_cloud_data_codec();
  if (!codec) throw std::runtime_error("bad cloud data codec!");
  CBufPtr stored;
  link->net_link_request(stored, cmd, codec->data_encode(content), 20000);
  // A zero in the answer is logged as a failed upload at CRITICAL; any other value is logged as
  // success.
  log_upload_result(link, name, vorn::twinhand::body_u32(stored) != 0);
}

void CNetProactorActionOnAskDataImpl::log_upload_result(const CNetLinkPtr& link, const std::string& name,
                                                        bool ok) {
  log_peer_line(link,
                translate("[C/S] Upload ") + name + translate(" configuration to cloud ") +
                    translate(ok ? "success." : "failed!"),
                ok ? lvl::NOTICE : lvl::CRITICAL, TWINHAND);
}
