#include "tools/tarnel-release/setup_image.h"

#include <vector>

#include "agent/base/io.h"
#include "agent/cmd/tarnel-setup/build_info.h"

namespace release {

namespace {

// recordLimit bounds the build record after its tag: a version and a URL.
constexpr size_t recordLimit = 4096;

// field is the value of "name=value\n" at the start of `text`, which it moves past that line.
std::optional<std::string> field(std::string_view& text, std::string_view name) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || !text.substr(0, nl).starts_with(name) ||
      text.substr(name.size(), 1) != "=") {
    return std::nullopt;
  }
  std::string value(text.substr(name.size() + 1, nl - name.size() - 1));
  text.remove_prefix(nl + 1);
  return value;
}

// parseRecord reads the fields that follow the tag, or nothing when they are not there.
std::optional<BuildInfo> parseRecord(std::string_view text) {
  auto version = field(text, setup::versionField);
  auto base = version ? field(text, setup::baseField) : std::nullopt;
  if (!base || text.empty() || text.front() != '\0') return std::nullopt;
  return BuildInfo{*version, *base};
}

}  // namespace

std::string_view imageKind(const platform::File& f) {
  char head[4];
  auto got = f.readAt(head, 0);
  if (!got) return "";
  std::string_view magic(head, *got);
  if (magic.starts_with("MZ")) return "PE";
  if (magic ==
      "\x7f"
      "ELF") {
    return "ELF";
  }
  return "";
}

base::Result<std::optional<BuildInfo>> buildInfo(const platform::File& f) {
  constexpr size_t chunk = 1 << 20;
  std::vector<char> buf(chunk + setup::buildInfoTag.size());
  for (uint64_t at = 0;; at += chunk) {
    auto got = f.readAt(buf, at);
    if (!got) return got.error();
    std::string_view text(buf.data(), *got);
    // Debug information may hold the record's text too; the first whole record counts.
    for (size_t hit = text.find(setup::buildInfoTag); hit != std::string_view::npos;
         hit = text.find(setup::buildInfoTag, hit + 1)) {
      std::vector<char> record(recordLimit);
      auto n = f.readAt(record, at + hit + setup::buildInfoTag.size());
      if (!n) return n.error();
      if (auto info = parseRecord(std::string_view(record.data(), *n))) return info;
    }
    if (*got < buf.size()) return std::nullopt;
  }
}

base::Result<SetupFile> openSetup(const std::string& path) {
  auto file = platform::openRead(path);
  if (!file) return file.error();
  auto size = file->size();
  if (!size) return size.error();
  auto end = payload::archiveLimit(*file, *size);
  if (!end) return base::errorf("{}: reading the program's header: {}", path, end.error());
  return SetupFile{std::move(*file), *size, *end};
}

base::Result<std::string> readEntry(const payload::Archive& z, const payload::ZipEntry& e) {
  base::StringWriter out;
  if (auto st = payload::copyEntry(z, e, out); !st) return st.error();
  return std::move(out.bytes);
}

}  // namespace release
