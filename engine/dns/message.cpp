/*
 * Parses and writes DNS messages between wire bytes and the Message structure. Reader walks a byte
 * span with bounds-checked reads and expands compressed names; Writer appends to a growing buffer
 * and compresses each name against the name suffixes it has already written. ParseMessage reads
 * the header, the questions and then the three record sections in wire order with one shared
 * Reader. WriteMessage writes the same order through a single Writer, so compression offsets stay
 * valid within one message. FitForUdp re-parses an oversized reply and rebuilds it down to the
 * header, the question and any OPT record.
 */
#include "engine/dns/message.h"

#include <algorithm>
#include <map>

#include "engine/header/wire.h"

namespace vexa::engine::dns {
namespace {

// RFC 1035 4.1.4: a pointer is two bytes with the top bits set; 0x40 and 0x80 label
// types (RFC 6891's extended labels) are obsolete and refused.
constexpr uint8_t kPointerBits = 0xc0;
// Caps how many pointers one name may follow; backward-only pointers already stop loops, and this
// bounds the work on long chains.
constexpr int kMaxPointers = 127;
constexpr size_t kMaxLabel = 63;

// Every parse error names the byte offset where reading failed, so a log line points into the
// packet.
vexa::Error Malformed(const char* what, size_t at) {
  return vexa::Error{std::string("dns message: ") + what + " at byte " + std::to_string(at)};
}

// Offers sequential reads over a fixed span; a failed read returns false and leaves the position
// unchanged.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  bool U16(uint16_t& v) {
    if (left() < 2) return false;
    v = wire::Load16(&b_[pos_]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (left() < 4) return false;
    v = wire::Load32(&b_[pos_]);
    pos_ += 4;
    return true;
  }
  // No bounds check here: callers only seek to offsets they have already read past.
  void Seek(size_t p) { pos_ = p; }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Reads a possibly compressed name starting at the current position into
  // presentation form; the position moves past the name's bytes in place.
  std::optional<vexa::Error> Name(std::string& out, std::vector<uint8_t>* wire = nullptr) {
    // Example: with "www" at offset 40 followed by pointer c0 0c, reading starts at 40, the
    // pointer sets resume to 46 and jumps to 12; after the name pos_ is 46, not where the jump
    // ended.
    out.clear();
    size_t at = pos_;
    size_t resume = SIZE_MAX;  // where reading continues after the first pointer
    // Counts the name as it would be written uncompressed: one length byte per label plus its
    // bytes, plus the terminating zero.
    size_t wire_len = 1;       // the final zero byte
    int pointers = 0;
    // A pointer must lead strictly before the label where the current run began: runs
    // then start at ever smaller offsets, so no chain can loop.
    size_t run_start = at;
    for (;;) {
      if (at >= b_.size()) return Malformed("name runs past the end", at);
      uint8_t len = b_[at];
      if ((len & kPointerBits) == kPointerBits) {
        if (at + 1 >= b_.size()) return Malformed("truncated compression pointer", at);
        // The low six bits of the first byte and all of the second form a 14-bit offset from the
        // start of the message.
        size_t target = size_t(len & 0x3f) << 8 | b_[at + 1];
        if (target >= run_start) return Malformed("compression pointer does not point backwards", at);
        if (++pointers > kMaxPointers) return Malformed("too many compression pointers", at);
        // Only the first pointer sets where reading resumes; later jumps happen inside
        // already-referenced data.
        if (resume == SIZE_MAX) resume = at + 2;
        at = run_start = target;
        continue;
      }
      // Here the top two bits are 01 or 10, which are not plain lengths.
      if (len & kPointerBits) return Malformed("unsupported label type", at);
      if (len == 0) {
        ++at;
        break;
      }
      if (at + 1 + len > b_.size()) return Malformed("label runs past the end", at);
      wire_len += 1 + size_t(len);
      if (wire_len > kMaxNameWire) return Malformed("name longer than 255 bytes", at);
      if (!out.empty()) out += '.';
      if (wire) wire->push_back(len);
      for (size_t i = 0; i < len; ++i) {
        uint8_t c = b_[at + 1 + i];
        if (wire) wire->push_back(c);
        // Escapes dots and backslashes inside a label so that splitting on dots gives the original
        // labels back.
        if (c == '.' || c == '\\') {
          out += '\\';
          out += char(c);
        } else if (c < 0x21 || c > 0x7e) {
          // Writes the byte as three decimal digits, e.g. byte 7 becomes "\007" and a space
          // "\032".
          char esc[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
          out += esc;
        } else {
          out += char(c);
        }
      }
      at += 1 + len;
    }
    if (wire) wire->push_back(0);
    // After a compressed name the caller continues right after the first pointer; otherwise right
    // after the terminating zero.
    pos_ = resume != SIZE_MAX ? resume : at;
    return std::nullopt;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Splits a presentation name into labels of raw bytes.
vexa::Result<std::vector<std::string>> Labels(std::string_view name) {
  // The empty name and "." both mean the root and give no labels.
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string label;
  size_t wire = 1;
  // Validates and stores the current label; called at each dot and once at the end.
  auto finish = [&]() -> std::optional<vexa::Error> {
    if (label.empty()) return vexa::Error{"empty label in \"" + std::string(name) + "\""};
    if (label.size() > kMaxLabel) return vexa::Error{"label over 63 bytes in \"" + std::string(name) + "\""};
    wire += 1 + label.size();
    if (wire > kMaxNameWire) return vexa::Error{"name over 255 bytes"};
    labels.push_back(std::move(label));
    label.clear();
    return std::nullopt;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (auto e = finish()) return *e;
      // Example: "a.b." stops here with labels "a" and "b"; without the early return the loop
      // would end with an empty label and finish() would reject it.
      if (i + 1 == name.size()) return labels;  // a trailing dot: the name is absolute
      continue;
    }
    if (c != '\\') {
      label += c;
      continue;
    }
    // A lone backslash at the end has nothing to escape.
    if (i + 1 >= name.size()) return vexa::Error{"dangling escape in \"" + std::string(name) + "\""};
    char n = name[i + 1];
    // A digit after the backslash starts a three-digit decimal byte value; any other character is
    // taken literally, so "a\.b.c" gives the labels "a.b" and "c".
    if (n >= '0' && n <= '9') {
      if (i + 3 >= name.size()) return vexa::Error{"short \\DDD escape in \"" + std::string(name) + "\""};
      int v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char d = name[i + k];
        if (d < '0' || d > '9') return vexa::Error{"bad \\DDD escape in \"" + std::string(name) + "\""};
        v = v * 10 + (d - '0');
      }
      if (v > 255) return vexa::Error{"bad \\DDD escape in \"" + std::string(name) + "\""};
      label += char(v);
      i += 3;
    } else {
      label += n;
      i += 1;
    }
  }
  if (auto e = finish()) return *e;
  return labels;
}

// Compresses names by remembering, for each suffix written, the offset of its first label in
// `out`.
class Writer {
 public:
  std::vector<uint8_t> out;

  void U16(uint16_t v) { wire::Append16(out, v); }
  void U32(uint32_t v) { wire::Append32(out, v); }
  // Writes a name, pointing at an earlier copy of its longest known suffix.
  std::optional<vexa::Error> Name(std::string_view name) {
    auto labels = Labels(name);
    if (!labels) return labels.error();
    const auto& l = *labels;
    for (size_t i = 0; i < l.size(); ++i) {
      // The first suffix found is the longest, because i runs from the whole name towards its last
      // label.
      std::string key = SuffixKey(l, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        U16(uint16_t(0xc000 | it->second));
        return std::nullopt;
      }
      // Pointers hold only 14 bits, so suffixes written at offset 0x4000 or later are not recorded
      // as targets.
      if (out.size() < 0x4000) offsets_.emplace(std::move(key), uint16_t(out.size()));
      out.push_back(uint8_t(l[i].size()));
      out.insert(out.end(), l[i].begin(), l[i].end());
    }
    out.push_back(0);
    return std::nullopt;
  }

 private:
  // Exact bytes, case included, so that a name reads back as it was written; labels
  // length-prefixed so that a dot inside a label cannot make two names equal.
  static std::string SuffixKey(const std::vector<std::string>& l, size_t from) {
    std::string k;
    for (size_t i = from; i < l.size(); ++i) {
      k += char(l[i].size());
      k += l[i];
    }
    return k;
  }
  std::map<std::string, uint16_t> offsets_;
};

// Appends `count` records to `out`; stops at the first error, leaving the records read so far.
std::optional<vexa::Error> ReadRecords(Reader& r, size_t count, std::vector<Record>& out) {
  // Each record takes at least 11 bytes: refuse counts the message cannot hold before
  // reserving anything.
  if (count > r.left() / 11) return Malformed("record count exceeds the message", r.pos());
  // The minimum is one byte for the root name plus ten for type, class, TTL and RDLENGTH.
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Record rec;
    if (auto e = r.Name(rec.name)) return e;
    uint16_t rdlen = 0;
    if (!r.U16(rec.type) || !r.U16(rec.klass) || !r.U32(rec.ttl) || !r.U16(rdlen))
      return Malformed("truncated record", r.pos());
    size_t start = r.pos();
    std::span<const uint8_t> rdata;
    if (!r.Bytes(rdlen, rdata)) return Malformed("record data runs past the end", start);
    // Other types keep their RDATA bytes as they arrived, including any compression pointers
    // inside them.
    if (rec.type == kTypeCname || rec.type == kTypeNs || rec.type == kTypePtr) {
      // The target may point into the rest of the message: expand it.
      Reader sub = r;
      sub.Seek(start);
      std::string target;
      // With the wire buffer given, rec.data receives the target uncompressed.
      if (auto e = sub.Name(target, &rec.data)) return e;
      // A name that ends before or after RDLENGTH means the record and its length disagree.
      if (sub.pos() != start + rdlen) return Malformed("name does not fill its record", start);
    } else {
      rec.data.assign(rdata.begin(), rdata.end());
    }
    out.push_back(std::move(rec));
  }
  return std::nullopt;
}

}  // namespace

// Reads only id and flags; the counts are not needed to build an error reply.
std::optional<Header> ParseHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.id = wire::Load16(&bytes[0]);
  h.flags = wire::Load16(&bytes[2]);
  return h;
}

vexa::Result<Message> ParseMessage(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.U16(m.header.id) || !r.U16(m.header.flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar))
    return Malformed("shorter than its header", 0);
  // A question takes at least 5 bytes.
  if (qd > r.left() / 5) return Malformed("question count exceeds the message", r.pos());
  m.questions.reserve(qd);
  for (size_t i = 0; i < qd; ++i) {
    Question q;
    if (auto e = r.Name(q.name)) return *e;
    if (!r.U16(q.type) || !r.U16(q.klass)) return Malformed("truncated question", r.pos());
    m.questions.push_back(std::move(q));
  }
  if (auto e = ReadRecords(r, an, m.answers)) return *e;
  if (auto e = ReadRecords(r, ns, m.authority)) return *e;
  if (auto e = ReadRecords(r, ar, m.additional)) return *e;
  return m;
}

vexa::Result<std::vector<uint8_t>> WriteMessage(const Message& m) {
  Writer w;
  w.U16(m.header.id);
  w.U16(m.header.flags);
  // Counts are checked and written before any section, since the header comes first on the wire.
  for (size_t n : {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()}) {
    if (n > 0xffff) return vexa::Error{"dns message: more than 65535 entries in a section"};
    w.U16(uint16_t(n));
  }
  for (const auto& q : m.questions) {
    if (auto e = w.Name(q.name)) return e->Wrap("dns message");
    w.U16(q.type);
    w.U16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& rec : *section) {
      if (rec.data.size() > 0xffff) return vexa::Error{"dns message: record data over 65535 bytes"};
      if (auto e = w.Name(rec.name)) return e->Wrap("dns message");
      w.U16(rec.type);
      w.U16(rec.klass);
      w.U32(rec.ttl);
      w.U16(uint16_t(rec.data.size()));
      w.out.insert(w.out.end(), rec.data.begin(), rec.data.end());
    }
  }
  // Names are compressed across all sections, since one Writer keeps its offsets for the whole
  // message.
  return std::move(w.out);
}

// Writes every label in full, so the bytes stay valid wherever they are copied into another
// message.
vexa::Result<std::vector<uint8_t>> EncodeName(std::string_view name) {
  auto labels = Labels(name);
  if (!labels) return labels.error();
  std::vector<uint8_t> out;
  for (const auto& l : *labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// An OPT record carries the asker's payload size in its class field; sizes below 512 are raised to
// 512.
size_t UdpPayloadLimit(const Message& query) {
  for (const auto& rec : query.additional)
    if (rec.type == kTypeOpt) return std::max<size_t>(512, rec.klass);
  return 512;
}

// The OPT TTL holds the extended rcode in its top byte, the version in the next byte and the DO
// flag in bit 0x8000.
std::optional<Edns> FindEdns(const Message& m) {
  for (const auto& rec : m.additional)
    if (rec.type == kTypeOpt)
      return Edns{rec.klass, uint8_t(rec.ttl >> 24), uint8_t(rec.ttl >> 16), (rec.ttl & 0x8000) != 0};
  return std::nullopt;
}

Record OptRecord(uint8_t extended_rcode) {
  // The root owner name, our payload size as class, the extended rcode in the top TTL byte and no
  // options.
  return Record{"", kTypeOpt, kOwnUdpPayload, uint32_t(extended_rcode) << 24, {}};
}

Message AnswerTo(const Message& query, uint8_t rcode) {
  Message a;
  a.header.id = query.header.id;
  // QR, the query's opcode and RD, RA (we recurse on the asker's behalf), the code.
  a.header.flags = uint16_t(0x8000 | (query.header.flags & 0x7900) | 0x0080 | (rcode & 0xf));
  a.questions = query.questions;
  // Without EDNS in the query there is no OPT record, so only the low four bits of rcode reach the
  // asker.
  if (FindEdns(query)) a.additional.push_back(OptRecord(uint8_t(rcode >> 4)));
  return a;
}

std::vector<uint8_t> FitForUdp(std::span<const uint8_t> reply, size_t limit) {
  // Replies that already fit, or are too short to hold a header, are returned unchanged.
  if (reply.size() <= limit || reply.size() < kHeaderSize) return {reply.begin(), reply.end()};
  // Keep the first question (askers match answers by it) and the OPT record (an asker
  // with EDNS must see that the answer has it too) when they parse and fit.
  if (auto parsed = ParseMessage(reply); parsed && !parsed->questions.empty()) {
    Message m;
    m.header = parsed->header;
    m.header.flags |= 0x0200;  // TC
    m.questions.push_back(parsed->questions[0]);
    for (const auto& rec : parsed->additional)
      if (rec.type == kTypeOpt) m.additional.push_back(rec);
    // Tries with every OPT record first, then with one fewer each round down to none; with one OPT
    // record that is keep 1, then keep 0.
    for (size_t keep = m.additional.size() + 1; keep-- > 0;) {
      m.additional.resize(keep);
      if (auto w = WriteMessage(m); w && w->size() <= limit) return std::move(*w);
    }
  }
  // Reached when the reply does not parse, has no question or cannot fit even with only its
  // question: the header is copied, TC is set in the high flags byte and all four counts are
  // cleared.
  std::vector<uint8_t> out(reply.begin(), reply.begin() + kHeaderSize);
  out[2] |= 0x02;  // TC
  std::fill(out.begin() + 4, out.end(), 0);
  Reader r(reply);
  std::span<const uint8_t> skip;
  (void)r.Bytes(kHeaderSize, skip);
  uint16_t qd = wire::Load16(&reply[4]);
  std::string name;
  uint16_t type = 0, klass = 0;
  // A nullopt from Name means the name was read; the question is re-encoded alone so its name
  // comes out uncompressed.
  if (qd >= 1 && !r.Name(name) && r.U16(type) && r.U16(klass)) {
    Question q{name, type, klass};
    Message m;
    m.questions.push_back(q);
    if (auto w = WriteMessage(m); w && w->size() <= limit) {
      out.insert(out.end(), w->begin() + kHeaderSize, w->end());
      // Sets QDCOUNT to one (its high byte is already zero); if the question does not fit, only
      // the header is returned.
      out[5] = 1;
    }
  }
  return out;
}

}  // namespace vexa::engine::dns
