// SPDX-License-Identifier: MIT
#include "setup/setup_dialogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keyed_values/keyed_values.h"
#include "profile_codes/slot_table.h"
#include "program_start/input_echo.h"

namespace {

// The questions, their prompts and the codes they offer are the slot
// table's (profile_codes/slot_table.h), in the order its rows give.

// How much of a bad answer the error line quotes back.
constexpr std::size_t kEchoMax = 24;
// The longest answer taken: every valid one is far shorter. A longer one ends
// the run at once, without reading the rest of it, so that endless input
// (/dev/zero, a stream with no separator) cannot keep the tool reading.
constexpr std::size_t kAnswerMax = 64;
// The most blanks and line ends taken while looking for an answer, or (from a
// pipe) for the end of the last answer's line, for the same reason.
constexpr std::size_t kGapMax = 65536;
// The most the whole dialogue reads, whatever the source: a terminal that
// keeps sending bad answers, or lines that never end, stops here too.
constexpr std::size_t kInputMax = 1 << 20;

enum class Outcome {
  kOk,
  kNoAnswer,    // the input ended
  kEmptyLine,   // a terminal's line held no answer
  kReadError,
  kNotANumber,
  kOutOfRange,
  kNotOffered,  // a terminal's answer that the prompt does not offer
  kTooLong,     // longer than kAnswerMax: the rest is not read
  kNoEnd,       // more than kGapMax blanks and line ends
  kInputOver,   // the dialogue has read kInputMax bytes
};

// No byte put back: neither a byte nor EOF.
constexpr int kNothingHeld = EOF - 1;

// Where the answers come from. A person at a terminal is asked again after a
// bad answer; a file or a pipe, which cannot answer back, ends the run.
enum class Source { kTerminal, kRegularFile, kStream };

Source SourceOf(std::FILE* in) {
  const int fd = fileno(in);
  if (fd < 0) return Source::kStream;
  if (isatty(fd)) return Source::kTerminal;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return Source::kRegularFile;
  return Source::kStream;
}

// The answer reader's place in the input.
struct Reader {
  std::FILE* in;
  Source source;
  int last = '\n';  // the last byte taken, or EOF
  // At a terminal, whether the person has pressed Enter since the prompt: only
  // then does the cursor stand at the start of a line.
  bool line_typed_after_prompt = true;
  bool entered = false;
  std::size_t taken = 0;  // bytes read so far
  int read_error = 0;     // why the last read failed
  int held = kNothingHeld;  // a byte put back, taken again next
};

// Past kInputMax bytes the input reads as ended.
int Take(Reader* reader) {
  // At the cap a byte put back stays held, for the check that the input
  // really ends there.
  int c = EOF;
  if (reader->taken < kInputMax) {
    c = reader->held != kNothingHeld ? reader->held : std::getc(reader->in);
    reader->held = kNothingHeld;
  }
  if (c != EOF) ++reader->taken;
  if (c == EOF && std::ferror(reader->in)) reader->read_error = errno != 0 ? errno : EIO;
  if (c == '\n') {
    if (reader->line_typed_after_prompt) reader->entered = true;
    reader->line_typed_after_prompt = true;
  }
  reader->last = c;
  return c;
}

void Untake(Reader* reader, int c) { reader->held = c; }

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsSeparator(int c) { return c == '\n' || IsBlank(c); }

// One answer token: its bytes as given, as far as an answer goes (a longer
// one is refused unread), and how long it was.
struct Token {
  std::size_t length = 0;
  char text[kAnswerMax + 1] = {};
};

void TakeByte(Token* token, int c) {
  if (token->length < sizeof token->text) token->text[token->length] = static_cast<char>(c);
  ++token->length;
}

// Decimal answers take the signed 32-bit range; lens codes any 32-bit
// pattern (ParseNumber).
Outcome Convert(const Token& token, int base, std::int32_t* pAnswer) {
  std::uint32_t bits = 0;
  const NumberForm form = base == 16 ? NumberForm::kHexadecimal : NumberForm::kDecimal;
  switch (ParseNumber(token.text, token.length, form, &bits)) {
    case Number::kOk:
      break;
    case Number::kMalformed:
      return Outcome::kNotANumber;
    case Number::kOutOfRange:
      return Outcome::kOutOfRange;
  }
  *pAnswer = static_cast<std::int32_t>(bits);
  return Outcome::kOk;
}

// Takes what is left of the line if it is only blanks and the line end; a
// byte that is neither is put back.
void RestOfLine(Reader* reader) {
  int c = Take(reader);
  while (IsBlank(c)) c = Take(reader);
  if (c != '\n' && c != EOF) Untake(reader, c);
}

// Takes the token that starts with c into *token; returns the byte after it.
// Stops after kAnswerMax + 1 bytes, leaving the rest unread.
int TakeToken(Reader* reader, int c, Token* token) {
  while (c != EOF && !IsSeparator(c)) {
    TakeByte(token, c);
    if (token->length > kAnswerMax) return c;
    c = Take(reader);
  }
  return c;
}

// Reads one token. At a terminal an answer is looked for on the current line
// only (an empty line is an answer missing), and a line that holds nothing
// after the token is taken whole.
Outcome ReadAnswer(Reader* reader, int base, Token* token, std::int32_t* pAnswer) {
  const bool terminal = reader->source == Source::kTerminal;
  int c = Take(reader);
  std::size_t gap = 0;
  while (c != EOF && (terminal ? IsBlank(c) : IsSeparator(c))) {
    if (++gap > kGapMax) return Outcome::kNoEnd;
    c = Take(reader);
  }
  if (terminal && c == '\n') return Outcome::kEmptyLine;
  c = TakeToken(reader, c, token);
  if (token->length > kAnswerMax) return Outcome::kTooLong;
  if (c == EOF && std::ferror(reader->in)) return Outcome::kReadError;
  if (c == EOF && reader->taken >= kInputMax) return Outcome::kInputOver;
  if (token->length == 0) return Outcome::kNoAnswer;
  if (terminal && IsBlank(c)) RestOfLine(reader);
  return Convert(*token, base, pAnswer);
}

// serialNum takes any number; a slot, the codes its prompt offers.
bool IsSerialNum(const Question& question) { return question.row->slot == 0; }

bool Offered(const Question& question, std::int32_t answer) {
  return IsSerialNum(question) ||
         IsOfferedCode(question.row->slot, question.part, static_cast<std::uint32_t>(answer));
}

// Whether a person at a terminal gets the question again after this outcome.
// The end of the input, a read error and endless input end the run.
bool AskAgain(Outcome outcome) {
  return outcome != Outcome::kNoAnswer && outcome != Outcome::kReadError &&
         outcome != Outcome::kTooLong && outcome != Outcome::kNoEnd &&
         outcome != Outcome::kInputOver;
}

// Why the answer was not taken, as one line on stderr. At a terminal the line
// also says what may be answered.
void ReportBadAnswer(std::size_t number, const Question& question, Outcome outcome,
                     const Token& token, bool terminal, int read_error) {
  char shown[kEchoMax + 4];
  EchoInput(token.text, token.length, kEchoMax, shown);
  std::fprintf(stderr, "question %zu (%s): ", number, question.asked->label);
  switch (outcome) {
    case Outcome::kNoAnswer:
      std::fprintf(stderr, "no answer, the input ended");
      break;
    case Outcome::kEmptyLine:
      std::fprintf(stderr, "no answer on the line");
      break;
    case Outcome::kReadError:
      std::fprintf(stderr, "reading the answer failed: %s", std::strerror(read_error));
      break;
    case Outcome::kNotANumber:
      std::fprintf(stderr, "\"%s\" is not a %s number", shown,
                   question.row->base == 16 ? "hexadecimal" : "decimal");
      break;
    case Outcome::kOutOfRange:
      std::fprintf(stderr, "\"%s\" is out of range", shown);
      break;
    case Outcome::kNotOffered:
      std::fprintf(stderr, "\"%s\" is not a code this question offers", shown);
      break;
    case Outcome::kTooLong:
      std::fprintf(stderr, "\"%s\" is longer than %zu bytes", shown, kAnswerMax);
      break;
    case Outcome::kInputOver:
      std::fprintf(stderr, "no answer within the first %zu bytes of input", kInputMax);
      break;
    case Outcome::kNoEnd:
      std::fprintf(stderr, "no answer within %zu blanks and line ends", kGapMax);
      break;
    case Outcome::kOk:
      break;
  }
  if (terminal && AskAgain(outcome)) {
    if (IsSerialNum(question)) {
      std::fprintf(stderr, "; answer 0 (No.) or any other number (Yes)");
    } else {
      char codes[128];
      ListOfferedCodes(question.row->slot, question.part, CodeSpelling::kAsPrompted, codes,
                       sizeof codes);
      std::fprintf(stderr, "; answer one of %s", codes);
    }
  }
  std::fprintf(stderr, "\n");
}

// After the eleventh answer nothing but blanks may follow: a stray token shifts
// every answer after it. A file is read to its end; a pipe or a terminal only
// to the end of the line, since whoever feeds it may wait for the summary.
bool NothingLeft(Reader* reader) {
  int c = reader->last;
  if (c == EOF || (c == '\n' && reader->source != Source::kRegularFile)) return true;
  // A file ends; a stream of blanks with no line end may not.
  const std::size_t gap_max = reader->source == Source::kRegularFile ? SIZE_MAX : kGapMax;
  std::size_t gap = 0;
  do {
    c = Take(reader);
  } while ((reader->source == Source::kRegularFile ? IsSeparator(c) : IsBlank(c)) &&
           ++gap <= gap_max);
  if (gap > gap_max) {
    std::fprintf(stderr, "input left after the eleventh answer: more than %zu blanks\n",
                 kGapMax);
    return false;
  }
  // At the cap the input only reads as ended: it must really end there.
  if (c == EOF && !std::ferror(reader->in) && reader->taken >= kInputMax) {
    if (reader->held != kNothingHeld || std::getc(reader->in) != EOF) {
      std::fprintf(stderr,
                   "input left after the eleventh answer: the input goes on past %zu bytes\n",
                   kInputMax);
      return false;
    }
    if (std::ferror(reader->in)) reader->read_error = errno != 0 ? errno : EIO;
  }
  if (c == EOF && std::ferror(reader->in)) {
    std::fprintf(stderr, "reading the input after the eleventh answer failed: %s\n",
                 std::strerror(reader->read_error));
    return false;
  }
  if (c == '\n' || c == EOF) return true;
  Token token;
  TakeToken(reader, c, &token);
  char shown[kEchoMax + 4];
  EchoInput(token.text, token.length, kEchoMax, shown);
  std::fprintf(stderr, "input left after the eleventh answer: \"%s\"\n", shown);
  return false;
}

}  // namespace

std::int32_t AskQuestions(std::FILE* in, std::FILE* out, CPLDParam* pCPLDParam,
                          std::int32_t* pSerialNum) {
  Reader reader = {in, SourceOf(in)};
  const bool terminal = reader.source == Source::kTerminal;
  Question question;
  for (std::size_t number = 1; QuestionNumbered(number, &question); ++number) {
    std::int32_t answer = 0;
    for (;;) {
      std::fputs(question.asked->prompt, out);
      // The whole prompt must be on the console before we wait, pipe or not;
      // an operator who cannot see the questions must not answer them.
      const int error = OutputError(out);
      if (error != 0) {
        std::fprintf(stderr,
                     "question %zu (%s): writing the prompt to standard output failed: %s; "
                     "nothing written\n",
                     number, question.asked->label, std::strerror(error));
        return -1;
      }
      reader.line_typed_after_prompt = reader.last == '\n';
      reader.entered = false;
      Token token;
      Outcome outcome = ReadAnswer(&reader, question.row->base, &token, &answer);
      if (outcome == Outcome::kOk && terminal && !Offered(question, answer)) {
        outcome = Outcome::kNotOffered;
      }
      if (outcome == Outcome::kOk) break;
      const bool ask_again = terminal && AskAgain(outcome);
      // What follows a bad answer on its line was meant for it, not for the
      // next question.
      if (ask_again) {
        while (reader.last != '\n' && reader.last != EOF) Take(&reader);
      }
      // Each message on a line of its own, even after Ctrl-D mid-line; with
      // the prompts going nowhere (--quiet), through the message's stream.
      if (terminal && !reader.entered) std::fputs("\n", fileno(out) >= 0 ? out : stderr);
      std::fflush(out);
      ReportBadAnswer(number, question, outcome, token, terminal, reader.read_error);
      if (!ask_again) return -1;
    }
    // The second part's answer goes into the high 16 bits, added to the
    // main part's.
    const std::uint32_t bits = static_cast<std::uint32_t>(answer);
    if (IsSerialNum(question)) {
      *pSerialNum = answer;
    } else if (question.part == SlotPart::kSecond) {
      (*pCPLDParam)[question.row->slot] += bits << 16;
    } else {
      (*pCPLDParam)[question.row->slot] = bits;
    }
  }
  return NothingLeft(&reader) ? 0 : -1;
}

int OutputError(std::FILE* out) {
  if (std::fflush(out) != 0) return errno;
  return std::ferror(out) ? EIO : 0;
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
