/*
 * Reads and writes the variable parts of the fleet store's keys and values: fixed-width ids, the
 * record keys built from them, and the short field texts. Id and ReadRecordKey must agree on the
 * id width, as Format and Parse must on the separators.
 */
#include "platform/fleet/TqFleetLayout.h"

#include <cstdio>

#include "platform/base/TqNumber.h"

namespace {

// The largest uint64_t, 18446744073709551615, has exactly 20 digits, so zero padding gives every
// id the same width.
constexpr size_t kIdDigits = 20;
constexpr size_t kMaxFieldsBytes = 4096;

bool ReadId(const std::string& text, size_t at, uint64_t& id) {
  if (text.size() < at + kIdDigits) return false;
  // Checking each character keeps signs and spaces out, whatever the number parser accepts. Id 0
  // is refused below.
  for (size_t i = at; i < at + kIdDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return TqParseNumber(std::string_view(text).substr(at, kIdDigits), id) && id != 0;
}

}  // namespace

std::string TqFleetLayout::Id(uint64_t id) {
  char text[32];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(id));
  return text;
}

TqFleetLayout::Part TqFleetLayout::ReadRecordKey(const std::string& rest, uint64_t& record,
                                                 uint64_t& vm) {
  // Only the returned part tells which ids count: for a valid id followed by an unknown tail,
  // record is already set although the result is kNone.
  record = vm = 0;
  if (!ReadId(rest, 0, record)) return Part::kNone;
  const std::string tail = rest.substr(kIdDigits);
  if (tail.empty()) return Part::kRecord;
  if (tail == "/retry") return Part::kRetry;
  static const std::string kVms = "/vms/";
  // The exact length test rejects anything after the VM id.
  if (tail.size() == kVms.size() + kIdDigits && tail.compare(0, kVms.size(), kVms) == 0 &&
      ReadId(tail, kVms.size(), vm)) {
    return Part::kVm;
  }
  return Part::kNone;
}

std::string TqFleetLayout::Format(const Fields& fields) {
  std::string out;
  // The map iterates in name order, so equal fields give equal text, such as "a=1;b=2". Nothing is
  // escaped.
  for (const auto& field : fields) {
    if (!out.empty()) out += ';';
    out += field.first + '=' + field.second;
  }
  return out;
}

bool TqFleetLayout::Parse(const std::string& text, Fields& fields) {
  fields.clear();
  if (text.size() > kMaxFieldsBytes) return false;
  size_t start = 0;
  while (start < text.size()) {
    // Without a further ';' the field runs to the end of the text, and start then passes the end
    // and stops the loop. "a=1;" is accepted, while "a=1;;b=2" fails on its empty field.
    const size_t end = std::min(text.find(';', start), text.size());
    const std::string field = text.substr(start, end - start);
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    // The split is at the first '=', so a value may contain more of them; a repeated name keeps
    // its last value. Fields read before a malformed one remain when Parse returns false.
    fields[field.substr(0, equals)] = field.substr(equals + 1);
    start = end + 1;
  }
  return true;
}

int64_t TqFleetLayout::Number(const Fields& fields, const std::string& name, int64_t fallback) {
  auto found = fields.find(name);
  int64_t value = 0;
  if (found == fields.end() || !TqParseNumber(found->second, value)) return fallback;
  return value;
}
