// Tamper -> restored from host B: a 4 KB page on host A overwritten, timed
// until its bytes are the trusted ones again; 50 tampers on the running demo
// system (vornshield, host B, host A on loopback), each paired with the same
// tamper of a page kept by an inotifywait and cp loop. Prints min/median/max
// of the times and of the paired ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "demo_system.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"

using namespace vorn::system_test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  if (!vorn::testing::with_process_events(argc, argv, "restore_bench")) return 2;
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string missing = missing_prerequisite();
  if (!missing.empty()) {
    std::cout << "restore_bench: cannot run here: " << missing << std::endl;
    return 2;
  }
  try {
    // Both hosts' demo/www start with the same 4 KB page.
    DemoSettings settings;
    settings.prepare = [](const std::filesystem::path& root) {
      std::string page = "<html><body>\n";
      while (page.size() < 4096 - 15) page += "trusted page line of the restore benchmark\n";
      page.resize(4096 - 15, '.');
      page += "</body></html>\n";
      for (const char* host : {"a", "b"}) {
        auto www = root / host / "demo" / "www";
        std::filesystem::create_directories(www);
        std::ofstream(www / "index.html", std::ios::binary) << page;
      }
    };
    DemoSystem demo(settings);
    const auto page = demo.a_www() / "index.html";
    const std::string trusted = vorn::testing::read_file(demo.b_www() / "index.html");
    const auto plain_dir = demo.root() / "plain", trusted_copy = demo.root() / "trusted.html";
    std::filesystem::create_directories(plain_dir);
    std::ofstream(trusted_copy, std::ios::binary) << trusted;
    std::ofstream(plain_dir / "index.html", std::ios::binary) << trusted;
    PlainRestoreLoop plain(plain_dir, trusted_copy);
    std::vector<double> ms, plain_ms, ratios;
    // Host A finds a tamper at its next rescan (every second): a tamper made
    // just after a restore would always wait the whole interval, so each one
    // comes after a random pause instead, as tampers do.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(0, 1200);
    for (int i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      std::string defaced = trusted;
      std::reverse(defaced.begin(), defaced.end());
      defaced += std::to_string(i);
      auto timed = [&](const std::filesystem::path& file) {
        auto t0 = Clock::now();
        {
          std::ofstream out(file, std::ios::binary | std::ios::trunc);
          out << defaced;
        }
        bool back =
            wait_until([&] { return vorn::testing::read_file(file) == trusted; }, std::chrono::seconds(30));
        if (!back) throw std::runtime_error("tamper " + std::to_string(i) + " not restored within 30 s");
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      };
      ms.push_back(timed(page));
      plain_ms.push_back(timed(plain_dir / "index.html"));
      ratios.push_back(ms.back() / plain_ms.back());
    }
    // The first restore also opens host A's restore link to host B.
    const double first = ms.front();
    for (auto* v : {&ms, &plain_ms, &ratios}) std::sort(v->begin(), v->end());
    std::printf(
        "tamper -> restored from B (loopback, %zu-byte page, %d tampers): min %.1f ms, median %.1f ms, "
        "max %.1f ms, first %.1f ms (target: median <= 50 ms, max <= 200 ms)\n",
        trusted.size(), rounds, ms.front(), ms[ms.size() / 2], ms.back(), first);
    std::printf("tamper -> restored by inotifywait + cp: min %.1f ms, median %.1f ms, max %.1f ms\n",
                plain_ms.front(), plain_ms[plain_ms.size() / 2], plain_ms.back());
    std::printf("paired ratio host A / inotifywait + cp: min %.2f, median %.2f, max %.2f\n", ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
    demo.stop();
  } catch (const std::exception& e) {
    std::cout << "restore_bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
