// Policy deployment from the cloud stand-in, the configuration commands, net
// control, status and the wicket, over real TLS links.
#include <sys/stat.h>

#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <sstream>

#include "console_hosts.h"
#include "tunables_impl.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Two fixtures drive a running host from both ends. DeployTest puts a real CTunablesImpl in the
// registry, keeps the link the host opens to the cloud, and sends digests down it; the deployment
// threads then sleep on the test's clock, so a test decides when they go on by advancing it.
// ConsoleConfigTest works from a logged-in console, with ask where an answer is expected and tell
// where none is awaited. Results are read from the disk, the log and the recording fakes. The host
// works on threads of its own, so a test waits with eventually or logged before it asserts on what
// those threads do after answering.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DeployTest : public ConsoleHostTest {
 protected:
  // Leaves the deployment tests a known start: one policy named "old" on disk and loaded, no
  // wnc.xml or lunc.xml, and a cloud that reports the digests of the files the host already has.
  // The extended configuration has to be written before real_tunables loads it, and real_tunables
  // has to be in the registry before the host starts.
  void SetUp() override {
    ConsoleHostTest::SetUp();
    // A skip in the base only leaves the base's own SetUp, so this one has to check for itself
    // before it uses members that may not have been set up.
    if (IsSkipped()) return;
    settings("A");
    cfg_file = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_cfg_file_path());
    tunables_file = reg.dir / "cfg" / "a_tunables.xml";
    fs::create_directories(dir.path() / "site-old");
    fs::create_directories(dir.path() / "site-new");
    std::ofstream(tunables_file) << tunables_xml("old", (dir.path() / "site-old").string());
    // With both files gone, any wnc.xml or lunc.xml found later can only have been written during
    // the test.
    for (auto* f : {"wnc.xml", "lunc.xml"}) fs::remove(reg.dir / "cfg" / f);
    // The extended configuration for real: the deployment reloads it.
    old_tunables = reg.registry->get_tunables();
    real_tunables = std::make_shared<CTunablesImpl>(reg.registry);
    real_tunables->reload_tunables();
    reg.registry->set_tunables(real_tunables);
    // Its watcher of missing directories waits on the clock all along.
    ASSERT_TRUE(eventually([&] { return clock->waiters() == 1; }));
    start_host();
    // The host opens its cloud link with an upload; the service holds the same files.
    cloud->answer(UADC_QUERY_CLOUD_CFG_DIGESTS, digests("", digest(cfg_file), digest(tunables_file), "", ""));
    handler->upload_cfg_to_cloud();
    // Commands in these tests run against the direction of the connection: the host dialled the
    // cloud, and the cloud then sends its requests back over that same link.
    cloud_link = cloud->link();
    ASSERT_TRUE(cloud_link);
  }
  // Runs even when SetUp stopped early. old_tunables is still null in that case, and the registry
  // must then keep what it has instead of being given a null pointer.
  void TearDown() override {
    if (old_tunables) reg.registry->set_tunables(old_tunables);
    ConsoleHostTest::TearDown();
  }

  // Builds a document with one monitored policy. The program argument is spliced in raw inside the
  // program element, so a caller can add a whole section there, as the web container test does.
  // Nothing is escaped: name and site must be free of XML markup.
  static std::string tunables_xml(const std::string& name, const std::string& site, const std::string& program = "") {
    return "<product><program><ring3_mon_check_obj><max_threads>2</max_threads></ring3_mon_check_obj>"
           "<enum_dir_helper_taskcrew><max_threads>2</max_threads></enum_dir_helper_taskcrew>"
           "<restore_taskcrew><max_threads>2</max_threads></restore_taskcrew>" +
           program + "</program><monitor><item><plc_name>" + name + "</plc_name><ab_flag>1</ab_flag><dir>" + site +
           "</dir><dir_update_method>2</dir_update_method></item></monitor></product>";
  }
  // Reads the file at the moment of the call, so a test that rewrites a file must do so before it
  // takes the digest it wants the host to find equal.
  std::string digest(const fs::path& file) { return verifier(read_all(file)); }
  // All five parameters are strings in a fixed order, so two swapped arguments would still compile
  // and have the host compare a digest with the wrong file.
  CBufPtr digests(const std::string& names, const std::string& cfg, const std::string& tunables,
                  const std::string& wnc, const std::string& lunc) {
    return reg.registry->get_cfg()->cfg_new_cloud_digest_reader()->digest_encode({names, cfg, tunables, wnc, lunc});
  }
  // Wraps content with the host's own codec, so the tests hold no second copy of the format.
  // Digests are taken from the bare content, not from this wrapped form.
  CBufPtr data(const std::string& content) {
    return reg.registry->get_cfg()->cfg_new_cloud_data_codec()->data_encode(bytes_of(content));
  }
  // The cloud sends a deployment command on the host's link; the host answers 1 at once.
  void deploy(std::uint32_t cmd, const CBufPtr& body) {
    CBufPtr answer;
    cloud_link->net_link_request(answer, cmd, body, 20000);
    // The 1 acknowledges the command and says nothing about its outcome. Callers have to wait for
    // a log line or a sleeper on the clock before they look at files or counters.
    EXPECT_EQ(be_of(answer), 1u);
  }
  // The deployment threads' 3 s on the clock (the watcher waits beside them).
  void pass_the_wait(int sleepers = 1) {
    // An advance made before the threads sleep would be lost on them, since they would count their
    // 3 s from the later time. The 1 is the directory watcher, so two deployments mean three
    // waiters. A failed assertion here only leaves this helper; the calling test goes on.
    ASSERT_TRUE(eventually([&] { return clock->waiters() == 1 + sleepers; }));
    clock->advance(3s);
  }
  // Keeps just the four file requests, in order of arrival, so that uploads and digest queries on
  // the same link do not disturb a comparison.
  std::vector<std::uint32_t> fetches() {
    std::vector<std::uint32_t> out;
    for (auto c : cloud->cmds())
      if (c == UADC_REQ_CLOUD_WNC || c == UADC_REQ_CLOUD_LUNC || c == UADC_REQ_CLOUD_CFG ||
          c == UADC_REQ_CLOUD_TUNABLES)
        out.push_back(c);
    return out;
  }
  std::vector<std::string> policy_names() {
    std::vector<std::string> out;
    for (auto& p : *real_tunables->get_monitor_plcs()) out.push_back(p->get_plc_name());
    return out;
  }

  fs::path cfg_file, tunables_file;
  CNetLinkPtr cloud_link;
  // What the registry held before the swap; null until SetUp has reached that point, which
  // TearDown relies on.
  std::shared_ptr<CTunables> old_tunables;
  std::shared_ptr<CTunablesImpl> real_tunables;
};

// The digests of all four files differ from what is on disk, two of the files being absent there,
// so all four fetches are due in a single run.
TEST_F(DeployTest, CloudDeploymentFetchesWhatDiffersInOrderAndReloadsAfterTheWait) {
  // A trailing XML comment changes the digest while the document still parses and means the same.
  const std::string new_cfg = read_all(cfg_file) + "<!-- deployed -->";
  const std::string new_tunables = tunables_xml("fresh", (dir.path() / "site-new").string());
  cloud->answer(UADC_REQ_CLOUD_WNC, data("<wnc/>"));
  cloud->answer(UADC_REQ_CLOUD_LUNC, data("<lunc/>"));
  cloud->answer(UADC_REQ_CLOUD_CFG, data(new_cfg));
  cloud->answer(UADC_REQ_CLOUD_TUNABLES, data(new_tunables));
  deploy(UADC_DEPLOY_POLICY, digests("", verifier(new_cfg), verifier(new_tunables), verifier("<wnc/>"),
                                     verifier("<lunc/>")));
  EXPECT_TRUE(fetches().empty()) << "nothing is fetched before the wait";
  pass_the_wait();
  // This line serves as the sign that the reload is through; the files and the plain counters
  // below are read without any further wait.
  ASSERT_TRUE(logged("[Load New Config] Notify IPC common OK."));
  EXPECT_EQ(fetches(), (std::vector<std::uint32_t>{UADC_REQ_CLOUD_WNC, UADC_REQ_CLOUD_LUNC, UADC_REQ_CLOUD_CFG,
                                                    UADC_REQ_CLOUD_TUNABLES}));
  EXPECT_EQ(read_all(cfg_file), new_cfg);
  EXPECT_EQ(read_all(tunables_file), new_tunables);
  EXPECT_EQ(read_all(reg.dir / "cfg" / "wnc.xml"), "<wnc/>");
  struct stat st {};
  ASSERT_EQ(::stat(tunables_file.c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be 0600: the file just written gives
  // group and others no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new extended configuration is live: its policy, refreshed; the driver link woken; helpers told.
  EXPECT_EQ(policy_names(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(policy->plain_refreshes, 1);
  EXPECT_EQ(kernbridge->wakes, 1);
  EXPECT_EQ(pipehand->broadcasts, (std::vector<std::pair<std::uint32_t, std::size_t>>{{4097, 0}}));
  EXPECT_EQ(lines("[Load New Config] cfg updated,but need restart product to take effect."), 1u);
  // The text is only the start of a tag, so a count of zero rules out an error line under it from
  // whichever step.
  EXPECT_EQ(lines("[npaoadi,fducoc"), 0u);
}

// Holds the first deployment inside its fetch, where it has the update lock, and lets a second one
// run into that lock. One fetch and one wake of the driver link at the end show that the second
// did no work.
TEST_F(DeployTest, ASecondDeploymentDuringTheFirstIsAbandonedByTheUpdateLock) {
  const std::string new_tunables = tunables_xml("fresh", (dir.path() / "site-new").string());
  cloud->answer(UADC_REQ_CLOUD_TUNABLES, data(new_tunables));
  // The first deployment's fetch waits until the test lets it go.
  std::mutex gate;
  // Locked before the first deployment is sent, so its fetch is sure to find the gate shut.
  std::unique_lock<std::mutex> hold(gate);
  cloud->on_command = [&](std::uint32_t cmd, const CBufPtr&) {
    // The guard is the whole body of the if, so it is released as soon as it is taken: the hook
    // has to pass the gate, not keep it.
    if (cmd == UADC_REQ_CLOUD_TUNABLES) std::lock_guard<std::mutex> wait(gate);
  };
  // Of the two configuration files only the extended one differs, which leaves a single fetch to
  // hold up.
  const auto body = digests("", digest(cfg_file), verifier(new_tunables), "", "");
  deploy(UADC_DEPLOY_POLICY, body);
  // Two waiters are the directory watcher and the first deployment's thread.
  ASSERT_TRUE(eventually([&] { return clock->waiters() == 2; }));
  // Examined once the first one's examination is over, it starts a thread of
  // its own; while that examination still runs, it is abandoned at once.
  const char* examining = "There is another thread request deploy policy, we should abort.";
  for (int tries = 0; tries < 100 && clock->waiters() < 3; ++tries) {
    // Counted afresh before each try, so the wait below can tell a new refusal from an earlier
    // one. A refusal leaves two waiters and the loop tries again; an accepted deployment makes
    // three and ends it. Should 100 tries run out, pass_the_wait(2) fails, as it looks for 1 + 2 =
    // 3.
    const std::size_t abandoned = lines(examining);
    deploy(UADC_DEPLOY_POLICY, body);
    ASSERT_TRUE(eventually([&] { return clock->waiters() == 3 || lines(examining) > abandoned; }));
  }
  pass_the_wait(2);
  ASSERT_TRUE(logged("There is another thread updating cfg and tunables, we should abort."));
  // Opened only after the second deployment's refusal is in the log. Any earlier, the first could
  // finish and give up the lock before the second one asked for it.
  hold.unlock();
  ASSERT_TRUE(logged("[Load New Config] Notify IPC common OK."));
  EXPECT_EQ(fetches().size(), 1u);
  EXPECT_EQ(kernbridge->wakes, 1);
}

TEST_F(DeployTest, ForcedReloadWithinTenSecondsOfTheLastDeployment) {
  const auto same = digests("", digest(cfg_file), digest(tunables_file), "", "");
  // The first one after the start, all the same: nothing to do.
  deploy(UADC_DEPLOY_POLICY_2, same);
  // Waited for before the clock moves: otherwise the 5 s could pass before the first deployment is
  // examined, and the gap between the two would not be the intended one.
  ASSERT_TRUE(logged("All configurations are NOT changed,no need to reload."));
  // Again within 10 s: reloaded all the same, without a fetch.
  clock->advance(5s);
  deploy(UADC_DEPLOY_POLICY_2, same);
  pass_the_wait();
  ASSERT_TRUE(logged("[Load New Config] Notify IPC common OK."));
  EXPECT_EQ(lines("[Load New Config] cfg config need restart product to take effect."), 1u);
  EXPECT_EQ(policy->refreshes, 1);
  EXPECT_TRUE(fetches().empty());
  // 10 s or more after the last one: nothing again.
  clock->advance(10s);
  deploy(UADC_DEPLOY_POLICY_2, same);
  // Counted, not just looked for, because the first deployment already left one such line. By now
  // 5 + 3 + 10 = 18 s have passed since that one; the second was sent 13 s ago and ended its wait
  // 10 s ago, so by either measure the ten seconds are over.
  ASSERT_TRUE(eventually([&] { return lines("All configurations are NOT changed,no need to reload.") == 2; }));
  // Still one wake, from the forced reload; the two deployments that found nothing to do added
  // none.
  EXPECT_EQ(kernbridge->wakes, 1);
  // Unconfirmed digests are skipped.
  EXPECT_EQ(lines("[WNC][Skipped]The cloud configuration has NOT confirmed by user."), 3u);
}

TEST_F(DeployTest, AWebContainerCopyThatFailsIsLoggedAsFailed) {
  // The configuration names only the parent directory as install_dir; the copies are expected in
  // wcm_install below it.
  const fs::path wcm = dir.path() / "wcm" / "wcm_install";
  // A directory under the copy's name stops the copy even when the tests run as root, whom
  // permission bits would not stop.
  fs::create_directories(wcm / "a_cfg.xml");  // the copy of the main configuration cannot land
  std::ofstream(tunables_file) << tunables_xml("old", (dir.path() / "site-old").string(),
                                               "<web_container_module><active>1</active><install_dir>" +
                                                   (dir.path() / "wcm").string() +
                                                   "</install_dir></web_container_module>");
  real_tunables->reload_tunables();
  // Taken after the rewrite above, so the digest equals the file on disk and the deployment finds
  // no change.
  const auto same = digests("", digest(cfg_file), digest(tunables_file), "", "");
  deploy(UADC_DEPLOY_POLICY, same);
  ASSERT_TRUE(logged("All configurations are NOT changed,no need to reload."));
  deploy(UADC_DEPLOY_POLICY, same);  // within 10 s: reloaded
  pass_the_wait();
  ASSERT_TRUE(logged("[Load New Config] Notify IPC common OK."));
  EXPECT_EQ(lines("[npaoadi,fducoc,wcc,STDE] info=Copy of the configuration file failed! [obj]=" +
                  (wcm / "a_cfg.xml").string() + " Notify reload config abort."),
            1u);
  EXPECT_EQ(lines("[WCM] Config file updated.[obj]=" + (wcm / "a_cfg.xml").string()), 0u);
  // One failed copy does not hold back the other: the extended configuration still arrives, and
  // with the content of the source.
  EXPECT_EQ(lines("[WCM] Config file updated.[obj]=" + (wcm / "a_tunables.xml").string()), 1u);
  EXPECT_EQ(read_all(wcm / "a_tunables.xml"), read_all(tunables_file));
}

TEST_F(DeployTest, ADeployedConfigurationThatDoesNotParseLeavesTheLiveOne) {
  const std::string live = read_all(cfg_file);
  std::ofstream(cfg_file.string() + ".ori") << live;
  cloud->answer(UADC_REQ_CLOUD_CFG, data("<product><program>broken"));
  // The digest is that of the broken text itself, so the download is intact and only the parse can
  // turn it down.
  deploy(UADC_DEPLOY_POLICY, digests("", verifier("<product><program>broken"), digest(tunables_file), "", ""));
  pass_the_wait();
  ASSERT_TRUE(logged("cfg data invalid,skip!"));
  // A refused main configuration does not end the run: the extended one is still compared.
  ASSERT_TRUE(logged("tunables no need update."));
  EXPECT_EQ(read_all(cfg_file), live);
  EXPECT_EQ(read_all(cfg_file.string() + ".ori"), live);
  EXPECT_EQ(lines("cfg updated."), 0u);
}

// ---- configuration files, net control, status and the wicket, from a logged-in console

class ConsoleConfigTest : public ConsoleHostTest {};

TEST_F(ConsoleConfigTest, RestoreAllAndWholeFileCommands) {
  auto link = logged_in_console();
  cloud->answer(UADC_UPLOAD_CFG, u32_buf(1));
  cloud->answer(UADC_UPLOAD_TUNABLES, u32_buf(1));
  const fs::path cfg_file = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_cfg_file_path());
  std::ofstream(reg.dir / "cfg" / "a_tunables.xml") << "<product/>";
  const std::string live = read_all(cfg_file);
  // Parses like the live file yet differs in its bytes, so a plain comparison tells which of the
  // two is on disk.
  const std::string reference = live + "<!-- as shipped -->";
  std::ofstream(cfg_file.string() + ".ori") << reference;

  cloud->answer(UADC_QUERY_CLOUD_CFG_DIGESTS,
                reg.registry->get_cfg()->cfg_new_cloud_digest_reader()->digest_encode({"", "", "", "", ""}));
  EXPECT_EQ(be_of(ask(link, UADC_RESTORE_ALL_CONFIG)), 1u);
  // The restore takes its content from the ".ori" file and keeps what it replaced as ".backup".
  EXPECT_EQ(read_all(cfg_file), reference);
  EXPECT_EQ(read_all(cfg_file.string() + ".backup"), live);
  EXPECT_NE(std::find(cloud->cmds().begin(), cloud->cmds().end(), UADC_QUERY_CLOUD_CFG_DIGESTS), cloud->cmds().end());

  EXPECT_EQ(text_of(ask(link, UADC_GET_CFG)), reference);
  // A file that does not parse is refused and changes nothing; a good one replaces the live file.
  EXPECT_EQ(be_of(ask(link, UADC_SET_CFG, bytes_of("<product><oops"))), 0u);
  EXPECT_EQ(read_all(cfg_file), reference);
  EXPECT_EQ(be_of(ask(link, UADC_SET_CFG, bytes_of(live))), 1u);
  EXPECT_EQ(read_all(cfg_file), live);
  EXPECT_EQ(text_of(ask(link, UADC_GET_TUNABLES)), "<product/>");
  fs::remove(cfg_file.string() + ".ori");
  fs::remove(cfg_file.string() + ".backup");
}

TEST_F(ConsoleConfigTest, NetControlCommands) {
  auto link = logged_in_console();
  const fs::path nic_file = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_monitored_nic_file());
  tell(link, UADC_MONITOR_NIC, bytes_of("lo"));
  // Returns a copy made under the lock, since the host's threads append to the vector while the
  // test polls it.
  auto nics = [&] {
    std::lock_guard<std::mutex> lock(pipehand->calls_mutex);
    return pipehand->nics;
  };
  ASSERT_TRUE(eventually([&] { return nics().size() == 1; }));
  // The loopback card's hardware address is all zeros on Linux, so the step from card name to
  // address can be checked on any such machine.
  EXPECT_EQ(nics()[0], "00:00:00:00:00:00");
  EXPECT_EQ(read_all(nic_file), "00:00:00:00:00:00");
  tell(link, UADC_MONITOR_NIC, bytes_of("no-such-card"));
  ASSERT_TRUE(eventually([&] { return nics().size() == 2; }));
  EXPECT_EQ(nics()[1], "");
  // An unknown card is still passed on, and the file that held the earlier choice goes away.
  EXPECT_FALSE(fs::exists(nic_file));

  tell(link, UADC_SET_NET_SUPPRESS, bytes_of("250"));
  // The body is the number as decimal text, unlike the binary numbers other commands carry.
  ASSERT_TRUE(logged("Update net performance suppress : [Before]=0(ms) [After]=250(ms)"));

  // Both digests equal to the files on disk: loaded again, answered 1.
  std::ofstream(reg.dir / "cfg" / "wnc.xml") << "<wnc/>";
  std::ofstream(reg.dir / "cfg" / "lunc.xml") << "<lunc/>";
  auto reader = reg.registry->get_cfg()->cfg_new_cloud_digest_reader();
  EXPECT_EQ(be_of(ask(link, UADC_UPDATE_NET_CONTROL,
                      reader->digest_encode({"", "", "", verifier("<wnc/>"), verifier("<lunc/>")}))),
            1u);
  // One reload for the pair, although two files were checked.
  EXPECT_EQ(xlever->reloads, std::vector<std::uint32_t>{1});
  // A changed WNC whose content is invalid: 0, and LUNC is not fetched.
  console->answer(UADC_REQ_CLOUD_WNC, bytes_of("junk"));
  EXPECT_EQ(be_of(ask(link, UADC_UPDATE_NET_CONTROL, reader->digest_encode({"", "", "", "11", "22"}))), 0u);
  EXPECT_EQ(console->cmds(), std::vector<std::uint32_t>{UADC_REQ_CLOUD_WNC});
  EXPECT_EQ(read_all(reg.dir / "cfg" / "wnc.xml"), "<wnc/>");

  tell(link, UADC_TRIGGER_DYNAMIC_NET_CONTROL, bytes_of("x#y#z"));
  tell(link, UADC_TRIGGER_DYNAMIC_NET_CONTROL, bytes_of("only#"));
  ASSERT_TRUE(logged("[cmd]=96"));
  auto triggers = [&] {
    std::lock_guard<std::mutex> lock(xlever->calls_mutex);
    return xlever->triggers;
  };
  ASSERT_TRUE(eventually([&] { return triggers().size() == 1; }));
  // The first two fields change places: "x#y#z" is recorded as {"y", "x"}. The body "only#" added
  // no trigger.
  EXPECT_EQ(triggers()[0], (std::pair<std::string, std::string>{"y", "x"}));
}

TEST_F(ConsoleConfigTest, StatusCommands) {
  auto gauge = std::make_shared<FakeLoadgauge>();
  auto old_gauge = reg.registry->get_loadgauge();
  // The fake is in the registry only while logged_in_console runs. A host that looked the gauge up
  // anew at each request would meet the old one in the checks below.
  reg.registry->set_loadgauge(gauge);
  auto link = logged_in_console();
  reg.registry->set_loadgauge(old_gauge);

  EXPECT_EQ(text_of(ask(link, UADC_GET_DRIVE_LETTERS)), "/,");
  struct Usage {
    std::uint32_t kind;
    std::string text;
  } usage[] = {{1, "31"}, {3, "/,100,400"}, {4, "34"}, {0, ""}, {8, ""}};
  // An answer while the previous one still holds the usage lock is empty: asked again then.
  for (const auto& u : usage)
    EXPECT_TRUE(eventually([&] { return text_of(ask(link, UADC_GET_REALTIME_USAGE, u32_buf(u.kind))) == u.text; }))
        << u.kind;
  EXPECT_EQ(lines("Answer: real-time target network card receive data speed: 34(Bytes/s)"), 1u);

  EXPECT_EQ(be_of(ask(link, UADC_OS_OP, u32_buf(2))), 0u);
  EXPECT_TRUE(logged("[npaoadi,aooxo] NOT implemented! Do OS OP: Restart OS."));

  std::string set(8, '\0');
  // Two big-endian 32-bit numbers: byte 3 makes the first one 7, byte 7 makes the second 9, and
  // asking for 7 later gives 9. The second send is cut to seven bytes, one short, and is refused.
  set[3] = 7;
  set[7] = 9;
  tell(link, UADC_SET_XCONTROL, bytes_of(set));
  tell(link, UADC_SET_XCONTROL, bytes_of(set.substr(0, 7)));
  ASSERT_TRUE(logged("[npaoadi,aosxcs] bad body data size![cmd]=95"));
  ASSERT_TRUE(eventually([&] { return be_of(ask(link, UADC_GET_XCONTROL, u32_buf(7))) == 9u; }));

  auto cfg = reg.registry->get_cfg();
  tell(link, UADC_SET_OPTION_ON);
  ASSERT_TRUE(eventually([&] { return cfg->cfg_check_switch(false, false); }));
  tell(link, UADC_SET_OPTION_OFF);
  ASSERT_TRUE(eventually([&] { return !cfg->cfg_check_switch(false, false); }));
  tell(link, UADC_TRACE_PERF_ON);
  ASSERT_TRUE(eventually([&] { return cfg->cfg_is_duration_on(0, false); }));
  tell(link, UADC_TRACE_PERF_OFF);
  ASSERT_TRUE(eventually([&] { return !cfg->cfg_is_duration_on(0, false); }));
}

TEST_F(ConsoleConfigTest, WicketOpensItsGateWithTheMarkerAsAnEmptyPassword) {
  auto link = logged_in_console();
  auto cfg = reg.registry->get_cfg();
  const std::wstring site = vorn::from_fs_path(dir.path() / "locked");
  std::istringstream xml("<wicket><open_s>60</open_s></wicket>");
  boost::property_tree::ptree tree;
  boost::property_tree::read_xml(xml, tree);
  auto gate = cfg->cfg_parse_wicket(tree.get_child("wicket"), site);
  auto record = std::make_shared<FakeArp>();
  record->set_obj_path(site + L"/index.html");
  EXPECT_FALSE(gate->gate_governs(record)) << "closed until triggered";

  auto util = reg.registry->get_utility();
  const std::string root = util->util_wide_to_utf8(site);
  const std::string marker = "7f2c9e41b8d05a3f6e1c4b97a2d80f53c6e9b14a7d2f08c5e3b916d4a0f7c2e8";
  // A password is refused by a wicket without one; the marker stands for none.
  EXPECT_EQ(be_of(ask(link, UADC_WICKET, util->util_make_pair_buf(root, "x#" + marker + "x#1"))), 0u);
  EXPECT_FALSE(gate->gate_governs(record));
  EXPECT_EQ(be_of(ask(link, UADC_WICKET, util->util_make_pair_buf(root, "x#" + marker + "#1"))), 1u);
  EXPECT_TRUE(gate->gate_governs(record));
  // One second past the 60 s of open_s.
  clock->advance(61s);
  EXPECT_FALSE(gate->gate_governs(record)) << "open for its time only";
  // An empty second part is an empty password too; no gate at a root answers 2.
  EXPECT_EQ(be_of(ask(link, UADC_WICKET, util->util_make_pair_buf(root, ""))), 1u);
  EXPECT_EQ(be_of(ask(link, UADC_WICKET, util->util_make_pair_buf("/elsewhere", ""))), 2u);
  // Type 2 goes to the net-control lever with field 1; type 3 is refused unanswered.
  EXPECT_EQ(be_of(ask(link, UADC_WICKET, util->util_make_pair_buf(root, "rule#pw#2"))), 1u);
  {
    // Read straight after the answer, without polling: the lever has to be called before the 1
    // goes out. The lock only guards the vector.
    std::lock_guard<std::mutex> lock(xlever->calls_mutex);
    EXPECT_EQ(xlever->triggers.back(), (std::pair<std::string, std::string>{root, "rule"}));
  }
  // Sent with tell, since an ask would wait for an answer that does not come.
  tell(link, UADC_WICKET, util->util_make_pair_buf(root, "a#b#3"));
  ASSERT_TRUE(logged("[aottwk] Unknown WK Type: 3[cmd]=100"));
}

}  // namespace
