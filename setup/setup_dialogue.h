// SPDX-License-Identifier: MIT
#ifndef SETUP_SETUP_DIALOGUE_H_
#define SETUP_SETUP_DIALOGUE_H_

#include <cstdint>
#include <cstdio>

#include "param_store/cpld_param.h"

// Asks the eleven questions: prints each prompt on out, flushed, then reads
// one whitespace-separated answer from in into its slot of *pCPLDParam, or
// into *pSerialNum for the last one. At a terminal a bad answer (not a number,
// an empty line, a code the prompt does not offer) gets one line on stderr
// and the prompt again. From a file or a pipe any number is stored as typed,
// and a bad or missing answer, or input left after the eleventh answer (a
// file to its end, a pipe to the end of that line), gets one line on stderr
// naming it: -1 is returned without asking further.
std::int32_t AskQuestions(std::FILE* in, std::FILE* out, CPLDParam* pCPLDParam,
                          std::int32_t* pSerialNum);

// Flushes out: the errno of the failure when not all of out went out, or 0.
int OutputError(std::FILE* out);

// Prints the nine labelled slots of the read-back summary.
void PrintSummary(std::FILE* out, const CPLDParam* pCPLDParam);

#endif  // SETUP_SETUP_DIALOGUE_H_
