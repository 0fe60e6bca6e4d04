// The port-redirect table and the web-container settings of a full load.
#include <bit>
#include <cstring>

#include "test_util.h"
#include "tunables_fixture.h"

using namespace vorn::testing;

namespace {

// Builds a tunables object from program XML and compares its redirect table with bytes laid out by
// record(). The table is an 8-byte header that starts with a 32-bit count, followed by slots of 22
// bytes.
class TprxTest : public TunablesTest {
 protected:
  std::shared_ptr<CTunablesImpl> with(const std::string& program) {
    // The file must be on disk before load(), which constructs a new object and then reloads it.
    role_file("", program);
    return load();
  }
  // A record as the driver reads it on a little-endian host.
  static std::vector<std::uint8_t> record(std::uint8_t any, std::uint8_t v6, std::uint16_t port,
                                          std::uint16_t new_port, std::vector<std::uint8_t> addr) {
    // Ports go low byte first: 8080 is 0x1f90 and becomes 90 1f. These six bytes and the 16-byte
    // address make up one slot.
    std::vector<std::uint8_t> r = {any,
                                   v6,
                                   static_cast<std::uint8_t>(port),
                                   static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(new_port),
                                   static_cast<std::uint8_t>(new_port >> 8)};
    // Pads with zeros at the end, so an IPv4 address fills the first four bytes and an empty list
    // gives sixteen zeros.
    addr.resize(16);
    r.insert(r.end(), addr.begin(), addr.end());
    return r;
  }
};

TEST_F(TprxTest, TableHoldsTheActiveItemsByteForByte) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "records are in host byte order";
  auto t = with(
      "<tprx>"
      "<a><name>v4</name><active>1</active><local_port>80</local_port><local_new_port>8080</local_new_port>"
      "<remote_addr>10.1.2.3</remote_addr></a>"
      "<b><name>v6</name><active>true</active><is_ipv6>1</is_ipv6><local_port>443</local_port>"
      "<local_new_port>8443</local_new_port><remote_addr>fe80::1</remote_addr></b>"
      "<c><name>any</name><active>1</active><local_port>70000</local_port><local_new_port>1</local_new_port>"
      "<remote_addr></remote_addr></c>"
      // is_ipv6 after the address: only the first four bytes are taken.
      "<d><name>late</name><active>1</active><local_port>2</local_port><local_new_port>3</local_new_port>"
      "<remote_addr>2001:db8::7</remote_addr><is_ipv6>1</is_ipv6></d>"
      // Not loaded and silent: no active, or active false before an empty port.
      "<e><name>quiet</name><local_port>5</local_port><local_new_port>6</local_new_port></e>"
      "<f><name>off</name><active>0</active><local_port></local_port></f>"
      // Logged and skipped.
      "<g><name>noport</name><active>1</active><local_port></local_port></g>"
      "<h><name>badaddr</name><active>1</active><local_port>1</local_port><local_new_port>1</local_new_port>"
      "<remote_addr>10.0.0.300</remote_addr></h>"
      "</tprx>");
  const CBufPtr table = t->get_tprx_plcs();
  ASSERT_TRUE(table);
  // 8 header bytes + 512 slots * 22 bytes = 11272, the same size for four records as for a full
  // table.
  ASSERT_EQ(table->cbuf_size(), 11272u);
  std::vector<std::uint8_t> want(11272, 0);
  want[0] = 4;
  // Expected in file order, with no gap for skipped items. Port 70000 does not fit in 16 bits and
  // keeps its low part, 70000 - 65536 = 4464. An empty address sets the first flag and leaves the
  // address zero.
  std::vector<std::vector<std::uint8_t>> records = {
      record(0, 0, 80, 8080, {10, 1, 2, 3}),
      record(0, 1, 443, 8443, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      record(1, 0, 4464, 1, {}),
      record(0, 1, 2, 3, {0x20, 0x01, 0x0d, 0xb8}),
  };
  // Records start at bytes 8, 30, 52 and 74. Everything from byte 96 on stays zero, so the
  // comparison also covers the unused slots.
  for (std::size_t i = 0; i < records.size(); ++i)
    std::copy(records[i].begin(), records[i].end(), want.begin() + 8 + 22 * i);
  EXPECT_EQ(bytes_of(table), want);

  for (const char* name : {"v4", "v6", "any", "late"})
    EXPECT_EQ(reg.log->find(std::string("T:[TPRX] Load one policy:") + name).size(), 1u) << name;
  EXPECT_TRUE(reg.log->find("quiet").empty());
  EXPECT_TRUE(reg.log->find("off").empty());
  auto failed = critical_lines();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "[atpp,STDE]info=local_port can NOT empty! [TPRX Policy Name]=noport");
  // rfind with position 0 is a prefix test. The wording between the prefix and the policy name is
  // left open.
  EXPECT_EQ(failed[1].rfind("[atpp,STDE]info=", 0), 0u);
  EXPECT_NE(failed[1].find(" [TPRX Policy Name]=badaddr"), std::string::npos);
}

TEST_F(TprxTest, AnIpv4AddressUnderIpv6StaysFourBytes) {
  auto t = with(
      "<tprx><x><active>1</active><is_ipv6>1</is_ipv6><local_port>1</local_port><local_new_port>2</"
      "local_new_port>"
      "<remote_addr>192.168.0.1</remote_addr></x></tprx>");
  auto bytes = bytes_of(t->get_tprx_plcs());
  // The first record's address begins at byte 14: 8 for the header plus 6 for flags and ports.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 14, bytes.begin() + 30),
            (std::vector<std::uint8_t>{192, 168, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reg.log->find("T:[TPRX] Load one policy:T:default").size(), 1u);
}

TEST_F(TprxTest, TheTableStopsAt512Records) {
  std::string items;
  // Names run from p0 to p512, one item more than there are slots, so the last is the one
  // reported.
  for (int i = 0; i < 513; ++i)
    items += "<p><name>p" + std::to_string(i) +
             "</name><active>1</active><local_port>1</local_port><local_new_port>2</local_new_port></p>";
  auto t = with("<tprx>" + items + "</tprx>");
  auto table = t->get_tprx_plcs();
  ASSERT_EQ(table->cbuf_size(), 11272u);
  std::uint32_t count = 0;
  // Reads the count in host byte order and without assuming alignment, so this test needs no
  // endianness check.
  std::memcpy(&count, table->cbuf_data(), 4);
  EXPECT_EQ(count, 512u);
  auto failed = critical_lines();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("[TPRX Policy Name]=p512"), std::string::npos);
}

TEST_F(TprxTest, AMissingNodeKeepsThePreviousTable) {
  role_file("");
  auto t = load();
  // Until a tprx node has been loaded there is no table at all, rather than an empty one.
  EXPECT_FALSE(t->get_tprx_plcs());
  role_file(
      "",
      "<tprx><a><active>1</active><local_port>1</local_port><local_new_port>2</local_new_port></a></tprx>");
  t->reload_tunables();
  const CBufPtr first = t->get_tprx_plcs();
  ASSERT_TRUE(first);
  role_file("");
  t->reload_tunables();
  // Compares the handles, not the bytes: the reload must leave the earlier buffer in place.
  EXPECT_EQ(t->get_tprx_plcs(), first);
}

TEST_F(TprxTest, WebContainerSettings) {
  const std::string default_page =
      "<html><head><meta charset=\"UTF-8\"></head><body><center>Site is being "
      "maintained.</center></body></html>";
  auto t = with("");
  EXPECT_FALSE(t->get_web_container_module_active());
  EXPECT_EQ(t->get_web_container_module_install_dir(), L"wcm_install");
  EXPECT_EQ(t->get_web_container_module_deny_info(), default_page);

  // The page equal to the default is taken as it is; any other is converted
  // (the crypto plug-in keeps pages base64-encoded).
  t = with(
      "<web_container_module><active>1</active><install_dir>/opt/web</install_dir>"
      "<deny_info>PGI+Q2xvc2VkPC9iPg==</deny_info>"
      "<anti_tamper><active>1</active></anti_tamper><anti_sql_injection><active>2</active></"
      "anti_sql_injection>"
      "</web_container_module>");
  EXPECT_TRUE(t->get_web_container_module_active());
  // The configured directory is a parent; wcm_install is still appended to it.
  EXPECT_EQ(t->get_web_container_module_install_dir(), L"/opt/web/wcm_install");
  EXPECT_EQ(t->get_web_container_module_deny_info(), "<b>Closed</b>");
  EXPECT_TRUE(t->get_web_container_module_anti_tamper_active());
  // The value 2 counts as on, just as 1 does.
  EXPECT_TRUE(t->get_web_container_module_anti_sql_injection_active());

  // A page that does not convert keeps the one before.
  role_file("", "<web_container_module><deny_info>not a stored page!</deny_info></web_container_module>");
  t->reload_tunables();
  EXPECT_EQ(t->get_web_container_module_deny_info(), "<b>Closed</b>");
  // Unlike the page, the active flag does not survive: a node without it switches the module off.
  EXPECT_FALSE(t->get_web_container_module_active());
}

}  // namespace
