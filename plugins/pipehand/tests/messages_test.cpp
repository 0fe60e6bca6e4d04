#include <gtest/gtest.h>

#include "pipehand_messages.h"
#include "vorn/byte_order.h"

using namespace vorn::pipehand;

TEST(PipehandMessages, WhatTheClientsEncodeTheMasterDecodes) {
  auto hello = encode_hello(4242);
  EXPECT_EQ(decode_hello(hello.data(), hello.size()), 4242u);

  auto os_hello = encode_os_info_hello({7, 1ull << 33, 16});
  auto h = decode_os_info_hello(os_hello.data(), os_hello.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->mem_total, 1ull << 33);
  EXPECT_EQ(h->cpu_count, 16u);

  auto event = encode_os_event({47, 1, 1700000000, "sshd: failed"});
  ASSERT_EQ(event.size(), 17u + 12);
  auto e = decode_os_event(event.data(), event.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "sshd: failed");
  EXPECT_EQ(e->time, 1700000000u);

  OsInfoReport sent{9, 8, 1, 2, 3, 4, {{std::string(32, 'd'), 5, 6}, {"/", 7, 8}}};
  auto report = encode_os_info_report(sent);
  ASSERT_EQ(report.size(), 47u + 2 * 48);
  auto r = decode_os_info_report(report.data(), report.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nic_c, 3u);
  ASSERT_EQ(r->drives.size(), 2u);
  EXPECT_EQ(r->drives[0].name, std::string(32, 'd'));  // a full field has no NUL
  EXPECT_EQ(r->drives[1].total_mib, 8u);

  auto query = encode_access_query(0xA1B2C3D4, "/srv/www/index.html");
  auto q = decode_access_query(query.data(), query.size());
  ASSERT_TRUE(q && q->length_ok);
  EXPECT_EQ(q->path, "/srv/www/index.html");
  EXPECT_EQ(vorn::read_be(q->seq, 4), 0xA1B2C3D4u);

  auto stop = encode_signed_stop(0x77, {1, 2, 3});
  auto s = decode_signed_stop(stop.data(), stop.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request_no, 0x77u);
  EXPECT_EQ(s->signature, (Bytes{1, 2, 3}));

  auto net = encode_net_control({0x1122334455667788ull, 3});
  EXPECT_EQ(net[11], 3);
  EXPECT_EQ(decode_net_control(net.data(), net.size())->check, 0x1122334455667788ull);
}

TEST(PipehandMessages, WhatTheMasterSendsHasItsFixedLayout) {
  auto setup = encode_os_info_config(0x0102030405060708ull, 10, 20, 30);
  ASSERT_EQ(setup.size(), 32u);
  EXPECT_EQ(vorn::read_be(setup.data(), 8), 0x0102030405060708ull);
  EXPECT_EQ(vorn::read_be(setup.data() + 16, 4), 30u);
  EXPECT_EQ(vorn::read_be(setup.data() + 20, 4) * 100 + vorn::read_be(setup.data() + 24, 4) * 10 +
                vorn::read_be(setup.data() + 28, 4),
            155u);

  auto nic = encode_monitor_nic(std::string(40, 'x'));
  ASSERT_EQ(nic.size(), 32u);
  EXPECT_EQ(nic[30], 'x');
  EXPECT_EQ(nic[31], 0);  // cut so that a NUL always ends it
  EXPECT_EQ(encode_monitor_nic(""), Bytes(32, 0));

  auto info = encode_watchdog_master_info(true, "/vorn/vorn_svc");
  ASSERT_EQ(info.size(), 260u);
  EXPECT_EQ(vorn::read_be(info.data(), 4), 1u);
  EXPECT_EQ(std::string(info.begin() + 4, info.begin() + 18), "/vorn/vorn_svc");
  EXPECT_EQ(info[18], 0);

  const std::uint8_t seq[4] = {0, 0, 0, 7};
  EXPECT_EQ(encode_access_reply(seq, 0), (Bytes{0, 0, 0, 7, 0, 0, 0, 0}));
  EXPECT_EQ(encode_peer_exit_notice(6, 0x0A0B), (Bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B}));
}

TEST(PipehandMessages, SizesOtherThanTheLayoutsGiveNothing) {
  Bytes b(300, 0);
  for (std::size_t n : {0, 7, 9}) EXPECT_FALSE(decode_hello(b.data(), n)) << n;
  for (std::size_t n : {19, 21}) EXPECT_FALSE(decode_os_info_hello(b.data(), n)) << n;
  for (std::size_t n : {11, 13}) EXPECT_FALSE(decode_net_control(b.data(), n)) << n;
  for (std::size_t n : {11, 13}) EXPECT_FALSE(decode_peer_exit_notice(b.data(), n)) << n;
  EXPECT_FALSE(decode_os_event(b.data(), 16));
  EXPECT_FALSE(decode_access_query(b.data(), 7));
  vorn::write_be(b.data() + 2, 1, 4);  // one drive: 95 bytes exactly
  EXPECT_TRUE(decode_os_info_report(b.data(), 95));
  EXPECT_FALSE(decode_os_info_report(b.data(), 94));
  EXPECT_FALSE(decode_os_info_report(b.data(), 96));
  vorn::write_be(b.data() + 2, kMaxDrives + 1, 4);
  Bytes huge(47 + 48 * (kMaxDrives + 1), 0);
  vorn::write_be(huge.data() + 2, kMaxDrives + 1, 4);
  EXPECT_FALSE(decode_os_info_report(huge.data(), huge.size()));

  auto q = encode_access_query(1, "abc");
  vorn::write_be(q.data() + 4, 4, 4);  // one byte more than present
  auto long_field = decode_access_query(q.data(), q.size());
  ASSERT_TRUE(long_field);
  EXPECT_FALSE(long_field->length_ok);
  EXPECT_EQ(long_field->path, "");

  auto stop = encode_signed_stop(1, {9});
  EXPECT_EQ(check_signed_stop(stop.data(), 12), StopSize::short_payload);
  stop.push_back(0);
  EXPECT_EQ(check_signed_stop(stop.data(), stop.size()), StopSize::length_mismatch);
  Bytes big_sig(kMaxSignature + 1, 1);
  auto big = encode_signed_stop(1, big_sig);
  EXPECT_EQ(check_signed_stop(big.data(), big.size()), StopSize::too_long);
}
