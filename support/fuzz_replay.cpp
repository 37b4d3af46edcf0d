// The main of a fuzz target in the ordinary builds: runs the target's entry
// on every file of the seed folders (or files) it is given, so that the seeds
// are a test of their own under every build and sanitizer. A fault the
// target finds aborts, which fails the test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readFile(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed folder or file>...\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; i++) {
    std::error_code ec;
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(arg, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      files.push_back(arg);
    }
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
  }
  // A folder that lost its seeds would otherwise pass having tested nothing.
  if (files.empty()) {
    std::fprintf(stderr, "no seed files\n");
    return 2;
  }
  std::sort(files.begin(), files.end());
  std::vector<uint8_t> data;
  for (const auto& f : files) {
    if (!readFile(f, data)) {
      std::fprintf(stderr, "%s: cannot be read\n", f.c_str());
      return 2;
    }
    // An empty vector's data() may be null; the target gets a valid pointer.
    static const uint8_t kNone = 0;
    LLVMFuzzerTestOneInput(data.empty() ? &kNone : data.data(), data.size());
  }
  std::printf("%zu seeds\n", files.size());
  return 0;
}
