// What the fuzz targets share: a broken property aborts the process (libFuzzer
// and the replay program both report that as a crash with its input), and a
// scratch folder that shows whether anything was written outside the one
// folder an extraction may fill.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet_fuzz {

[[noreturn]] void fail(std::string_view what);

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// A folder made once per process under $TMPDIR (else /tmp), removed by no one:
// targets keep their fixed scratch files there.
const std::filesystem::path& process_folder();

// Makes standard output go nowhere: the modules log there, and a fuzzer runs
// them millions of times.
void silence_stdout();

// A fresh copy, for one run, of this layout under a folder made once per
// process (so a relative link in a seed reaches known places):
//   run/canary            a file with known text
//   run/d1/d2/d3/<dest>   the only place the code under test may write
// The destination folder itself is made only when `make_dest` is set.
class Fence {
 public:
  Fence(std::string_view dest_name, bool make_dest);
  ~Fence();
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;

  const std::filesystem::path& dest() const { return dest_; }

  // Fails the run when anything but the fence and the destination exists
  // under run/, when a fence folder is no longer a plain folder, or when the
  // canary changed.
  void check_nothing_outside_dest() const;

 private:
  std::filesystem::path run_;
  std::filesystem::path dest_;
};

}  // namespace quillet_fuzz
