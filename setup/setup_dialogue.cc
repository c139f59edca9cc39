#include "setup/setup_dialogue.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

enum class Destination {
  kSlot,           // the answer replaces the slot
  kSlotUpperHalf,  // the answer, shifted left 16 bits, is added to the slot
  kSerialNum,      // the answer is the serialNum flag, not a slot
};

struct Question {
  const char* name;  // names the question in an error line
  const char* prompt;
  Destination destination;
  int slot;
  int base;  // 10, or 16 for the lens codes
};

constexpr Question kQuestions[] = {
    {"SDCard", "\nSelect SDCard module: \n1 (not support)\n2 (support)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_SDCARD, 10},
    {"alarm", "\nSelect alarm module: \n1 (not support)\n5 (alarm in and out)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_ALARM, 10},
    {"audio",
     "\nSelect audio module: \n1 (not support)\n2 (audio in)\n4 (audio in and out)\n"
     "Please input: ",
     Destination::kSlot, ARG_MODULE_AUDIO, 10},
    {"camera lens",
     "\nSelect camera lens module: \n1 (8M 2.8MM)\n2 (8M 3.6mm)\n3 (8M 6mm) \t\t\t\n"
     "4 (4M 2.8MM)\n5 (4M 3.6mm)\n6 (4M 6mm)\n7 (2M 2.8MM)\n8 (2M 3.6mm)\n"
     "9 (8M 2mm) \t\t\t\n1010000 (AF)\n2000000 (Iris-DC)\n3000000 (Fish-eye)\n"
     "Please input: ",
     Destination::kSlot, ARG_MODULE_CAMERA, 16},
    {"RS485", "\nSelect RS485 module: \n1 (not support)\n2 (support)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_RS485, 10},
    {"Platform",
     "\nSelect Platform module: \n1 (Solmerant)\n2 (Peskora)\n3 (Vemo)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_PLATFORM, 10},
    {"main resolution",
     "\nSelect Resolution module: \nMain\n1 (3840x2160)\n2 (2592x1944)\n3 (2560x1440)\n"
     "4 (1920x1080)\n5 (2880x1620)\n5 (2304x1296)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_RESOLUTION, 10},
    {"second resolution",
     "\nSelect Resolution module: \nSecond\n0 (1280x720)\n1 (720x480)\nPlease input: ",
     Destination::kSlotUpperHalf, ARG_MODULE_RESOLUTION, 10},
    {"LED type", "\nSelect LED type module: \n2 (IR LED)\n3 (Warm LED)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_LED, 10},
    {"APP", "\nSelect APP module: \n1 (Solmerant)\n2 (Dranel)\nPlease input: ",
     Destination::kSlot, ARG_MODULE_APP, 10},
    {"serialNum", "\nEnable serialNum? \n0 (No.)\nOther (Yes)\nPlease input: ",
     Destination::kSerialNum, 0, 10},
};

constexpr std::uint32_t kProjectCode = 3;

// How much of a bad answer the error line quotes back.
constexpr std::size_t kEchoMax = 24;

enum class Outcome { kOk, kNoAnswer, kReadError, kNotANumber, kOutOfRange };

// One answer token, converted byte by byte as it arrives: a token of any
// length needs no more than this.
struct Token {
  std::size_t length = 0;
  bool negative = false;
  bool prefixed = false;  // a 0x/0X was taken
  bool malformed = false;
  bool overflow = false;  // the magnitude passed 32 bits; it stops growing
  std::size_t digits = 0;
  std::uint64_t magnitude = 0;
  char echo[kEchoMax + 1] = {};
};

bool IsSeparator(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(int c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void TakeByte(Token* token, int c, int base) {
  // Only printable bytes are echoed, so a stray byte cannot drive the terminal.
  if (token->length < kEchoMax) {
    token->echo[token->length] = static_cast<char>((c > ' ' && c < 0x7f) ? c : '?');
  }
  ++token->length;
  if (token->malformed) return;
  if (token->length == 1 && (c == '+' || c == '-')) {
    token->negative = (c == '-');
    return;
  }
  if (base == 16 && (c == 'x' || c == 'X') && !token->prefixed && token->digits == 1 &&
      token->magnitude == 0) {
    token->prefixed = true;
    token->digits = 0;
    return;
  }
  const int digit = DigitValue(c, base);
  if (digit < 0) {
    token->malformed = true;
    return;
  }
  ++token->digits;
  if (token->overflow) return;
  token->magnitude = token->magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  if (token->magnitude > UINT32_MAX) token->overflow = true;
}

// Decimal answers take the signed 32-bit range. Lens codes take any 32-bit
// pattern; a sign negates it in two's complement, as strtoul does.
Outcome Convert(const Token& token, int base, std::int32_t* pAnswer) {
  if (token.malformed || token.digits == 0) return Outcome::kNotANumber;
  if (token.overflow) return Outcome::kOutOfRange;
  if (base == 16) {
    std::uint32_t bits = static_cast<std::uint32_t>(token.magnitude);
    if (token.negative) bits = 0u - bits;
    *pAnswer = static_cast<std::int32_t>(bits);
    return Outcome::kOk;
  }
  const std::int64_t value = token.negative ? -static_cast<std::int64_t>(token.magnitude)
                                            : static_cast<std::int64_t>(token.magnitude);
  if (value < INT32_MIN || value > INT32_MAX) return Outcome::kOutOfRange;
  *pAnswer = static_cast<std::int32_t>(value);
  return Outcome::kOk;
}

Outcome ReadAnswer(std::FILE* in, int base, Token* token, std::int32_t* pAnswer) {
  int c = std::getc(in);
  while (c != EOF && IsSeparator(c)) c = std::getc(in);
  while (c != EOF && !IsSeparator(c)) {
    TakeByte(token, c, base);
    c = std::getc(in);
  }
  if (c == EOF && std::ferror(in)) return Outcome::kReadError;
  if (token->length == 0) return Outcome::kNoAnswer;
  return Convert(*token, base, pAnswer);
}

void ReportBadAnswer(std::size_t number, const Question& question, Outcome outcome,
                     const Token& token) {
  const char* more = token.length > kEchoMax ? "..." : "";
  switch (outcome) {
    case Outcome::kNoAnswer:
      std::fprintf(stderr, "question %zu (%s): no answer, the input ended\n", number,
                   question.name);
      break;
    case Outcome::kReadError:
      std::fprintf(stderr, "question %zu (%s): reading the answer failed\n", number,
                   question.name);
      break;
    case Outcome::kNotANumber:
      std::fprintf(stderr, "question %zu (%s): \"%s%s\" is not a %s number\n", number,
                   question.name, token.echo, more,
                   question.base == 16 ? "hexadecimal" : "decimal");
      break;
    case Outcome::kOutOfRange:
      std::fprintf(stderr, "question %zu (%s): \"%s%s\" is out of range\n", number,
                   question.name, token.echo, more);
      break;
    case Outcome::kOk:
      break;
  }
}

int Signed(std::uint32_t value) { return static_cast<int>(static_cast<std::int32_t>(value)); }

}  // namespace

std::int32_t AskQuestions(std::FILE* in, std::FILE* out, CPLDParam* pCPLDParam,
                          std::int32_t* pSerialNum) {
  std::size_t number = 0;
  for (const Question& question : kQuestions) {
    ++number;
    std::fputs(question.prompt, out);
    // The whole prompt must be on the console before we wait, pipe or not.
    std::fflush(out);
    Token token;
    std::int32_t answer = 0;
    const Outcome outcome = ReadAnswer(in, question.base, &token, &answer);
    if (outcome != Outcome::kOk) {
      ReportBadAnswer(number, question, outcome, token);
      return -1;
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(answer);
    switch (question.destination) {
      case Destination::kSlot:
        (*pCPLDParam)[question.slot] = bits;
        break;
      case Destination::kSlotUpperHalf:
        (*pCPLDParam)[question.slot] += bits << 16;
        break;
      case Destination::kSerialNum:
        *pSerialNum = answer;
        break;
    }
  }
  return 0;
}

void PrintSummary(std::FILE* out, const CPLDParam* pCPLDParam) {
  const CPLDParam& table = *pCPLDParam;
  std::fprintf(out,
               "\nARG_MODULE_SDCARD= %d\nARG_MODULE_ALARM = %d\nARG_MODULE_AUDIO = %d\n"
               "ARG_MODULE_CAMERA = %d\nARG_MODULE_RS485 = %d\nARG_MODULE_PLATFORM = %d\n"
               "ARG_MODULE_RESOLUTION = %d\nARG_MODULE_PROJECT = %d\nARG_MODULE_LED = %d\n",
               Signed(table[ARG_MODULE_SDCARD]), Signed(table[ARG_MODULE_ALARM]),
               Signed(table[ARG_MODULE_AUDIO]), Signed(table[ARG_MODULE_CAMERA]),
               Signed(table[ARG_MODULE_RS485]), Signed(table[ARG_MODULE_PLATFORM]),
               Signed(table[ARG_MODULE_RESOLUTION]), Signed(table[ARG_MODULE_PROJECT]),
               Signed(table[ARG_MODULE_LED]));
}

std::int32_t RunSetup(std::FILE* in, std::FILE* out) {
  CPLDParam table{};
  table[ARG_MODULE_PROJECT] = kProjectCode;
  std::int32_t serialNum = 0;
  // Every answer is in before anything is written, so bad input writes nothing.
  if (AskQuestions(in, out, &table, &serialNum) != 0) return -1;
  if (WriteCPLDParam(&table, serialNum) != 0) return -1;
  // Show what the file holds, not what we meant to write.
  table.fill(0);
  if (ReadCPLDParam(&table) != 0) return -1;
  PrintSummary(out, &table);
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(stderr, "write standard output failed!\n");
    return -1;
  }
  return 0;
}
