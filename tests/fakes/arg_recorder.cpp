// A program that records how it was started: a file <its path>.runs/<pid>
// holding "session=" and $VORN_SESSION_ID, then each argument, all ended by
// a zero byte. The file appears whole (written aside, then renamed). With
// VORN_RECORDER_STAY_MS set it then stays that long before it ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::string dir = std::string(argv[0]) + ".runs";
  ::mkdir(dir.c_str(), 0777);
  std::string record = "session=";
  if (const char* session = std::getenv("VORN_SESSION_ID")) record += session;
  record += '\0';
  for (int i = 1; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  const std::string name = dir + "/" + std::to_string(::getpid());
  const std::string aside = name + ".part";
  std::FILE* f = std::fopen(aside.c_str(), "wb");
  if (!f) return 2;
  const bool ok = std::fwrite(record.data(), 1, record.size(), f) == record.size();
  if (std::fclose(f) != 0 || !ok) return 2;
  if (std::rename(aside.c_str(), name.c_str()) != 0) return 2;
  if (const char* stay = std::getenv("VORN_RECORDER_STAY_MS")) ::usleep(static_cast<useconds_t>(std::atoi(stay)) * 1000);
  return 0;
}
