// The Windows program's resources, read back from the built file with wrestool: the application
// manifest that the task dialog and the elevation depend on, the icon group that the window and
// Explorer show, and the version that Explorer's properties show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/utf8.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testing::UnorderedElementsAre;

const std::string setupExe = TARNEL_WINDOWS_BUILD_DIR "/tarnel-setup.exe";

// Resource types.
constexpr int rtIcon = 3;
constexpr int rtGroupIcon = 14;
constexpr int rtVersion = 16;
constexpr int rtManifest = 24;

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) | static_cast<uint8_t>(b.at(at + 1))
                                                                    << 8);
}
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}
uint32_t be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(b.at(at + i));
  return v;
}

class Resources : public testing::Test {
 protected:
  // resource is the raw data of resource `name` of `type` in the setup program ("" when the
  // program has none such).
  std::string resource(int type, int name) {
    std::string out = scratch.path(std::to_string(type) + "-" + std::to_string(name));
    testsupport::Ran r =
        testsupport::shellOutput("wrestool -x -R -t " + std::to_string(type) + " -n " +
                                 std::to_string(name) + " '" + setupExe + "' > '" + out + "'");
    EXPECT_EQ(r.code, 0) << r.output;
    return testsupport::readFile(out);
  }

  testsupport::TempDir scratch{"tarnel-resources-"};
};

// The manifest as Windows reads it: each element in its own namespace at its own place, or
// Windows ignores it (or, for malformed XML, refuses to start the program).
TEST_F(Resources, TheManifestAsksForCommonControls6AsInvokerAndPerMonitorDpi) {
  std::string manifest = resource(rtManifest, 1);
  ASSERT_NE(manifest, "");
  std::string file = scratch.path("manifest.xml");
  std::string script = scratch.path("facts.py");
  testsupport::writeFile(file, manifest);
  testsupport::writeFile(
      script,
      "import sys, xml.etree.ElementTree as ET\n"
      "v1 = '{urn:schemas-microsoft-com:asm.v1}'\n"
      "v3 = '{urn:schemas-microsoft-com:asm.v3}'\n"
      "c = '{urn:schemas-microsoft-com:compatibility.v1}'\n"
      "ws05 = '{http://schemas.microsoft.com/SMI/2005/WindowsSettings}'\n"
      "ws16 = '{http://schemas.microsoft.com/SMI/2016/WindowsSettings}'\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "print('assembly', root.tag == v1 + 'assembly', root.get('manifestVersion'))\n"
      "for a in root.findall(f'{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity'):\n"
      "    print('dependency', *(a.get(k) for k in ('type', 'name', 'version',\n"
      "        'processorArchitecture', 'publicKeyToken', 'language')))\n"
      "for e in root.findall(f'{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
      "{v3}requestedExecutionLevel'):\n"
      "    print('executionLevel', e.get('level'), e.get('uiAccess'))\n"
      "for e in root.findall(f'{c}compatibility/{c}application/{c}supportedOS'):\n"
      "    print('supportedOS', e.get('Id'))\n"
      "settings = f'{v3}application/{v3}windowsSettings/'\n"
      "for e in root.findall(f'{settings}{ws05}dpiAware'): print('dpiAware', e.text)\n"
      "for e in root.findall(f'{settings}{ws16}dpiAwareness'): print('dpiAwareness', e.text)\n");
  testsupport::Ran facts = testsupport::shellOutput("python3 '" + script + "' '" + file + "' 2>&1");
  ASSERT_EQ(facts.code, 0) << facts.output;
  EXPECT_EQ(facts.output,
            "assembly True 1.0\n"
            "dependency win32 Microsoft.Windows.Common-Controls 6.0.0.0 * 6595b64144ccf1df *\n"
            "executionLevel asInvoker false\n"
            "supportedOS {35138b9a-5d96-4fbd-8e2d-a2440225f93a}\n"  // Windows 7
            "supportedOS {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\n"  // Windows 8
            "supportedOS {1f676c76-80e1-4239-95bb-83d0f6d0da78}\n"  // Windows 8.1
            "supportedOS {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\n"  // Windows 10 and 11
            "dpiAware true/pm\n"
            "dpiAwareness PerMonitorV2\n");
}

// IconImage is what an icon image says of itself, beside what its group entry says.
struct IconImage {
  int size;  // pixels a side, from its group entry
  int bits;  // bits per pixel, from its group entry
  std::string data;
};

// checkImage checks that an image's own header agrees with its group entry, and that an 8-bit
// image (a palette image with a separate mask) has the transparent corners of the mark.
void checkImage(const IconImage& icon) {
  const std::string& d = icon.data;
  SCOPED_TRACE(std::to_string(icon.size) + " pixels");
  ASSERT_GE(d.size(), 40u);
  if (d.starts_with("\x89PNG")) {
    EXPECT_EQ(icon.bits, 32) << "PNG images hold true colour with alpha";
    EXPECT_EQ(be32(d, 16), static_cast<uint32_t>(icon.size));
    EXPECT_EQ(be32(d, 20), static_cast<uint32_t>(icon.size));
    EXPECT_EQ(d.substr(24, 2), std::string("\x08\x06", 2)) << "8-bit RGBA";
    return;
  }
  ASSERT_EQ(le32(d, 0), 40u) << "a BITMAPINFOHEADER";
  EXPECT_EQ(le32(d, 4), static_cast<uint32_t>(icon.size));
  EXPECT_EQ(le32(d, 8), static_cast<uint32_t>(2 * icon.size)) << "the image and its mask";
  ASSERT_EQ(le16(d, 14), icon.bits) << "the bit count the group entry gives";
  size_t colours = icon.bits > 8 ? 0 : (le32(d, 32) != 0 ? le32(d, 32) : 1u << icon.bits);
  size_t rowBytes = (static_cast<size_t>(icon.size) * icon.bits + 31) / 32 * 4;
  size_t maskRow = (static_cast<size_t>(icon.size) + 31) / 32 * 4;
  size_t mask = 40 + colours * 4 + rowBytes * icon.size;
  ASSERT_EQ(d.size(), mask + maskRow * icon.size);
  if (icon.bits == 8) {
    // Rows run bottom up: the top left pixel is the first of the last mask row.
    auto topLeft = static_cast<uint8_t>(d[mask + maskRow * (icon.size - 1)]);
    EXPECT_TRUE(topLeft & 0x80) << "the rounded corner is transparent";
  }
}

TEST_F(Resources, IconGroupOneHoldsSevenImagesFrom256To16Pixels) {
  std::string group = resource(rtGroupIcon, 1);
  ASSERT_GE(group.size(), 6u);
  ASSERT_EQ(le16(group, 0), 0);
  ASSERT_EQ(le16(group, 2), 1) << "an icon, not a cursor";
  uint16_t count = le16(group, 4);
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<IconImage> images;
  std::vector<std::pair<int, int>> sizes;
  for (size_t at = 6; at < group.size(); at += 14) {
    int width = static_cast<uint8_t>(group[at]) == 0 ? 256 : static_cast<uint8_t>(group[at]);
    int height =
        static_cast<uint8_t>(group[at + 1]) == 0 ? 256 : static_cast<uint8_t>(group[at + 1]);
    EXPECT_EQ(width, height);
    IconImage image{width, le16(group, at + 6), resource(rtIcon, le16(group, at + 12))};
    EXPECT_EQ(image.data.size(), le32(group, at + 8)) << width << " pixels";
    sizes.emplace_back(image.size, image.bits);
    images.push_back(std::move(image));
  }
  EXPECT_THAT(sizes, UnorderedElementsAre(std::pair(256, 32), std::pair(64, 32), std::pair(48, 32),
                                          std::pair(32, 8), std::pair(24, 8), std::pair(20, 8),
                                          std::pair(16, 8)));
  for (const IconImage& image : images) checkImage(image);
}

// VersionNode is one node of a version resource: a key, a value and the nodes below it.
struct VersionNode {
  std::string key;
  std::string value;  // text nodes' text; the raw bytes of binary ones
  std::vector<VersionNode> children;
};

size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

// readNode reads the node at `at` of a version resource: its length, its value's length (in
// UTF-16 units for text), its type (1 text, 0 binary), its key, then its value and its
// children, each at a 4-byte boundary.
VersionNode readNode(const std::string& res, size_t at) {
  size_t end = at + le16(res, at);
  uint16_t valueLength = le16(res, at + 2);
  bool text = le16(res, at + 4) == 1;
  std::u16string key;
  size_t p = at + 6;
  for (; le16(res, p) != 0; p += 2) key.push_back(static_cast<char16_t>(le16(res, p)));
  VersionNode node{base::fromUtf16(key), "", {}};
  p = align4(p + 2);
  if (text) {
    std::u16string value;
    for (size_t i = 0; i < valueLength && le16(res, p + 2 * i) != 0; ++i) {
      value.push_back(static_cast<char16_t>(le16(res, p + 2 * i)));
    }
    node.value = base::fromUtf16(value);
    p += 2 * valueLength;
  } else {
    node.value = res.substr(p, valueLength);
    p += valueLength;
  }
  for (p = align4(p); p < end; p = align4(p + le16(res, p))) {
    node.children.push_back(readNode(res, p));
  }
  return node;
}

const VersionNode& child(const VersionNode& n, const std::string& key) {
  for (const VersionNode& c : n.children) {
    if (c.key == key) return c;
  }
  ADD_FAILURE() << n.key << " has no " << key;
  static const VersionNode none;
  return none;
}

// versionNumbers is TARNEL_VERSION's leading numbers as the fixed part holds them: two 32-bit
// words of two 16-bit numbers each, a missing fourth number 0.
std::pair<uint32_t, uint32_t> versionNumbers(const std::string& version) {
  uint32_t n[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (uint32_t& part : n) {
    size_t used = 0;
    if (at >= version.size() || !std::isdigit(static_cast<unsigned char>(version[at]))) break;
    part = static_cast<uint32_t>(std::stoul(version.substr(at), &used));
    at += used;
    if (at >= version.size() || version[at] != '.') break;
    ++at;
  }
  return {n[0] << 16 | n[1], n[2] << 16 | n[3]};
}

TEST_F(Resources, TheVersionNamesTarnelAndTheBuildsVersion) {
  std::string res = resource(rtVersion, 1);
  ASSERT_GE(res.size(), 92u);
  VersionNode root = readNode(res, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  ASSERT_EQ(root.value.size(), 52u) << "VS_FIXEDFILEINFO";
  EXPECT_EQ(le32(root.value, 0), 0xFEEF04BDu);
  auto [high, low] = versionNumbers(TARNEL_VERSION);
  EXPECT_EQ(le32(root.value, 8), high) << "file version";
  EXPECT_EQ(le32(root.value, 12), low) << "file version";
  EXPECT_EQ(le32(root.value, 16), high) << "product version";
  EXPECT_EQ(le32(root.value, 20), low) << "product version";

  std::map<std::string, std::string> strings;
  for (const VersionNode& s : child(child(root, "StringFileInfo"), "040904b0").children) {
    strings[s.key] = s.value;
  }
  EXPECT_EQ(strings, (std::map<std::string, std::string>{
                         {"CompanyName", "Tarnel"},
                         {"FileDescription", "Tarnel Setup"},
                         {"FileVersion", TARNEL_VERSION},
                         {"OriginalFilename", "tarnel-setup.exe"},
                         {"ProductName", "Tarnel"},
                         {"ProductVersion", TARNEL_VERSION},
                     }));
  // Explorer shows the string table that the translation names: U.S. English, UTF-16.
  EXPECT_EQ(child(child(root, "VarFileInfo"), "Translation").value,
            std::string("\x09\x04\xb0\x04", 4));
}

}  // namespace
