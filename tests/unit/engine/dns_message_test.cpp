/*
 * Checks the DNS wire codec. ParseMessage turns bytes into a Message, with names as text and
 * compressed record data expanded to plain wire form. WriteMessage turns a Message back into bytes
 * and compresses owner names. The helpers around them build answers, read EDNS, and fit an encoded
 * answer into a UDP payload limit. Inputs are built from raw bytes with Header and Cat so each
 * test controls every field, including broken ones, and round trips parse what the writer produced
 * so each direction checks the other.
 */
#include "engine/dns/message.h"

#include <gtest/gtest.h>

namespace vexa::engine::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts go into the low byte only, so a count above 255 wraps: Header(1, 1000) writes 232. The
// default flags set only recursion desired.
Bytes Header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x0100) {
  // The twelve bytes in wire order, one field a line (the formatter would pack them by width).
  // clang-format off
  return {0x12, 0x34,                          // id
          uint8_t(flags >> 8), uint8_t(flags), // flags
          0, uint8_t(qd),                      // questions
          0, uint8_t(an),                      // answers
          0, uint8_t(ns),                      // authority records
          0, uint8_t(ar)};                     // additional records
  // clang-format on
}

// Joins the pieces in the order given.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Length-prefixed labels ending in a zero byte, 13 bytes in all.
const Bytes kExampleCom = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
// Type and class, both 1, in network byte order.
const Bytes kTypeAIn = {0, 1, 0, 1};

TEST(DnsMessage, ParsesAnswerWithCompressedNames) {
  // www.example.com A?  ->  CNAME example.com (a pointer into the question), A 93.184.216.34
  Bytes question = Cat({{3, 'w', 'w', 'w'}, kExampleCom, kTypeAIn});
  // The owner 0xc0 12 points to offset 12, the question's name right after the header; then come
  // type 5, class 1, TTL 60, data length 2, and data pointing to offset 16, which skips the four
  // bytes of the www label and lands on example.com.
  Bytes cname = {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 16};
  // The owner points at offset 16 (example.com); the TTL bytes 0 0 1 0 make 256, checked below;
  // then four bytes of data.
  Bytes a = {0xc0, 16, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 93, 184, 216, 34};
  // 0x8180 marks a response; the counts are one question and two answers.
  auto m = ParseMessage(Cat({Header(1, 2, 0, 0, 0x8180), question, cname, a}));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_TRUE(m->header.response());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0], (Question{"www.example.com", kTypeA, kClassIn}));
  ASSERT_EQ(m->answers.size(), 2u);
  EXPECT_EQ(m->answers[0].name, "www.example.com");
  // The pointer in the data is followed, so the stored bytes no longer depend on the message they
  // came from.
  EXPECT_EQ(m->answers[0].data, kExampleCom) << "the CNAME target is expanded";
  EXPECT_EQ(m->answers[1].name, "example.com");
  EXPECT_EQ(m->answers[1].ttl, 256u);
  EXPECT_EQ(m->answers[1].data, (Bytes{93, 184, 216, 34}));
}

TEST(DnsMessage, RejectsMalformedMessages) {
  Bytes name300;  // five labels of 60 bytes: over 255 on the wire
  // A 60-byte label is legal alone; only the total of 5 × 61 + 1 = 306 bytes is over the limit.
  for (int i = 0; i < 5; ++i) {
    name300.push_back(60);
    name300.insert(name300.end(), 60, 'a');
  }
  name300.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"shorter than a header", {0x12, 0x34, 1, 0, 0}},
      {"question count beyond the bytes", Header(3)},
      {"pointer to itself", Cat({Header(1), {0xc0, 12}, kTypeAIn})},
      {"pointer forward", Cat({Header(1), {0xc0, 18}, kTypeAIn, {1, 'a', 0}})},
      {"pointers in a cycle", Cat({Header(2), {1, 'a', 0xc0, 19}, kTypeAIn, {1, 'b', 0xc0, 12}, kTypeAIn})},
      {"truncated pointer", Cat({Header(1), {1, 'a', 0xc0}})},
      {"label past the end", Cat({Header(1), {9, 'a', 'b'}})},
      {"extended label type", Cat({Header(1), {0x41, 'a', 0}, kTypeAIn})},
      {"name over 255 bytes", Cat({Header(1), name300, kTypeAIn})},
      {"truncated question", Cat({Header(1), kExampleCom, {0, 1}})},
      {"record count beyond the bytes", Cat({Header(1, 1000), kExampleCom, kTypeAIn})},
      {"record data past the end",
       Cat({Header(1, 1), kExampleCom, kTypeAIn, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}})},
      {"CNAME target shorter than its record",
       Cat({Header(1, 1), kExampleCom, kTypeAIn, {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0xc0, 12, 0}})},
  };
  // Each case must fail. They include a pointer to its own offset or to a later one, and a label
  // whose top bits are 01. A record count of 1000 wraps to 232 in Header and no records are
  // present. One record gives data length 9 with one byte present, and another has a CNAME whose
  // two-byte pointer ends before its three bytes of data.
  for (const auto& c : cases) EXPECT_FALSE(ParseMessage(c.bytes).ok()) << c.what;
}

TEST(DnsMessage, RoundTripKeepsCaseAndEscapesAndCompressesOwnerNames) {
  Message m;
  m.header.id = 7;
  m.header.flags = 0x8180;
  m.questions.push_back({"WwW.ExAmple.com", kTypeAaaa, kClassIn});
  auto ptr = EncodeName("host.example.com");
  ASSERT_TRUE(ptr);
  // Sixteen bytes of 1 as AAAA data.
  m.answers.push_back({"WwW.ExAmple.com", kTypeAaaa, kClassIn, 10, Bytes(16, 1)});
  // The PTR data is passed already encoded: EncodeName gives the uncompressed wire form.
  m.answers.push_back({"4.3.2.1.in-addr.arpa", kTypePtr, kClassIn, 10, *ptr});
  m.additional.push_back({"odd\\.label\\000\\\\x.example", kTypeTxt, kClassIn, 0, {3, 'a', 'b', 'c'}});
  auto wire = WriteMessage(m);
  ASSERT_TRUE(wire) << wire.error().message;
  auto back = ParseMessage(*wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->header.id, 7);
  // Equality after the round trip shows that each name's case and escapes survived.
  EXPECT_EQ(back->questions, m.questions);
  EXPECT_EQ(back->answers, m.answers);
  EXPECT_EQ(back->additional, m.additional);
  // The answer's owner is a two-byte pointer to the question's name.
  size_t question_end = kHeaderSize + 17 + 4;
  EXPECT_EQ((*wire)[question_end], 0xc0);
  EXPECT_EQ((*wire)[question_end + 1], kHeaderSize);
}

TEST(DnsMessage, WriterRefusesNamesThatCannotBeEncoded) {
  // One byte over the longest label allowed, 63.
  std::string long_label(64, 'a');
  std::string long_name;
  // Five 60-byte labels make 306 bytes on the wire, over the 255 limit.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  // In order: a label too long, a name too long, an empty label between two dots, a decimal escape
  // of one digit rather than three, and an escape of 999, beyond a byte.
  for (const std::string& name :
       {long_label + ".com", long_name, std::string("a..b"), std::string("bad\\9"), std::string("bad\\999x")}) {
    Message m;
    m.questions.push_back({name, kTypeA, kClassIn});
    EXPECT_FALSE(WriteMessage(m).ok()) << name;
  }
  EXPECT_EQ(*EncodeName("example.com."), kExampleCom) << "a trailing dot is the same name";
  EXPECT_EQ(*EncodeName(""), Bytes{0}) << "the root";
}

TEST(DnsMessage, AnswerToEchoesIdQuestionAndRecursionDesired) {
  auto q = ParseMessage(Cat({Header(1, 0, 0, 0, 0x0100), kExampleCom, kTypeAIn}));
  ASSERT_TRUE(q);
  // The rcode is the one given, while the id, the questions and the recursion desired bit come
  // from the question.
  Message a = AnswerTo(*q, kRcodeServFail);
  EXPECT_EQ(a.header.id, 0x1234);
  EXPECT_TRUE(a.header.response());
  EXPECT_TRUE(a.header.recursion_desired());
  EXPECT_EQ(a.header.rcode(), kRcodeServFail);
  EXPECT_EQ(a.questions, q->questions);
}

TEST(DnsMessage, UdpLimitsAndTruncation) {
  auto plain = ParseMessage(Cat({Header(1), kExampleCom, kTypeAIn}));
  // Root name, type 41 (OPT), and a class field of 0x1000 that carries the payload size 4096; the
  // rest is the TTL and a zero data length.
  Bytes opt4096 = {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
  // The same with a payload size of 100.
  Bytes opt100 = {0, 0, 41, 0, 100, 0, 0, 0, 0, 0, 0};
  auto edns = ParseMessage(Cat({Header(1, 0, 0, 1), kExampleCom, kTypeAIn, opt4096}));
  auto small = ParseMessage(Cat({Header(1, 0, 0, 1), kExampleCom, kTypeAIn, opt100}));
  ASSERT_TRUE(plain && edns && small);
  // Without an OPT record the limit is 512.
  EXPECT_EQ(UdpPayloadLimit(*plain), 512u);
  EXPECT_EQ(UdpPayloadLimit(*edns), 4096u);
  EXPECT_EQ(UdpPayloadLimit(*small), 512u) << "below 512 counts as 512";

  Message big = AnswerTo(*plain, kRcodeNoError);
  // Each record takes at least a two-byte compressed owner, ten bytes of fixed fields and four of
  // data, so 60 of them pass 512 bytes.
  for (int i = 0; i < 60; ++i)
    big.answers.push_back({"example.com", kTypeA, kClassIn, 60, Bytes{10, 0, 0, uint8_t(i)}});
  auto wire = WriteMessage(big);
  ASSERT_TRUE(wire);
  ASSERT_GT(wire->size(), 512u);
  EXPECT_EQ(FitForUdp(*wire, 4096), *wire) << "fits: unchanged";
  // Cut to 512: the header, now with TC set, and the question stay, and every answer goes.
  auto cut = FitForUdp(*wire, 512);
  auto parsed = ParseMessage(cut);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->header.truncated());
  EXPECT_EQ(parsed->header.id, 0x1234);
  EXPECT_EQ(parsed->questions, plain->questions);
  EXPECT_TRUE(parsed->answers.empty());

  // An answer to an EDNS question keeps its OPT record when it is cut (RFC 6891 7).
  Message big_edns = AnswerTo(*edns, kRcodeNoError);
  // AnswerTo already added an OPT record because the question carried one; only the answers are
  // copied in.
  big_edns.answers = big.answers;
  ASSERT_EQ(big_edns.additional.size(), 1u);
  auto cut_edns = ParseMessage(FitForUdp(*WriteMessage(big_edns), 512));
  ASSERT_TRUE(cut_edns);
  EXPECT_TRUE(cut_edns->header.truncated());
  EXPECT_TRUE(cut_edns->answers.empty());
  EXPECT_EQ(cut_edns->additional, big_edns.additional);
}

// RFC 6891: an answer to a question with EDNS carries an OPT record of its own; an
// extended code travels in its upper bits.
TEST(DnsMessage, AnswersToEdnsQuestionsCarryAnOptRecord) {
  // Payload 0x1000 = 4096; in the TTL field the extended rcode and version are 0 and the top flag
  // bit (DO) is set.
  Bytes opt_v0_do = {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0};
  // Payload 0x04d0 = 1232; the second TTL byte gives version 1.
  Bytes opt_v1 = {0, 0, 41, 0x04, 0xd0, 0, 1, 0, 0, 0, 0};
  auto plain = ParseMessage(Cat({Header(1), kExampleCom, kTypeAIn}));
  auto v0 = ParseMessage(Cat({Header(1, 0, 0, 1), kExampleCom, kTypeAIn, opt_v0_do}));
  auto v1 = ParseMessage(Cat({Header(1, 0, 0, 1), kExampleCom, kTypeAIn, opt_v1}));
  ASSERT_TRUE(plain && v0 && v1);
  EXPECT_FALSE(FindEdns(*plain));
  auto e0 = FindEdns(*v0);
  ASSERT_TRUE(e0);
  EXPECT_EQ(e0->udp_payload, 4096);
  EXPECT_EQ(e0->version, 0);
  EXPECT_TRUE(e0->dnssec_ok);
  EXPECT_EQ(FindEdns(*v1)->version, 1);

  EXPECT_TRUE(AnswerTo(*plain, kRcodeNoError).additional.empty()) << "no EDNS asked, none given";
  auto a = ParseMessage(*WriteMessage(AnswerTo(*v0, kRcodeNoError)));
  ASSERT_TRUE(a);
  auto ea = FindEdns(*a);
  ASSERT_TRUE(ea);
  // Our own payload size, not the asker's 4096.
  EXPECT_EQ(ea->udp_payload, kOwnUdpPayload);
  EXPECT_EQ(ea->version, 0);
  EXPECT_FALSE(ea->dnssec_ok) << "nothing here is signed";
  // BADVERS is answered with the header keeping the code's low four bits and the OPT record the
  // rest: 16 >> 4 = 1.
  auto bad = ParseMessage(*WriteMessage(AnswerTo(*v1, kRcodeBadVers)));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->header.rcode(), 0) << "BADVERS is 16: its low bits are 0";
  EXPECT_EQ(FindEdns(*bad)->extended_rcode, 1);
}

}  // namespace
}  // namespace vexa::engine::dns
