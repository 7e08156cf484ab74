/*
 * Writes mails as string literals, walks them and checks which parts come out, under which names
 * and with which decoded bytes. Multiparts are opened in place, so only their leaf parts are
 * members, while an attached message is first a member and is then opened as a container. The
 * detection cases call detect_container directly, since an object that is not a mail has no
 * members to look at.
 */
#include "mime.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nvc::test {
namespace {

// Encodes three bytes into four characters and pads the one or two bytes left over: "hello" gives
// aGVs for "hel" and bG8= for "lo". The bound is written as i + 2 < s.size() because subtracting
// from an unsigned size would wrap for strings shorter than two bytes.
std::string base64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16 | static_cast<uint8_t>(s[i + 1]) << 8 |
                 static_cast<uint8_t>(s[i + 2]);
    for (int k2 = 18; k2 >= 0; k2 -= 6) out += k[(v >> k2) & 63];
    if (out.size() % 77 == 76) out += "\r\n";
  }
  if (i + 1 == s.size()) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16;
    out += std::string{k[v >> 18], k[(v >> 12) & 63]} + "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = static_cast<uint8_t>(s[i]) << 16 | static_cast<uint8_t>(s[i + 1]) << 8;
    out += std::string{k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63]} + "=";
  }
  return out;
}

// Ends without the blank line that closes a header, so each test can append its own Content
// fields. The Received field is folded over two lines, which the parser has to join.
const char* kHead =
    "Return-Path: <a@example.org>\r\n"
    "Received: from mx.example.org\r\n"
    "\tby mail.example.net; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "From: a@example.org\r\n"
    "Subject: test\r\n"
    "MIME-Version: 1.0\r\n";

TEST(Mime, Base64AttachmentWithEicar) {
  std::string mail = std::string(kHead) +
                     "Content-Type: multipart/mixed; boundary=\"==b1==\"\r\n\r\n"
                     "This is a multi-part message.\r\n"
                     "--==b1==\r\n"
                     "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
                     "Hello,\r\nsee attachment.\r\n"
                     "--==b1==\r\n"
                     "Content-Type: application/octet-stream; name=\"ignored.bin\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: attachment;\r\n filename=\"eicar.com\"\r\n\r\n" +
                     base64(eicar()) + "\r\n--==b1==--\r\nepilogue\r\n";
  auto got = walk_all(mail);
  // The text before the first boundary and after the last one is no member. The file name from
  // Content-Disposition wins over the name in Content-Type, a part with neither is numbered, and
  // the line break before a boundary belongs to the boundary, not to the data.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "part1");
  EXPECT_EQ(got[0].data, "Hello,\r\nsee attachment.");
  EXPECT_EQ(got[1].path, "eicar.com");
  EXPECT_EQ(got[1].data, eicar());
}

TEST(Mime, NestedMultipartsQuotedPrintableAndNames) {
  std::string mail =
      std::string(kHead) +
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
      "--inner\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=C3=A9 =3D soft=\r\nbreak, stray = sign=\n"
      "--inner\r\n"
      "Content-Type: text/html; name=page.html\r\n\r\n"
      "<p>hi</p>\r\n"
      "--outer\r\n"  // closes the unterminated inner multipart too
      "Content-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n\r\n"
      "%PDF\r\n"
      "--outer\r\n"
      "Content-Disposition: attachment; filename*0*=UTF-8''a%20; filename*1=b.txt\r\n\r\n"
      "split name\r\n"
      "--outer--\r\n";
  auto got = walk_all(mail);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "part1");
  // =C3=A9 and =3D are decoded, an = at a line end joins the lines, even before a bare LF, and an
  // = without two hex digits after it stays as it is.
  EXPECT_EQ(got[0].data, "caf\xC3\xA9 = softbreak, stray = sign");
  EXPECT_EQ(got[1].path, "page.html");
  EXPECT_EQ(got[1].data, "<p>hi</p>");
  EXPECT_EQ(got[2].path, "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(got[2].data, "%PDF");
  // The pieces filename*0* and filename*1 are joined in order; only the first is percent-encoded,
  // so a%20 and b.txt give "a b.txt".
  EXPECT_EQ(got[3].path, "a b.txt");
}

TEST(Mime, SinglePartAndAttachedMessage) {
  std::string inner = std::string(kHead) +
                      "Content-Type: application/x-msdownload; name=inner.exe\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" +
                      base64(eicar()) + "\r\n";
  // A mail that is not multipart still has one member, its body, named by its own header.
  auto single = walk_all(inner);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].path, "inner.exe");
  EXPECT_EQ(single[0].data, eicar());

  std::string outer = std::string(kHead) +
                      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: message/rfc822\r\n\r\n" +
                      inner + "--b--\r\n";
  auto got = walk_all(outer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "part1");
  EXPECT_EQ(got[1].path, "part1/inner.exe") << "a forwarded mail is opened as a mail of its own";
  EXPECT_EQ(got[1].data, eicar());
}

TEST(Mime, Base64DecodingIsLenient) {
  // Spaces, line breaks and ! are skipped, and padding does not end the data: aGVsbG8= gives
  // "hello", d29y and bGQ= give "world", and the unpadded IQ still gives "!".
  std::string mail = std::string(kHead) + "Content-Transfer-Encoding: base64\r\n\r\n" +
                     "aGVs bG8=\r\n!!d29y\r\nbGQ=\r\nIQ";
  auto got = walk_all(mail);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "helloworld!");
}

TEST(Mime, Detection) {
  // A mail needs both a mail field and a MIME field in a header that starts at the top, apart from
  // an mbox "From " line. The "text" row has both kinds of field but opens with a line that is no
  // header. The ELF literal is split after \x7f because E would otherwise be read as a further hex
  // digit.
  struct {
    const char* name;
    std::string text;
    bool mail;
  } cases[] = {
      {"mail", std::string(kHead) + "\r\nbody", true},
      {"mbox", std::string("From a@example.org Mon Jan  1 00:00:00 2024\n") + kHead + "\nbody",
       true},
      {"no MIME field", "From: a@example.org\r\nSubject: x\r\n\r\nbody", false},
      {"no mail field", "Content-Type: text/plain\r\nMIME-Version: 1.0\r\n\r\nbody", false},
      {"text", "Hello, world\nContent-Type: text/plain\nFrom: x\n", false},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(100, '\0'),
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    counting_allocator a;
    mem_source s(c.text);
    source_t src = s.get();
    EXPECT_EQ(detect_container(a.get(), src), c.mail ? ARC_MIME : ARC_NONE) << c.name;
    EXPECT_EQ(a.live, 0u);
  }
}

TEST(Mime, DeepNestingIsBounded) {
  std::string mail = std::string(kHead) + "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Each round opens boundary b(i) and declares b(i + 1), so with the head there are 41 nested
  // multiparts, b0 to b40, none of them closed.
  for (int i = 0; i < 40; ++i)
    mail += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i + 1) + "\r\n\r\n";
  mail += "--b40\r\n\r\nleaf\r\n";
  walk_stats stats;
  auto got = walk_all(mail, {}, &stats);
  ASSERT_EQ(got.size(), 1u) << "past the depth bound a multipart is one raw part";
  EXPECT_LT(stats.peak_memory, 1u << 20);
}

}  // namespace
}  // namespace nvc::test
