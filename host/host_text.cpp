// Reading the host layer's small settings files.
#include "host/host_text.h"

#include <cstdio>

namespace host_text {

bool read_file(const std::string& host_path, std::string* out, size_t limit) {
  FILE* f = fopen(host_path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char chunk[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    // Checked before appending, so the text never outgrows the limit; a file of exactly that size
    // passes. On failure the chunks already read stay in the output.
    if (out->size() + n > limit) {
      ok = false;
      break;
    }
    out->append(chunk, n);
  }
  if (ferror(f)) ok = false;
  fclose(f);
  return ok;
}

}  // namespace host_text
