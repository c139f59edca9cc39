#ifndef SETUP_SETUP_DIALOGUE_H_
#define SETUP_SETUP_DIALOGUE_H_

#include <cstdint>
#include <cstdio>

#include "param_store/cpld_param.h"

// Asks the eleven questions: prints each prompt on out, flushed, then reads
// one whitespace-separated answer from in into its slot of *pCPLDParam, or
// into *pSerialNum for the last one. On a bad or missing answer prints one
// line on stderr naming the question and returns -1 without asking further.
std::int32_t AskQuestions(std::FILE* in, std::FILE* out, CPLDParam* pCPLDParam,
                          std::int32_t* pSerialNum);

// Prints the nine labelled slots of the read-back summary.
void PrintSummary(std::FILE* out, const CPLDParam* pCPLDParam);

// One whole run: questions, write, clear, read back, summary. Returns 0, or
// -1 after one line on stderr.
std::int32_t RunSetup(std::FILE* in, std::FILE* out);

#endif  // SETUP_SETUP_DIALOGUE_H_
