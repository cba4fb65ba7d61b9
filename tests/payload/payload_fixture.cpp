#include "payload_fixture.h"

namespace payloadtest {

void Payload::SetUp() {
  root = scratch.path();
  unpacked = root + "/out";
  ASSERT_TRUE(platform::makeDirs(unpacked));
}

void Payload::write(const std::string& name, std::string_view bytes) {
  auto f = platform::createFile(root + "/" + name, 0644, platform::Create::truncate);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write(bytes));
  ASSERT_TRUE(f->close());
}

base::Result<payload::Archive> Payload::open(const std::string& name) {
  auto f = platform::openRead(root + "/" + name);
  if (!f) return f.error();
  programFile = std::move(*f);
  auto size = programFile.size();
  if (!size) return size.error();
  return payload::carried(programFile, *size);
}

base::Result<payload::Archive> Payload::openBytes(std::string_view program) {
  write("program", program);
  return open("program");
}

base::Status Payload::extract(const payload::Archive& z, const std::string& dir) {
  return payload::extract(z, dir, workers);
}

base::Status Payload::unpack(std::string_view program) {
  auto z = openBytes(program);
  if (!z) return z.error();
  return extract(*z, unpacked);
}

std::string Payload::content(const std::string& rel) {
  auto text = platform::readFile(unpacked + "/" + rel);
  return text ? *text : "<" + text.error().message() + ">";
}

void Unpack::SetUp() {
  Payload::SetUp();
  workers = GetParam();
}

std::string workersName(const testing::TestParamInfo<unsigned>& param) {
  return std::to_string(param.param);
}

}  // namespace payloadtest
