// SPDX-License-Identifier: MIT
#include "show/profile_forms.h"

#include <cstddef>
#include <cstring>

#include "profile_codes/slot_table.h"

using namespace profile_format;

namespace {

// The text report lists this many findings; --json lists them all.
constexpr int kFindingsShown = 20;

void CountFinding(void* context, const char*) { ++*static_cast<int*>(context); }

struct ReportSink {
  std::FILE* out;
  int count;
};

// The count goes up for every finding, also past the limit, so sink.count tells only whether this
// one is still printed. The 21st finding is counted and dropped.
void PrintFinding(void* context, const char* finding) {
  ReportSink& sink = *static_cast<ReportSink*>(context);
  if (++sink.count <= kFindingsShown) std::fprintf(sink.out, "finding: %s\n", finding);
}

// The length of the valid UTF-8 sequence at text, or 0 when it is not one.
std::size_t Utf8Length(const unsigned char* text) {
  // Bytes are checked from left to right and the first bad one ends the check. The terminating
  // zero is below 0x80 and fails as any second or later byte, so a sequence cut off by the end of
  // the string is refused without reading past it.
  const unsigned char c = text[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  // 0xc0 and 0xc1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    // After 0xe0 a second byte below 0xa0 would be an overlong form: e0 80 80 would spell U+0000
    // in three bytes. The 0x90 limit after 0xf0 does the same for four bytes.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    // f4 8f bf bf is U+10FFFF, the last code point, so a second byte of 0x90 or more after 0xf4 is
    // out of range.
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text[1] < low || text[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xbf) return 0;
  }
  return length;
}

// text as a JSON string: control bytes escaped, and any byte that is not
// part of valid UTF-8 replaced, so that the output is valid JSON whatever the
// path or the error holds.
void PrintJsonString(std::FILE* out, const char* text) {
  std::fputc('"', out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0';) {
    if (*p == '"' || *p == '\\') {
      std::fputc('\\', out);
      std::fputc(*p++, out);
    } else if (*p < 0x20 || *p == 0x7f) {
      std::fprintf(out, "\\u%04x", static_cast<unsigned>(*p++));
    } else if (*p < 0x80) {
      std::fputc(*p++, out);
    } else if (const std::size_t length = Utf8Length(p)) {
      std::fwrite(p, 1, length, out);
      p += length;
    } else {
      std::fputs("\\ufffd", out);
      ++p;
    }
  }
  std::fputc('"', out);
}

struct JsonSink {
  std::FILE* out;
  int count;
};

void PrintJsonFinding(void* context, const char* finding) {
  JsonSink& sink = *static_cast<JsonSink*>(context);
  // The comma goes before each finding but the first, so an empty list stays [] and no comma is
  // left at the end.
  if (sink.count++ > 0) std::fputc(',', sink.out);
  PrintJsonString(sink.out, finding);
}

}  // namespace

int Verdict(const Profile& profile) {
  int count = 0;
  return ListFindings(profile, CountFinding, &count) == 0 ? 0 : 1;
}

void PrintReport(const char* path, const Profile& profile, std::FILE* out) {
  std::fprintf(out, "profile: %s\n", ProfileName(path));
  std::fprintf(out, "serialNum: %d (%s)\n", static_cast<int>(profile.serialNum),
               profile.serialNum == 0 ? "off" : "on");
  std::fprintf(out, "records: %u\n", static_cast<unsigned>(profile.count));
  char words[64];
  // The loop runs to records, the capped number, and not to count, which is printed above as the
  // header gives it and may be larger than the record array.
  for (std::uint32_t i = 0; i < profile.records; ++i) {
    const ProfileRecord& record = profile.record[i];
    const char* name = SlotName(record.slot);
    if (name == nullptr) name = record.slot < kTableSlots ? "(no name)" : "(outside the table)";
    const bool offered =
        name[0] != '(' && DescribeCode(record.slot, record.value, words, sizeof words);
    std::fprintf(out, "record %3u: slot %3u %-21s = %d (0x%08x)%s%s\n",
                 static_cast<unsigned>(i + 1), static_cast<unsigned>(record.slot), name,
                 Signed(record.value), static_cast<unsigned>(record.value), offered ? ": " : "",
                 offered ? words : "");
  }
  std::fprintf(out, "after the records: %s%llu byte%s%s\n",
               profile.trailing_more ? "at least " : "", profile.trailing, Plural(profile.trailing),
               profile.trailing == 0 ? "" : " (readers ignore them)");
  ReportSink sink = {out, 0};
  // The findings are printed during this call, and its result counts those past the limit too:
  // with 23 findings, 20 are listed and the next line says 3 more.
  const int findings = ListFindings(profile, PrintFinding, &sink);
  if (findings > kFindingsShown) {
    std::fprintf(out, "findings not listed: %d more (cpld_show --json lists every one)\n",
                 findings - kFindingsShown);
  }
  if (findings == 0) {
    std::fprintf(out, "verdict: the profile reads completely and has no findings\n");
  } else {
    std::fprintf(
        out, "verdict: %s, with %d finding%s\n",
        NotAProfile(profile) ? "this does not look like a profile; it reads" : "the profile reads",
        findings, Plural(static_cast<unsigned long long>(findings)));
  }
}

void PrintValues(const Profile& profile, std::FILE* out) {
  PrintKeyedValues(out, profile.table, profile.serialNum);
}

bool PrintAnswers(const char* path, const Profile& profile, std::FILE* out) {
  const CPLDParam& t = profile.table;
  const char* name = ProfileName(path);
  // A record for a slot without a name, inside the table or not.
  for (std::uint32_t i = 0; i < profile.records; ++i) {
    const ProfileRecord& record = profile.record[i];
    // The raw records are searched, not the table, because a slot outside the table leaves no
    // trace there. Such a record is refused even when its value is 0. This check and the next one
    // both come before anything is written to out, so a refusal leaves no partial answers.
    if (SlotName(record.slot) == nullptr) {
      std::fprintf(stderr,
                   "cpld_show: %s: slot %u holds %d, which cpld_setup cannot write; the answers "
                   "would lose it\n",
                   name, static_cast<unsigned>(record.slot), Signed(record.value));
      return false;
    }
  }
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    const SlotRow& row = kNamedSlots[i];
    // A slot without a prompt gets no answer, so its value can come back only if it equals the
    // fixed row.unasked. Slots with a prompt are passed over here and answered below.
    if (row.asked[0].prompt != nullptr || t[row.slot] == row.unasked) continue;
    std::fprintf(stderr,
                 "cpld_show: %s: %s holds %d, but cpld_setup always writes %u; the answers would "
                 "lose it\n",
                 name, row.name, Signed(t[row.slot]), static_cast<unsigned>(row.unasked));
    return false;
  }
  Question question;
  // Questions are numbered from 1, and QuestionNumbered returning false ends the loop. A slot of
  // two parts is answered in two questions, each taking its half of the same value.
  for (std::size_t number = 1; QuestionNumbered(number, &question); ++number) {
    const std::uint32_t value = t[question.row->slot];
    if (number > 1) std::fputc(' ', out);
    // The question whose row has slot 0 is answered from profile.serialNum, not from the table
    // value read above.
    if (question.row->slot == 0) {
      std::fprintf(out, "%d", static_cast<int>(profile.serialNum));
    } else if (question.part != SlotPart::kWhole) {
      // The main code is the low 16 bits and the second code the high 16: 0x00020003 gives 3 for
      // the main question and 2 for the other.
      std::fprintf(out, "%u",
                   static_cast<unsigned>(question.part == SlotPart::kMain ? value & 0xffffu
                                                                         : value >> 16));
    } else {
      // A base 16 answer is written without a 0x prefix, so 26 becomes 1a.
      std::fprintf(out, question.row->base == 16 ? "%x" : "%d", Signed(value));
    }
  }
  std::fputc('\n', out);
  return true;
}

namespace {

// The codes of row as values are keyed (the lens's above 9 in 0x
// hexadecimal): a slot of two parts takes each main code with each second
// one.
void PrintKeyedCodes(const SlotRow& row, std::FILE* out) {
  const bool two_parts = row.asked[1].prompt != nullptr;
  std::uint32_t main[kOfferedMax];
  std::uint32_t second[kOfferedMax] = {0};
  const std::size_t mains =
      OfferedCodes(row.slot, two_parts ? SlotPart::kMain : SlotPart::kWhole, main, kOfferedMax);
  // For a slot of one part seconds is 1 and second[0] is 0, so the outer loop runs once and the OR
  // below leaves each main code as it is.
  const std::size_t seconds =
      two_parts ? OfferedCodes(row.slot, SlotPart::kSecond, second, kOfferedMax) : 1;
  for (std::size_t j = 0; j < seconds; ++j) {
    for (std::size_t i = 0; i < mains; ++i) {
      char text[16];
      // The shift binds tighter than the OR. Main codes 1 and 2 with second codes 0 and 3 give 1,
      // 2, 0x30001 and 0x30002, in that order, as the main code changes fastest.
      SpellCode(row.slot, main[i] | second[j] << 16, CodeSpelling::kAsKeyed, text, sizeof text);
      std::fprintf(out, " %s", text);
    }
  }
}

}  // namespace

void PrintNames(std::FILE* out) {
  // serialNum takes any number: 0 is off, and the values form writes 1 for on.
  std::fprintf(out, "%s 0 1\n", kSerialNumRow.name);
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    std::fputs(kNamedSlots[i].name, out);
    PrintKeyedCodes(kNamedSlots[i], out);
    std::fputc('\n', out);
  }
  // Starts at 1, so SLOT_0 is never listed. Named slots are skipped because the loop above has
  // printed them.
  for (std::uint32_t slot = 1; slot < kTableSlots; ++slot) {
    if (SlotName(slot) == nullptr) std::fprintf(out, "SLOT_%u\n", static_cast<unsigned>(slot));
  }
}

void PrintValue(const Profile& profile, std::uint32_t slot, const char* name, std::FILE* out) {
  char text[16];
  // kKeyedSerialNum stands for serialNum and is not a table index, so it must be caught before the
  // table is read.
  if (slot == kKeyedSerialNum) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(profile.serialNum));
  } else {
    FormatKeyedValue(slot, profile.table[slot], text, sizeof text);
  }
  if (name != nullptr) std::fprintf(out, "%s=", name);
  std::fprintf(out, "%s\n", text);
}

namespace {

// What one difference hands to a form: its name, and the expected and found
// values of its slot (kKeyedSerialNum for serialNum).
using DifferenceSink = void (*)(void* context, const char* name, std::uint32_t slot,
                                std::uint32_t want, std::uint32_t found);

// Calls sink for each value that expected lists and the profile does not
// hold, in values-form order: serialNum, the named slots, then the others.
int ForEachDifference(const Profile& profile, const KeyedValues& expected, DifferenceSink sink,
                      void* context) {
  int differences = 0;
  // The casts only carry the signed number through the sink's unsigned parameters: -1 travels as
  // 0xffffffff, and Signed turns it back.
  if (expected.serialNum_given && expected.serialNum != profile.serialNum) {
    sink(context, "serialNum", kKeyedSerialNum, static_cast<std::uint32_t>(expected.serialNum),
         static_cast<std::uint32_t>(profile.serialNum));
    ++differences;
  }
  // Two passes over the table give the order: named slots first, then the unnamed ones, each by
  // rising slot number.
  for (int named = 1; named >= 0; --named) {
    for (std::uint32_t slot = 0; slot < kTableSlots; ++slot) {
      const char* name = SlotName(slot);
      // Drops slots that belong to the other pass, slots the expectation does not list, and equal
      // values. A slot that is set in the profile but not listed is therefore no difference.
      if ((name != nullptr) != (named == 1) || !expected.slot_given[slot] ||
          expected.table[slot] == profile.table[slot]) {
        continue;
      }
      // This buffer lives only for one turn of the loop, so a sink must use the name before it
      // returns and not keep the pointer.
      char unnamed[16];
      if (name == nullptr) {
        std::snprintf(unnamed, sizeof unnamed, "SLOT_%u", static_cast<unsigned>(slot));
        name = unnamed;
      }
      sink(context, name, slot, expected.table[slot], profile.table[slot]);
      ++differences;
    }
  }
  return differences;
}

void PrintDifference(void* context, const char* name, std::uint32_t slot, std::uint32_t want,
                     std::uint32_t found) {
  char want_text[16], found_text[16];
  // kKeyedSerialNum is no real slot, so serialNum is formatted as slot 0 is.
  FormatKeyedValue(slot == kKeyedSerialNum ? 0 : slot, want, want_text, sizeof want_text);
  FormatKeyedValue(slot == kKeyedSerialNum ? 0 : slot, found, found_text, sizeof found_text);
  std::fprintf(static_cast<std::FILE*>(context), "%s: expected %s, found %s\n", name, want_text,
               found_text);
}

void PrintJsonDifference(void* context, const char* name, std::uint32_t, std::uint32_t want,
                         std::uint32_t found) {
  JsonSink& sink = *static_cast<JsonSink*>(context);
  // The name is written without escaping, which relies on slot names holding no quote, backslash
  // or control character.
  std::fprintf(sink.out, "%s{\"name\":\"%s\",\"expected\":%d,\"found\":%d}",
               sink.count++ > 0 ? "," : "", name, Signed(want), Signed(found));
}

}  // namespace

int PrintDifferences(const Profile& profile, const KeyedValues& expected, std::FILE* out) {
  return ForEachDifference(profile, expected, PrintDifference, out);
}

namespace {

// Lets ForEachDifference be run for its count alone.
void IgnoreDifference(void*, const char*, std::uint32_t, std::uint32_t, std::uint32_t) {}

// A string, or null.
void PrintJsonStringOrNull(std::FILE* out, const char* text) {
  if (text == nullptr) {
    std::fputs("null", out);
  } else {
    PrintJsonString(out, text);
  }
}

// The values, every finding, and the raw records.
void PrintJsonProfile(const Profile& p, std::FILE* out) {
  // Begins with a comma because PrintJson has already opened the object and written its first
  // keys. serialNum is written twice: as a key of its own and as the first of values.
  std::fprintf(out, ",\"serialNum\":%d,\"values\":{\"serialNum\":%d", static_cast<int>(p.serialNum),
               static_cast<int>(p.serialNum));
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    std::fprintf(out, ",\"%s\":%d", kNamedSlots[i].name, Signed(p.table[kNamedSlots[i].slot]));
  }
  for (std::uint32_t slot = 0; slot < kTableSlots; ++slot) {
    // Named slots are written above even when 0; an unnamed one appears only when it is set.
    if (p.table[slot] != 0 && SlotName(slot) == nullptr) {
      std::fprintf(out, ",\"SLOT_%u\":%d", static_cast<unsigned>(slot), Signed(p.table[slot]));
    }
  }
  std::fputs("},\"findings\":[", out);
  JsonSink sink = {out, 0};
  ListFindings(p, PrintJsonFinding, &sink);
  std::fprintf(out, "],\"looksLikeAProfile\":%s,\"count\":%u,\"records\":[",
               NotAProfile(p) ? "false" : "true", static_cast<unsigned>(p.count));
  char words[64];
  for (std::uint32_t i = 0; i < p.records; ++i) {
    const ProfileRecord& record = p.record[i];
    const char* name = SlotName(record.slot);
    std::fprintf(out, "%s{\"slot\":%u,\"value\":%d,\"name\":", i == 0 ? "" : ",",
                 static_cast<unsigned>(record.slot), Signed(record.value));
    PrintJsonStringOrNull(out, name);
    std::fputs(",\"meaning\":", out);
    // A record without a name, or with a value DescribeCode has no words for, gets a null meaning,
    // so words is never read unless it was filled for this record.
    const bool described =
        name != nullptr && DescribeCode(record.slot, record.value, words, sizeof words);
    PrintJsonStringOrNull(out, described ? words : nullptr);
    std::fputc('}', out);
  }
  // The object is left open here; PrintJson adds the --expect keys and the closing brace.
  std::fprintf(out, "],\"bytesAfterRecords\":%llu,\"moreMayFollow\":%s", p.trailing,
               p.trailing_more ? "true" : "false");
}

}  // namespace

int PrintJson(const char* path, const Profile* profile, const char* error,
              const JsonExpectation& expectation, std::FILE* out) {
  std::fprintf(out, "{\"version\":%d,\"file\":", kJsonVersion);
  PrintJsonString(out, path);
  std::fprintf(out, ",\"verdict\":%d,\"error\":", profile == nullptr ? 2 : Verdict(*profile));
  PrintJsonStringOrNull(out, profile == nullptr ? error : nullptr);
  if (profile == nullptr) {
    // These keys must match, in name and order, those PrintJsonProfile writes, or a failed load
    // would give an object of another shape.
    std::fputs(
        ",\"serialNum\":null,\"values\":null,\"findings\":null,\"looksLikeAProfile\":null,"
        "\"count\":null,\"records\":null,\"bytesAfterRecords\":null,\"moreMayFollow\":null",
        out);
  } else {
    PrintJsonProfile(*profile, out);
  }
  // Compared only when both the profile and the values could be used.
  const bool compared = profile != nullptr && expectation.expected != nullptr;
  // Stays -1 unless a comparison is made, so the caller can tell "not compared" from 0, "no
  // differences".
  int differences = -1;
  std::fprintf(out, ",\"asExpected\":");
  if (!expectation.asked) {
    std::fputs("null,\"mismatches\":null", out);
  } else if (!compared) {
    // Asked for but impossible to compare counts as not as expected, so this is false, while
    // mismatches is null and not an empty list.
    std::fputs("false,\"mismatches\":null", out);
  } else {
    // Counted first: the verdict comes before the list.
    differences = ForEachDifference(*profile, *expectation.expected, IgnoreDifference, nullptr);
    std::fprintf(out, "%s,\"mismatches\":[", differences == 0 ? "true" : "false");
    JsonSink sink = {out, 0};
    // Walks the same unchanged values as the counting pass, so the list has exactly the counted
    // number of entries.
    ForEachDifference(*profile, *expectation.expected, PrintJsonDifference, &sink);
    std::fputc(']', out);
  }
  std::fputs(",\"expectError\":", out);
  PrintJsonStringOrNull(out, expectation.asked ? expectation.error : nullptr);
  std::fputs("}\n", out);
  return differences;
}
