// One mail sender and one message sender used by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/http_standin.h"
#include "fakes/support_registry.h"
#include "newsgull_impl.h"
#include "vorn/cfg.h"

using namespace vorn::testing;

// Every thread calls the same two sender objects, so state that one call left in a sender could
// mix up another call and show as a failure, a lost request or a repeated subject.
TEST(NewsgullConcurrency, OneSenderServesSeveralThreads) {
  auto& reg = support_registry();
  StandinHttpService service;
  service.set_answer([](const RecordedRequest&) { return StandinAnswer{200, R"({"statusCode":200})"}; });
  reg.dir.write_cfg("<newsgull><mail><url>" + service.url("/apiv2/mail/send") +
                    "</url><api_user>u</api_user><api_key>k</api_key></mail><sms><url>" + service.url("/smsapi/send") +
                    "</url><user>u</user><key>k</key></sms></newsgull>");
  // The settings are written and reread before the senders are built, so they hold at whatever
  // point a sender reads them.
  reg.registry->get_cfg()->cfg_refresh();
  CSendMail mail(reg.registry);
  CSendMobileMsg sms(reg.registry);
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while threads run; the rest is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        if (!thrown_text([&] { mail.send("ops@example.org", "mail " + n, "h", nullptr, 0); }).empty()) ++failures;
        if (!thrown_text([&] { sms.send("1", "sms " + n, 1, 0); }).empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> subjects;
  for (const auto& r : service.requests())
    for (const auto& [name, value] : parse_form(r).fields)
      if (name == "subject") subjects.insert(value);
  // 4 threads times 5 rounds times 2 notices gives 40 requests, and the set must keep 20 distinct
  // mail subjects.
  EXPECT_EQ(service.requests().size(), 2u * kThreads * kEach);
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kThreads * kEach));
}
