/*
 * Appends each write to one string, so the pieces join in order.
 */
#include "support/sink.h"

namespace testsupport {

base::Status StringSink::write(std::string_view bytes) {
  got += bytes;
  return {};
}

}  // namespace testsupport
