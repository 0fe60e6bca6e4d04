/*
 * Turns the driver's net state into an nftables table and a set of listen checks, and carries
 * listen reports back to the client. start() clears the old table before it sets the driver's net
 * hook; from then on each call of the hook runs refresh(), which first renders and applies the
 * table, then updates the checks. Both halves remember what they last applied, so an unchanged
 * state costs no work in nft and writes no log line. Reports take the other way, from the checks
 * through the driver's guards, and a verdict may come back later on. stop() ends it for good,
 * since refresh() does nothing afterwards.
 */
#include "net_shield.h"

#include <cstring>

namespace vorn::shield {

using namespace vorn::drv;

namespace {
std::string describe(const NetTableState& s) {
  std::string text = "mode " + std::to_string(s.mode);
  // Mode 3 lets loopback alone through, whatever the lists or an unload say, so neither is
  // mentioned for it.
  if (s.mode == 2 || s.mode == 4) {
    text += ", lists 1/2/3 of " + std::to_string(s.lists[0].size()) + "/" +
            std::to_string(s.lists[1].size()) + "/" + std::to_string(s.lists[2].size()) + " rule(s)";
    if (s.unloading) text += ", every packet blocked while unloading";
  }
  return text + ", " + std::to_string(s.redirects.size()) + " port redirection(s)";
}
}  // namespace

CNetShield::CNetShield(CFilterDriver& driver, LogFn log, NetShieldOptions options)
    : driver_(driver), log_(std::move(log)), options_(std::move(options)) {
  table_ = std::make_unique<CNetTable>(options_.net_namespace);
  std::filesystem::path cgroup = options_.listen_cgroup.empty() ? cgroup2_root() : options_.listen_cgroup;
  // Without a cgroup listens_ stays null and the table still works; the reason is logged once a
  // refresh wants the checks on.
  if (cgroup.empty()) {
    listen_error_ = "no cgroup-v2 hierarchy is mounted";
  } else {
    listens_ = std::make_shared<CListenChecks>(cgroup, log_, [this](const listen_report& r) { report(r); });
  }
}

CNetShield::~CNetShield() {
  stop();
}

void CNetShield::start() {
  started_ = true;
  // A table left by a run that ended without its stop goes: the driver
  // starts in mode 1, with no redirection.
  try {
    // The same text render_net_table gives for mode 1 without redirections, so a first refresh in
    // that state finds nothing to run.
    applied_ = remove_net_table(options_.table_name);
    table_->run(applied_);
  } catch (const std::exception& e) {
    log_(std::string("Net table ") + options_.table_name + " cannot be made: " + e.what());
  }
  driver_.core().set_net_hook([this] { refresh(); });
}

void CNetShield::refresh() {
  if (stopped_) return;
  refresh_table();
  refresh_listens();
}

void CNetShield::refresh_table() {
  CDriverCore& core = driver_.core();
  NetTableState s;
  s.mode = core.switches().net_rule_mode;
  // List n goes to index n - 1; a list the driver does not have leaves its slot empty, which
  // renders as no rules.
  for (int list = 1; list <= 3; ++list)
    if (auto rules = core.active_net_rules(list)) s.lists[list - 1] = *rules;
  s.unloading = core.unloading();
  // Redirection needs a client; none applies while unloading.
  if (!s.unloading && core.any_client_present())
    if (auto table = core.port_redirects()) s.redirects = *table;
  const std::string script = render_net_table(s, options_.table_name);
  // Replacing the table would set its counters back to zero, so an equal script is not run again.
  if (script == applied_) return;
  try {
    table_->run(script);
    // Set only once the script ran: after a failure the old text stays, and the next refresh tries
    // again.
    applied_ = script;
    log_("Net table " + options_.table_name + ": " + describe(s) + ".");
  } catch (const std::exception& e) {
    log_("Net table " + options_.table_name + " cannot be replaced (" + describe(s) + "): " + e.what());
  }
}

void CNetShield::refresh_listens() {
  CDriverCore& core = driver_.core();
  auto rules = core.listen_rules();
  const auto clients = core.client_processes();
  const bool active =
      rules && (rules->flags & kListenChecksOn) && core.any_client_present() && !core.unloading();
  // Answers rest on the rules and on the client that gave them (the same
  // rules pushed again change nothing).
  const bool same_rules =
      rules == listen_rules_ || (rules && listen_rules_ && rules->flags == listen_rules_->flags &&
                                 rules->rules == listen_rules_->rules);
  // Answers kept under other rules or from another client no longer hold; a change in either of
  // the two client slots is enough.
  const bool forget = !same_rules || clients != clients_;
  listen_rules_ = rules;
  clients_ = clients;
  if (!active && !listens_active_ && !forget) return;
  if (!listens_) {
    if (active && !listen_error_.empty()) log_("Listen checks unavailable: " + listen_error_ + ".");
    return;
  }
  std::vector<std::uint32_t> exempt;
  // A zero marks an empty client slot, not a process to exempt.
  for (auto pid : clients)
    if (pid) exempt.push_back(static_cast<std::uint32_t>(pid));
  try {
    if (!listens_->update(active, rules ? rules->rules : std::vector<ListenRule>{}, exempt, forget)) return;
    if (active != listens_active_ || (active && forget))
      log_(active ? "Listen checks on: " + std::to_string(rules->rules.size()) +
                        " rule(s), for the processes of " + listens_->cgroup().string() + "."
                  : std::string("Listen checks off."));
    listens_active_ = active;
    listen_error_.clear();
  } catch (const std::exception& e) {
    // The same failure is logged once, however many refreshes repeat it; a successful update
    // clears the text, so a later failure is told again.
    if (listen_error_ != e.what()) log_(std::string("Listen checks unavailable: ") + e.what());
    listen_error_ = e.what();
    listens_active_ = false;
  }
}

void CNetShield::report(const listen_report& r) {
  std::array<std::uint8_t, 16> address;
  std::memcpy(address.data(), r.key.address, 16);
  const bool undecided = r.verdict == LC_UNDECIDED;
  // Copied because the verdict may arrive after r is gone; the weak pointer likewise lets a late
  // answer find the checks destroyed and do nothing.
  const listen_key key = r.key;
  const std::uint64_t cookie = r.cookie;
  std::weak_ptr<CListenChecks> checks = listens_;
  // What the rules left open waits for no answer in the kernel: it passed, and
  // the client's answer decides it now (a refusal shuts the socket) and the
  // next one. Without an answer it stays allowed, as a listen no client
  // answers is.
  const bool asked =
      driver_.guards().report_listen(r.key.tgid, r.key.ipv6 != 0, r.key.port, address,
                                     [checks, undecided, key, cookie](std::uint32_t verdict) {
                                       if (!undecided || verdict == PORT_VERDICT_UNDECIDED) return;
                                       if (auto c = checks.lock())
                                         c->keep_answer(key, verdict == PORT_VERDICT_DENY, cookie);
                                     });
  if (asked) return;
  // A client that does not keep up: counted, a line a minute at most.
  const std::uint64_t dropped = ++reports_dropped_;
  vorn::Lock lock(drop_mutex_);
  // The count goes on between lines: 500 drops within ten seconds give at most one line, and the
  // next one, a minute or more later, carries the total.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_drop_line_ >= std::chrono::minutes(1)) {
    last_drop_line_ = now;
    log_("Listen reports not asked (client absent or behind): " + std::to_string(dropped) + " so far.");
  }
}

void CNetShield::stop() {
  if (stopped_ || !started_) return;
  stopped_ = true;
  // Unhooked before the table goes, so that a driver change does not build it again.
  driver_.core().set_net_hook(nullptr);
  if (listens_) {
    listens_->stop();
    if (listens_active_) log_("Listen checks off.");
  }
  try {
    const std::string remove = remove_net_table(options_.table_name);
    table_->run(remove);
    // Logged only when the last script applied was more than the bare removal.
    if (applied_ != remove) log_("Net table " + options_.table_name + " removed.");
    applied_ = remove;
  } catch (const std::exception& e) {
    log_("Net table " + options_.table_name + " cannot be removed: " + e.what());
  }
}

}  // namespace vorn::shield
