// Writes the command table as JSON (commands/table_json.hpp) to the path
// given, whole, through a temporary file.
#include <cstdio>

#include "commands/table_json.hpp"
#include "kestro/fsutil.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestro_command_table <out.json>\n");
    return 2;
  }
  auto written = kestro::fsutil::write_file_atomic(argv[1], kestro::json::pretty(kestro::commands::table_json()) + "\n");
  if (!written) {
    std::fprintf(stderr, "kestro_command_table: %s\n", written.error().display().c_str());
    return 1;
  }
  return 0;
}
