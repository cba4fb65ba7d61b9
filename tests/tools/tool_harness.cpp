#include "tool_harness.h"

#include <filesystem>

#include "agent/cmd/tarnel-setup/build_info.h"
#include "support/files.h"

namespace tooltest {

testsupport::Ran run(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  return testsupport::run(program, args, testsupport::withEnvironment(env));
}

testsupport::Ran release(const std::vector<std::string>& args) {
  return run(tool, args);
}

Tree snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      tree[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "folder";
    } else {
      tree[rel] = testsupport::readFile(it->path().string());
    }
  }
  return tree;
}

std::string privateKeyPem() {
  return "-----BEGIN PRIVATE KEY-----\n"
         "MC4CAQAwBQYDK2VwBCIEIL+RHVVDHpoFZKxbsbZTTPHGK2ufBV9pmtBgBtphzYUk\n"
         "-----END PRIVATE KEY-----\n";
}

namespace {

constexpr size_t peOptionalHeader = 0x84 + 20;
constexpr size_t peCertificateEntry = peOptionalHeader + 112 + 4 * 8;

void put16(std::string& pe, size_t at, uint16_t v) {
  pe[at] = static_cast<char>(v & 0xFF);
  pe[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& pe, size_t at, uint32_t v) {
  put16(pe, at, static_cast<uint16_t>(v & 0xFFFF));
  put16(pe, at + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string minimalPe() {
  std::string pe(0x400, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  put32(pe, 0x3C, 0x80);                  // e_lfanew
  pe.replace(0x80, 4, "PE\0\0", 4);       // signature
  put16(pe, 0x84, 0x8664);                // machine: x64
  put16(pe, 0x84 + 16, 240);              // size of the optional header
  put16(pe, peOptionalHeader, 0x20B);     // PE32+
  put32(pe, peOptionalHeader + 108, 16);  // data directory entries
  std::string record =
      std::string(setup::buildInfoTag) + "version=9.9.9\nbase=https://pe.example\n";
  pe.replace(0x200, record.size() + 1, record.c_str(), record.size() + 1);
  return pe;
}

std::string signedPe(std::string image) {
  image.resize((image.size() + 7) / 8 * 8, '\0');
  put32(image, peCertificateEntry, static_cast<uint32_t>(image.size()));
  put32(image, peCertificateEntry + 4, 16);
  return image + std::string(16, '\x01');
}

}  // namespace tooltest
