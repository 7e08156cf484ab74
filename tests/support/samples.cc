/*
 * Builds the inputs of scan tests as strings in memory and moves bytes to and from disk.
 * mail_with_attachment passes its data through base64 into a MIME message; engine_script puts a
 * header line before the commands. write_file stores such bytes unchanged and read_file brings a
 * file back whole.
 */
#include "support/samples.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nv::test {

zip_entry zip_member(std::string name, std::string data, bool stored) {
  zip_entry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  // ZIP method numbers: 0 is stored, 8 is deflate.
  entry.method = stored ? 0 : 8;
  return entry;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing here turns a failed open or a buffered write error into an exception; the destructor
  // would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // A group of n bytes gives n + 1 digits, then padding: the single byte 0x41 makes v = 0x410000
    // and "QQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[v >> (18 - 6 * k) & 63] : '=';
    // 57 input bytes fill one line of 76 characters, the MIME limit.
    if ((line += 4) == 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "\r\n";
}

std::string mail_with_attachment(const std::string& file_name, const std::string& data) {
  const std::string boundary = "nv-boundary-42";
  return "From: sender@example.org\r\n"
         "To: receiver@example.org\r\n"
         "Subject: invoice\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n"
         "\r\n"
         "--" + boundary + "\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n"
         "\r\n"
         "Please find the file attached.\r\n"
         "--" + boundary + "\r\n"
         "Content-Type: application/octet-stream; name=\"" + file_name + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + file_name + "\"\r\n"
         "\r\n" +
         base64(data) +
         "--" + boundary + "--\r\n";
}

std::string engine_script(const std::string& commands) { return "NIVEX-SCRIPT\n" + commands + "\n"; }

}  // namespace nv::test
