// Stands in for the programs the host starts: writes its arguments, each
// followed by a NUL byte, to the file named like itself with ".argv"
// appended (whole, through a rename), and ends.
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string out = std::string(argv[0]) + ".argv";
  const std::string part = out + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) file << argv[i] << '\0';
    if (!file) return 1;
  }
  return std::rename(part.c_str(), out.c_str()) == 0 ? 0 : 1;
}
