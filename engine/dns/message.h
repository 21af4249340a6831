#pragma once
// DNS messages (RFC 1035): parsing and writing, with no I/O.
//
// Names are kept in presentation form with their original case (a resolver that mixes
// the case of its query, as some do against spoofing, must get the same case back):
// labels joined by dots, no trailing dot, the root as "". Label bytes that would be
// ambiguous in that form are escaped: "\." and "\\" for a dot or backslash inside a
// label, "\DDD" (three decimal digits) for bytes outside the printable ASCII range.
//
// The parser trusts no count or length: every read is bounds-checked, compression
// pointers may only point backwards (so a name can never loop) and are followed at
// most 127 times, a name longer than 255 bytes on the wire is rejected, and the record
// counts are checked against what the message can hold before anything is allocated.
// The writer compresses owner names (RFC 1035 4.1.4).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vexa::engine::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNs = 2;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeSoa = 6;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNxDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
// Extended (RFC 6891 6.1.3): the upper 8 bits travel in the OPT record's TTL.
inline constexpr uint8_t kRcodeBadVers = 16;

// The UDP payload size the engine's own answers offer (RFC 6891 6.2.5: what fits an
// unfragmented datagram on every IPv6 path).
inline constexpr uint16_t kOwnUdpPayload = 1232;

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxNameWire = 255;

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, OPCODE, AA, TC, RD, RA, Z, RCODE as on the wire

  bool response() const { return flags & 0x8000; }
  uint8_t opcode() const { return uint8_t((flags >> 11) & 0xf); }
  bool truncated() const { return flags & 0x0200; }
  bool recursion_desired() const { return flags & 0x0100; }
  uint8_t rcode() const { return uint8_t(flags & 0xf); }
};

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  bool operator==(const Question&) const = default;
};

// A resource record. `data` holds the RDATA as it travels; for CNAME, NS and PTR the
// parser expands a compressed target name, so the record stands on its own.
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;
  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
};

// Parses a whole message; errors say what was wrong and where.
vexa::Result<Message> ParseMessage(std::span<const uint8_t> bytes);
// Reads only the header (12 bytes), for replying FORMERR to what cannot be parsed.
std::optional<Header> ParseHeader(std::span<const uint8_t> bytes);

// Writes a message; an error for a name that cannot be encoded (a label over 63 bytes,
// a name over 255, a bad escape) or more than 65535 records in a section.
vexa::Result<std::vector<uint8_t>> WriteMessage(const Message& message);

// A name in wire form without compression (RDATA of PTR records); an error as above.
vexa::Result<std::vector<uint8_t>> EncodeName(std::string_view name);

// The largest UDP answer the asker accepts: its EDNS(0) payload size (RFC 6891) when the
// query carries one, at least 512; otherwise 512.
size_t UdpPayloadLimit(const Message& query);

// What a message's OPT record (RFC 6891) says, when it carries one.
struct Edns {
  uint16_t udp_payload = 0;
  uint8_t extended_rcode = 0;  // the upper 8 bits of the response code
  uint8_t version = 0;
  bool dnssec_ok = false;
};
std::optional<Edns> FindEdns(const Message& message);
// An OPT record offering kOwnUdpPayload, version 0.
Record OptRecord(uint8_t extended_rcode = 0);

// An answer to `query` with its id, opcode, RD and question, RA set, and `rcode` (an
// extended one too); to a query with EDNS it carries an OPT record of its own (RFC 6891
// 7: whoever gets EDNS answers with it).
Message AnswerTo(const Message& query, uint8_t rcode);

// `reply` shortened to fit `limit` bytes for UDP: the header, question and OPT record
// only, with TC set (RFC 1035 4.2.1, RFC 6891 7), when the whole would not fit. Never
// longer than the input.
std::vector<uint8_t> FitForUdp(std::span<const uint8_t> reply, size_t limit);

}  // namespace vexa::engine::dns
