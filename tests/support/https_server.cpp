/*
 * Starts a Python server script for a test and works with it through files in a temporary folder:
 * routes and bodies are written there, and the served requests are read back from there. For
 * HTTPS, openssl first makes an authority and a server certificate that the servers of one test
 * process share. The ports come from the script's first line of output.
 */
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/files.h"
#include "support/process.h"

namespace testsupport {

namespace {

const std::string script = TARNEL_SOURCE_DIR "/tests/support/https_server.py";

// The steps run in order, joined by &&: a self-signed authority, a key and signing request for the
// server, then the server's certificate signed by the authority with the extensions from
// server.ext. -nodes leaves the keys without a passphrase, so nothing prompts.
void makeCA(const std::string& dir) {
  std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // The address is a DNS name too: libcurl's Schannel back end (the Windows program's, under
  // Wine) matches a host against the certificate's DNS names only, an address included.
  writeFile(dir + "/server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  std::string cmd = "cd " + dir + " && openssl req -x509 " + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Fetch Test CA' &&"
                    " openssl req " +
                    ec +
                    " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' &&"
                    " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -days 2 -extfile server.ext -out server.pem";
  // The parentheses send the output of all three commands to one log, which is shown when one of
  // them fails.
  EXPECT_EQ(shell("(" + cmd + ") >" + dir + "/openssl.log 2>&1"), 0)
      << readFile(dir + "/openssl.log");
}

}  // namespace

const std::string& trustTestCA() {
  // Both statics are set up on the first call only, the folder before the files made in it. The
  // folder lasts until the process exits, so the returned path stays valid between servers.
  static const TempDir ca("tarnel-test-ca-");
  static const bool made = (makeCA(ca.path()), true);
  (void)made;
  ::setenv("SSL_CERT_FILE", ca.path("ca.pem").c_str(), 1);
  return ca.path();
}

HttpsServer::HttpsServer(Scheme scheme) : dir_("tarnel-https-"), scheme_(scheme) {
  std::vector<std::string> argv{"python3", script, "--dir", dir_.path()};
  if (scheme == Scheme::http) {
    argv.emplace_back("--plain");
  } else {
    // The certificate files must exist before the script is started with their paths. Plain HTTP
    // skips this and leaves SSL_CERT_FILE alone.
    const std::string& ca = trustTestCA();
    argv.insert(argv.end(), {"--cert", ca + "/server.pem", "--key", ca + "/server.key"});
  }
  process_ = std::make_unique<Background>(argv, dir_.path("server.log"));
  std::optional<std::string> ports = process_->firstLine();
  // The line holds two numbers: "4001 4002" gives port_ 4001 and stallPort_ 4002.
  if (ports) std::istringstream(*ports) >> port_ >> stallPort_;
  EXPECT_NE(port_, 0) << "the HTTPS server did not say where it listens: "
                      << readFileIfAny(dir_.path("server.log"));
}

std::string HttpsServer::url() const {
  return (scheme_ == Scheme::http ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_);
}

void HttpsServer::routes(std::string_view lines) {
  // writeFile swaps the file in by renaming, so a server reading it meanwhile gets whole routes.
  writeFile(dir_.path("routes"), lines);
}

void HttpsServer::putFile(const std::string& name, std::string_view bytes) {
  writeFile(dir_.path(name), bytes);
}

std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(readFileIfAny(dir_.path("requests")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> HttpsServer::paths() const {
  std::vector<std::string> out;
  for (const std::string& line : requests()) {
    // Splitting on white space takes the second word: "GET /a gzip" gives "/a".
    std::istringstream words(line);
    std::string method, path;
    words >> method >> path;
    out.push_back(path);
  }
  return out;
}

}  // namespace testsupport
